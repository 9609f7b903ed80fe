// The chat-event handler. Runs on the reader task, so it never waits: replies go into their
// request's mailbox without waiting, questions onto the queue without waiting.
#include "app/app.hpp"
#include "dialogue/addressing.hpp"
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

struct ReplyHead {
  std::string id;
  template <class V> void fields(V& v) { v("id", id); }
};

std::string stringMember(const boost::json::object& o, std::string_view key) {
  const auto it = o.find(key);
  if (it == o.end()) return {};
  const auto* s = it->value().if_string();
  return s != nullptr ? std::string(s->data(), s->size()) : std::string();
}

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

  std::string message = stringMember(body.properties, "Message");
  std::string sender = stringMember(body.properties, "Sender");
  if (message.empty()) {
    message = body.message;
    sender = body.sender;
  }
  if (body.type == "tell") message = rebuildRichText(std::move(message));

  if (message.starts_with(kReplyTag)) {
    std::string reply = message.substr(kReplyTag.size());
    ReplyHead head;
    if (!json::decode(reply, head).ok()) return;
    std::shared_ptr<Mailbox> slot;
    {
      std::lock_guard lock(mu);
      if (auto it = replies.find(head.id); it != replies.end()) slot = it->second;
    }
    if (slot) slot->tryPut(std::move(reply));
    return;
  }

  std::string player;
  {
    std::lock_guard lock(mu);
    player = name;
  }
  if (player.empty() || sender != player || body.type != "chat") return;
  if (auto question = chatQuestion(message, app.cfg.requireAddress)) enqueue(std::move(*question));
}

}  // namespace tamiro
