/*
 * Writes the request text key by key and reads reply text back through records with json::decode,
 * keeping no state between calls. Decoder errors pass on unchanged; the checks added here turn
 * away text that decodes but cannot be used.
 */
#include "dialogue/chat_request.hpp"

#include "dialogue/prompt.hpp"
#include "util/json.hpp"

namespace tamiro {
namespace {

constexpr const char* kArgumentsNotObject = "tool arguments: \"arguments\" is not an object";
constexpr std::string_view kToolChoice = "auto";

// {"choices":[{"message":{…}}]}; every other member of the reply is ignored.
struct ChatReply {
  struct Choice {
    Message message;
    template <class V>
    void fields(V& v) {
      v("message", message);
    }
  };
  std::vector<Choice> choices;
  template <class V>
  void fields(V& v) {
    v("choices", choices);
  }
};

}  // namespace

std::string chatRequestBody(std::string_view model, const std::vector<Message>& messages, bool stream) {
  json::Writer w;
  // The keys below stand in byte order by hand, so a new one goes at its sorted place: "stream"
  // before "tool_choice".
  w.beginObject();
  w.key("messages");
  w.write(messages);
  w.key("model");
  w.string(model);
  w.key("stream");
  w.boolean(stream);
  w.key("tool_choice");
  w.string(kToolChoice);
  w.key("tools");
  w.value(tools());
  w.endObject();
  return w.take();
}

Result<Message> firstChoice(std::string_view replyBody) {
  ChatReply reply;
  if (auto st = json::decode(replyBody, reply); !st) return st.error();
  if (reply.choices.empty()) return Error(kEmptyReply);
  // Needs the empty check above, since front() of an empty vector is undefined; the reply is
  // local, so its message can be moved out.
  return std::move(reply.choices.front().message);
}

Result<ToolArguments> decodeToolArguments(std::string_view text) {
  ToolArguments args;
  if (auto st = json::decode(text, args); !st) return st.error();
  // The record takes any JSON value for "arguments"; only an object or nothing may go on.
  if (!args.arguments.is_null() && !args.arguments.is_object()) return Error(kArgumentsNotObject);
  return args;
}

}  // namespace tamiro
