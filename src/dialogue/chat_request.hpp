// The chat-completion exchange as the answer loop speaks it: the request body it sends, the
// one message it reads from a reply, and the arguments of a "tamiro_action" tool call.
//
// Pure functions: any thread, no locking, never blocks.
#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "dialogue/message.hpp"
#include "util/result.hpp"

namespace tamiro {

// A reply with no choice at all.
inline constexpr const char* kEmptyReply = "LLM вернула пустой ответ";
// The one function tool the model is offered.
inline constexpr std::string_view kActionToolName = "tamiro_action";

// {"messages":[…],"model":…,"stream":false,"tool_choice":"auto","tools":[…]}: the keys in
// byte order, as for any generic object, and each message as its record writes it (declared
// order, "content" always present), which a generic value could not keep. `stream` asks for the
// reply as an event stream; nothing else differs.
std::string chatRequestBody(std::string_view model, const std::vector<Message>& messages, bool stream = false);

// The message of the reply's first choice. A reply that does not decode gives the decoder's
// error; one without choices gives "LLM вернула пустой ответ".
Result<Message> firstChoice(std::string_view replyBody);

// What a tool call asks the world add-on to do.
struct ToolArguments {
  std::string action;             // absent: the empty text
  boost::json::value arguments;   // an object, or null when absent or null

  template <class V>
  void fields(V& v) {
    v("action", action);
    v("arguments", arguments);
  }
};

// Decodes a call's arguments text: one JSON value that is an object (or null, which is an
// empty record), with "action" a string or null and "arguments" an object or null. Anything
// else fails; the caller answers such a call with the invalid-tool result.
Result<ToolArguments> decodeToolArguments(std::string_view text);

}  // namespace tamiro
