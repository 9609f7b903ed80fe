#include "dialogue/streamed_reply.hpp"

#include <boost/json/value.hpp>

#include "util/json.hpp"

namespace tamiro {
namespace {

constexpr std::string_view kDone = "[DONE]";
constexpr std::string_view kAssistant = "assistant";

constexpr const char* kNotObject = "LLM прислала в потоке не объект";
constexpr const char* kAfterDone = "LLM прислала данные после [DONE]";
constexpr const char* kErrorWithoutText = "LLM сообщила об ошибке";
constexpr const char* kBadIndex = "LLM прислала вызов инструмента с неверным номером";
constexpr const char* kIndexGap = "LLM прислала вызовы инструмента с пропуском";

const boost::json::object* objectMember(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr ? v->if_object() : nullptr;
}

// Appends the member's text when it is a string; anything else adds nothing.
void appendString(const boost::json::object& o, std::string_view key, std::string& out) {
  if (auto text = json::stringMember(o, key)) out += *text;
}

// Sets the field from a non-empty string member; a value that came once stays.
void setOnce(const boost::json::object& o, std::string_view key, std::string& field) {
  if (!field.empty()) return;
  if (auto text = json::stringMember(o, key)) field = std::move(*text);
}

Error errorEvent(const boost::json::value& error) {
  if (const auto* o = error.if_object()) {
    if (auto message = json::stringMember(*o, "message"); message && !message->empty()) return Error(*message);
  }
  if (error.is_string() && !error.get_string().empty()) return Error(std::string(error.get_string()));
  return Error(kErrorWithoutText);
}

}  // namespace

Result<std::string> StreamedReply::add(std::string_view data) {
  if (done_) return Error(kAfterDone);
  if (data == kDone) {
    done_ = true;
    return std::string();
  }
  auto parsed = json::parse(data);
  if (!parsed) return parsed.error();
  const auto* chunk = parsed->if_object();
  if (chunk == nullptr) return Error(kNotObject);
  if (const auto* error = chunk->if_contains("error"); error != nullptr && !error->is_null()) return errorEvent(*error);

  const auto* choices = chunk->if_contains("choices");
  if (choices == nullptr || !choices->is_array() || choices->get_array().empty()) return std::string();
  const auto* choice = choices->get_array().front().if_object();
  if (choice == nullptr) return std::string();
  anyChoice_ = true;
  if (const auto* reason = choice->if_contains("finish_reason"); reason != nullptr && reason->is_string())
    finishReason_ = std::string(reason->get_string());

  // Some servers put a whole message, not a delta, into the last chunk; both read the same.
  const auto* delta = objectMember(*choice, "delta");
  if (delta == nullptr) delta = objectMember(*choice, "message");
  if (delta == nullptr) return std::string();

  std::string text;
  appendString(*delta, "content", text);
  content_ += text;

  const auto* calls = delta->if_contains("tool_calls");
  if (calls == nullptr || !calls->is_array()) return text;
  for (const auto& c : calls->get_array()) {
    const auto* call = c.if_object();
    if (call == nullptr) continue;
    std::int64_t index = 0;
    if (const auto* i = call->if_contains("index"); i != nullptr && !i->is_null()) {
      if (!i->is_int64() && !i->is_uint64()) return Error(kBadIndex);
      if (i->is_uint64() && i->get_uint64() >= static_cast<std::uint64_t>(kMaxStreamedToolCalls)) return Error(kBadIndex);
      index = i->is_int64() ? i->get_int64() : static_cast<std::int64_t>(i->get_uint64());
    }
    if (index < 0 || index >= kMaxStreamedToolCalls) return Error(kBadIndex);
    ToolCall& merged = calls_[index];
    setOnce(*call, "id", merged.id);
    setOnce(*call, "type", merged.type);
    if (const auto* function = objectMember(*call, "function")) {
      setOnce(*function, "name", merged.function.name);
      appendString(*function, "arguments", merged.function.arguments);
    }
  }
  return text;
}

Result<Message> StreamedReply::message() const {
  Message m;
  m.role = std::string(kAssistant);
  m.content = content_;
  std::int64_t expected = 0;
  for (const auto& [index, call] : calls_) {
    if (index != expected++) return Error(kIndexGap);
    m.toolCalls.push_back(call);
  }
  return m;
}

}  // namespace tamiro
