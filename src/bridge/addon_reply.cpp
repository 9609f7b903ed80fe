/*
 * Finds the add-on's reply in a chat line: the text behind kReplyTag, or nothing when the tag does
 * not lead. A "tell" is first flattened from its JSON rich text; other lines are tested as they
 * are.
 */
#include "bridge/addon_reply.hpp"

#include <vector>

#include "util/json.hpp"

namespace tamiro {
namespace {

struct RichText {
  struct Inner {
    std::string text;
    template <class V> void fields(V& v) { v("text", text); }
  };
  struct With {
    std::vector<Inner> rawtext;
    template <class V> void fields(V& v) { v("rawtext", rawtext); }
  };
  struct Element {
    std::string text;
    With with;
    template <class V> void fields(V& v) {
      v("text", text);
      v("with", with);
    }
  };
  std::vector<Element> rawtext;
  template <class V> void fields(V& v) { v("rawtext", rawtext); }
};

// A "tell" carries rich text; the add-on's reply may sit in a part of it.
std::string rebuildRichText(const std::string& message) {
  RichText rich;
  // A message that does not decode is passed on unchanged, so a tell in plain text can still match
  // the tag.
  if (!json::decode(message, rich).ok()) return message;
  std::string out;
  for (const auto& e : rich.rawtext) {
    out += e.text;
    // A tagged part replaces what was gathered so far, which brings the tag to the front where
    // addonReply looks for it.
    for (const auto& w : e.with.rawtext)
      if (w.text.starts_with(kReplyTag)) out = w.text;
  }
  return out;
}

}  // namespace

std::optional<std::string> addonReply(const ChatLine& line) {
  if (line.type != "tell") {
    if (!line.text.starts_with(kReplyTag)) return std::nullopt;
    return line.text.substr(kReplyTag.size());
  }
  std::string text = rebuildRichText(line.text);
  if (!text.starts_with(kReplyTag)) return std::nullopt;
  return text.substr(kReplyTag.size());
}

}  // namespace tamiro
