#include "dialogue/streamed_reply.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <tuple>

#include "dialogue/chat_request.hpp"
#include "util/json.hpp"

namespace tamiro {
namespace {

constexpr std::string_view kDone = "[DONE]";
constexpr std::string_view kAssistant = "assistant";
constexpr std::string_view kTextPart = "text";

constexpr const char* kNotObject = "LLM прислала в потоке не объект";
constexpr const char* kAfterDone = "LLM прислала данные после [DONE]";
constexpr const char* kErrorWithoutText = "LLM сообщила об ошибке";
constexpr const char* kBadIndex = "LLM прислала вызов инструмента с неверным номером";
constexpr const char* kIndexGap = "LLM прислала вызовы инструмента с пропуском";
constexpr const char* kTooManyCalls = "LLM прислала слишком много вызовов инструмента";

const boost::json::object* objectMember(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr ? v->if_object() : nullptr;
}

// The member's text when it is a string; empty otherwise.
std::string stringOr(const boost::json::object* o, std::string_view key) {
  if (o == nullptr) return {};
  return json::stringMember(*o, key).value_or(std::string());
}

// Sets the field from a non-empty string member; a value that came once stays.
void setOnce(const boost::json::object& o, std::string_view key, std::string& field) {
  if (!field.empty()) return;
  if (auto text = json::stringMember(o, key)) field = std::move(*text);
}

// The text of a "content": a string as it is; of a list of typed parts only the "text" parts,
// in order, so that a reasoning model's thinking is never told.
void appendContent(const boost::json::value* content, std::string& out) {
  if (content == nullptr) return;
  if (content->is_string()) {
    out += content->get_string();
    return;
  }
  const auto* parts = content->if_array();
  if (parts == nullptr) return;
  for (const auto& p : *parts) {
    const auto* part = p.if_object();
    if (part != nullptr && json::stringMember(*part, "type") == kTextPart)
      if (auto text = json::stringMember(*part, "text")) out += *text;
  }
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

Error errorEvent(const boost::json::value& error) {
  if (const auto* o = error.if_object()) {
    if (auto message = json::stringMember(*o, "message"); message && !message->empty()) return Error(*message);
  }
  if (error.is_string() && !error.get_string().empty()) return Error(std::string(error.get_string()));
  return Error(kErrorWithoutText);
}

}  // namespace

void StreamedReply::Call::arguments(std::string_view piece) {
  for (const char ch : piece) {
    if (broken) return;
    if (inString) {
      if (escaped) escaped = false;
      else if (ch == '\\') escaped = true;
      else if (ch == '"') inString = false;
      continue;
    }
    switch (ch) {
      case ' ': case '\t': case '\r': case '\n':
        break;
      case '{': case '[':
        if (closed) broken = true;
        else ++depth;
        break;
      case '}': case ']':
        if (depth == 0) broken = true;
        else if (--depth == 0) closed = true;
        break;
      case '"':
        if (depth == 0) broken = true;
        else inString = true;
        break;
      default:
        if (depth == 0) broken = true;  // a value that is no object or list, or one after it
        break;
    }
  }
}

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
  // A later chunk (usage, a repeated finish) that says nothing keeps the reason that came.
  if (auto reason = json::stringMember(*choice, "finish_reason"); reason && !reason->empty())
    finishReason_ = std::move(*reason);

  // Some servers put a whole message, not a delta, into the last chunk; both read the same.
  const auto* delta = objectMember(*choice, "delta");
  if (delta == nullptr) delta = objectMember(*choice, "message");
  if (delta == nullptr) return std::string();

  std::string text;
  appendContent(delta->if_contains("content"), text);
  content_ += text;

  const auto* calls = delta->if_contains("tool_calls");
  if (calls == nullptr || !calls->is_array()) return text;
  std::int64_t place = 0;
  for (const auto& c : calls->get_array()) {
    if (const auto* call = c.if_object())
      if (Status st = addCall(*call, place); !st) return st.error();
    ++place;
  }
  return text;
}

Status StreamedReply::addCall(const boost::json::object& call, std::int64_t place) {
  std::int64_t index = place;
  bool indexed = false;
  if (const auto* i = call.if_contains("index"); i != nullptr && !i->is_null()) {
    if (!i->is_int64() && !i->is_uint64()) return Error(kBadIndex);
    if (i->is_uint64() && i->get_uint64() >= static_cast<std::uint64_t>(kMaxStreamedToolCalls)) return Error(kBadIndex);
    index = i->is_int64() ? i->get_int64() : static_cast<std::int64_t>(i->get_uint64());
    indexed = true;
  }
  if (index < 0 || index >= kMaxStreamedToolCalls) return Error(kBadIndex);

  const auto* function = objectMember(call, "function");
  const std::string id = stringOr(&call, "id");
  const std::string name = stringOr(function, "name");
  const std::string arguments = stringOr(function, "arguments");

  const auto at = at_.find(index);
  Call* current = at == at_.end() ? nullptr : &calls_[at->second];
  bool starts = current == nullptr;
  if (current != nullptr) {
    const ToolCall& built = current->call;
    if (!id.empty() && !built.id.empty() && id != built.id) {
      // A piece of the same call that brings an id of its own has no name and arguments that
      // go on from the call's.
      starts = !(name.empty() && (!current->whole() || blank(arguments)));
    } else if (!indexed && !name.empty() && !built.function.name.empty() && name != built.function.name) {
      starts = true;
    } else {
      // Arguments cannot go on from a whole object: this is the next call, come whole.
      starts = current->whole() && !blank(arguments) && (!name.empty() || !id.empty()) &&
               (id.empty() || id != built.id);
    }
  }
  if (starts) {
    if (calls_.size() >= static_cast<std::size_t>(kMaxStreamedToolCalls)) return Error(kTooManyCalls);
    Call next;
    next.index = index;
    next.round = current == nullptr ? 0 : current->round + 1;
    calls_.push_back(std::move(next));
    at_[index] = calls_.size() - 1;
    current = &calls_.back();
  }
  ToolCall& merged = current->call;
  setOnce(call, "id", merged.id);
  setOnce(call, "type", merged.type);
  if (function != nullptr) setOnce(*function, "name", merged.function.name);
  merged.function.arguments += arguments;
  current->arguments(arguments);
  return {};
}

Status StreamedReply::finished() const {
  if (!finishReason_.empty()) return {};
  if (done_ && !anyChoice_) return Error(kEmptyReply);
  return Error(kUnfinished);
}

Result<Message> StreamedReply::message() const {
  Message m;
  m.role = std::string(kAssistant);
  m.content = content_;
  // By index; a call that came at an index after another one there follows all the first ones.
  std::vector<const Call*> order;
  order.reserve(calls_.size());
  for (const auto& c : calls_) order.push_back(&c);
  std::stable_sort(order.begin(), order.end(), [](const Call* a, const Call* b) {
    return std::tie(a->round, a->index) < std::tie(b->round, b->index);
  });
  std::int64_t expected = 0;
  for (const Call* c : order) {
    if (c->round == 0 && c->index != expected++) return Error(kIndexGap);
    m.toolCalls.push_back(c->call);
  }
  return m;
}

Result<Message> firstChoiceOfWhole(std::string_view replyBody) {
  auto message = firstChoice(replyBody);
  if (message) return message;
  // Only a content of typed parts is read otherwise; any other fault stays the decoder's.
  auto parsed = json::parse(replyBody);
  if (!parsed) return message;
  auto* reply = parsed->if_object();
  auto* choices = reply != nullptr ? reply->if_contains("choices") : nullptr;
  auto* list = choices != nullptr ? choices->if_array() : nullptr;
  auto* choice = list != nullptr && !list->empty() ? list->front().if_object() : nullptr;
  auto* whole = choice != nullptr ? choice->if_contains("message") : nullptr;
  auto* fields = whole != nullptr ? whole->if_object() : nullptr;
  auto* content = fields != nullptr ? fields->if_contains("content") : nullptr;
  if (content == nullptr || !content->is_array()) return message;
  std::string text;
  appendContent(content, text);
  *content = text;
  return firstChoice(json::write(*parsed));
}

}  // namespace tamiro
