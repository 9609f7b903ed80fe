/*
 * Turns an event packet into a chat line, accepting two layouts of the body: text and sender
 * inside "properties", or both at the top level. The type comes from the top level either way.
 */
#include "link/chat_events.hpp"

#include <boost/json/object.hpp>

namespace tamiro {
namespace {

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

}  // namespace

std::optional<ChatLine> chatLineOf(const Packet& packet) {
  EventBody body;
  (void)json::decode(packet.body.text, body);  // whatever decodes is used
  const std::string& event = body.eventName.empty() ? packet.header.eventName : body.eventName;
  if (event != kPlayerMessage) return std::nullopt;

  ChatLine line{json::stringMember(body.properties, "Message").value_or(""),
                json::stringMember(body.properties, "Sender").value_or(""), std::move(body.type)};
  // Text and sender switch together, so a sender found in "properties" without a text is dropped.
  // When both texts are empty, a line with empty text is still returned.
  if (line.text.empty()) {
    line.text = std::move(body.message);
    line.sender = std::move(body.sender);
  }
  return line;
}

}  // namespace tamiro
