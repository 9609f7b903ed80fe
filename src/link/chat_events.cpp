// The chat-event handler. Runs on the reader, so it never waits: what it finds goes to the
// session's handlers, which take it without waiting.
#include "link/session.hpp"

namespace tamiro {
namespace {

constexpr std::string_view kReplyTag = "[tamiro-rpc]";
constexpr std::string_view kPlayerMessage = "PlayerMessage";

struct EventBody {
  std::string message, sender, type, eventName;
  boost::json::object properties;
  template <class V> void fields(V& v) {
    v("message", message);
    v("sender", sender);
    v("type", type);
    v("eventName", eventName);
    v("properties", properties);
  }
};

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
std::string rebuildRichText(std::string message) {
  RichText rich;
  if (!json::decode(message, rich).ok()) return message;
  std::string out;
  for (const auto& e : rich.rawtext) {
    out += e.text;
    for (const auto& w : e.with.rawtext)
      if (w.text.starts_with(kReplyTag)) out = w.text;
  }
  return out;
}

}  // namespace

void Session::handleEvent(const Packet& packet) {
  EventBody body;
  (void)json::decode(packet.body.text, body);  // whatever decodes is used
  const std::string& event = body.eventName.empty() ? packet.header.eventName : body.eventName;
  if (event != kPlayerMessage) return;

  std::string message = json::stringMember(body.properties, "Message").value_or("");
  std::string sender = json::stringMember(body.properties, "Sender").value_or("");
  if (message.empty()) {
    message = body.message;
    sender = body.sender;
  }
  if (body.type == "tell") message = rebuildRichText(std::move(message));

  if (message.starts_with(kReplyTag)) {
    if (handlers_.reply) handlers_.reply(message.substr(kReplyTag.size()));
    return;
  }
  if (name_.empty() || sender != name_ || body.type != "chat") return;
  if (handlers_.chat) handlers_.chat(std::move(message));
}

}  // namespace tamiro
