/*
 * Builds the JSON bodies and event streams of a chat-completion service and serves them over HTTP
 * in the order a test queued them. The free functions only produce text or a StubResponse.
 * ChatStub holds the queue, and its next() runs for each request the server hands over: it records
 * the body, takes the front of the script, and otherwise turns to the fallback or the error
 * status. Test threads and the server's thread share that state under one mutex, and a condition
 * variable wakes tests that wait for requests.
 */
#include "support/chat_stub.hpp"

#include <boost/json.hpp>

#include <utility>

#include "util/json.hpp"

namespace tamiro::test {
namespace {

namespace bj = boost::json;

std::string reply(bj::object message) {
  message["role"] = "assistant";
  bj::object choice;
  choice["index"] = 0;
  // Has to be read before the message is moved into the choice below; afterwards the key would no
  // longer be there to find.
  choice["finish_reason"] = message.contains("tool_calls") ? "tool_calls" : "stop";
  choice["message"] = std::move(message);
  bj::object body;
  body["id"] = "chatcmpl-stub";
  body["object"] = "chat.completion";
  body["choices"] = bj::array{std::move(choice)};
  return json::write(body);
}

}  // namespace

// Only the action is quoted. The arguments are pasted in as they stand, so "say" with {} gives
// {"action":"say","arguments":{}}, and text that is not valid JSON goes through unchanged.
std::string actionArguments(std::string_view action, std::string_view argumentsJson) {
  return "{\"action\":" + json::quote(action) + ",\"arguments\":" + std::string(argumentsJson) + "}";
}

std::string textReply(std::string_view content) {
  bj::object message;
  message["content"] = content;
  return reply(std::move(message));
}

std::string toolReply(const std::vector<StubToolCall>& calls, std::optional<std::string> content) {
  bj::array list;
  for (const auto& c : calls) {
    bj::object function;
    function["name"] = c.name;
    // Stored as a JSON string, not as a nested object, so its quotes are escaped when the body is
    // written.
    function["arguments"] = c.arguments;
    bj::object call;
    call["id"] = c.id;
    call["type"] = "function";
    call["function"] = std::move(function);
    list.push_back(std::move(call));
  }
  bj::object message;
  if (content) message["content"] = *content;
  else message["content"] = nullptr;
  message["tool_calls"] = std::move(list);
  return reply(std::move(message));
}

std::string noChoicesReply() { return R"({"id":"chatcmpl-stub","choices":[]})"; }

namespace {

// The finish reason defaults to null, which marks a chunk with more to follow; only finishChunk
// passes a string, together with an empty delta.
std::string chunk(bj::object delta, bj::value finishReason = nullptr) {
  bj::object choice;
  choice["index"] = 0;
  choice["delta"] = std::move(delta);
  choice["finish_reason"] = std::move(finishReason);
  bj::object body;
  body["id"] = "chatcmpl-stub";
  body["object"] = "chat.completion.chunk";
  body["choices"] = bj::array{std::move(choice)};
  return json::write(body);
}

}  // namespace

std::string contentChunk(std::string_view text) { return chunk(bj::object{{"content", text}}); }

std::string toolCallChunk(int index, std::string_view id, std::string_view name, std::string_view argumentsPiece) {
  bj::object function;
  if (!name.empty()) function["name"] = name;
  function["arguments"] = argumentsPiece;
  bj::object call;
  call["index"] = index;
  if (!id.empty()) {
    call["id"] = id;
    call["type"] = "function";
  }
  call["function"] = std::move(function);
  return chunk(bj::object{{"tool_calls", bj::array{std::move(call)}}});
}

std::string finishChunk(std::string_view reason) { return chunk(bj::object{}, bj::string(reason)); }

// An empty text gives just the finish chunk. The count must be at least 1: with 0 no bytes would
// be taken and the loop would not end.
std::vector<std::string> textChunks(std::string_view text, std::size_t chars) {
  std::vector<std::string> out;
  std::string_view rest = text;
  while (!rest.empty()) {
    // Whole characters: a service never splits one inside its JSON.
    std::size_t end = 0;
    // Each round takes one lead byte and then its UTF-8 continuation bytes (10xxxxxx). With chars
    // = 4, five two-byte Cyrillic letters give a chunk of 8 bytes and one of 2.
    for (std::size_t n = 0; n < chars && end < rest.size(); ++n) {
      ++end;
      while (end < rest.size() && (static_cast<unsigned char>(rest[end]) & 0xC0) == 0x80) ++end;
    }
    out.push_back(contentChunk(rest.substr(0, end)));
    rest.remove_prefix(end);
  }
  out.push_back(finishChunk("stop"));
  return out;
}

StubResponse eventStream(const std::vector<std::string>& chunks, std::chrono::milliseconds pause, bool done) {
  StubResponse r;
  r.headers.emplace_back("Content-Type", "text/event-stream");
  for (const auto& c : chunks) r.parts.push_back({pause, "data: " + c + "\n\n", {}});
  if (done) r.parts.push_back({pause, "data: [DONE]\n\n", {}});
  return r;
}

StubResponse recordedStream(std::string_view bytes, std::size_t partBytes, std::string_view contentType) {
  StubResponse r;
  r.headers.emplace_back("Content-Type", std::string(contentType));
  // Cuts by bytes, not characters: 60 bytes in parts of 29 become 29, 29 and 2. The part size must
  // be above 0 or the position would never advance.
  for (std::size_t at = 0; at < bytes.size(); at += partBytes) r.parts.push_back({0ms, std::string(bytes.substr(at, partBytes)), {}});
  return r;
}

// The handler captures this and may run as soon as the server is up. Since http_ is the last
// member, the mutex, the script and the callbacks already exist by then.
ChatStub::ChatStub() : http_([this](const StubRequest& r) { return next(r); }) {}

void ChatStub::push(StubResponse response) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(response));
}

void ChatStub::observe(std::function<void(const StubRequest&)> f) {
  std::lock_guard lock(mu_);
  observer_ = std::move(f);
}

void ChatStub::fallback(std::function<StubResponse(const StubRequest&)> f) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(f);
}

// Everything shared is read or changed in one locked step, so concurrent requests cannot take the
// same reply. The callbacks are copied out and run after the lock is released; a callback that
// calls push() or bodies() would otherwise lock the same mutex twice.
StubResponse ChatStub::next(const StubRequest& request) {
  std::optional<StubResponse> out;
  std::function<void(const StubRequest&)> observer;
  std::function<StubResponse(const StubRequest&)> fallback;
  {
    std::lock_guard lock(mu_);
    observer = observer_;
    bodies_.push_back(request.body);
    // The reply is chosen before the observer runs, so a response the observer pushes serves a
    // later request, not this one.
    if (!script_.empty()) {
      out = std::move(script_.front());
      script_.pop_front();
    } else {
      fallback = fallback_;
    }
  }
  if (observer) observer(request);
  cv_.notify_all();
  if (out) return std::move(*out);
  if (fallback) return fallback(request);
  return StubResponse::text(kExhaustedStatus, "chat stub: script exhausted");
}

std::vector<std::string> ChatStub::bodies() const {
  std::lock_guard lock(mu_);
  return bodies_;
}

// Works on a copy of the bodies, so parsing holds no lock. An index out of range, a body that is
// not a JSON object and a missing or non-array "messages" all give an empty array.
boost::json::array ChatStub::messages(std::size_t n) const {
  const auto all = bodies();
  if (n >= all.size()) return {};
  boost::system::error_code ec;
  auto v = bj::parse(all[n], ec);
  if (ec || !v.is_object()) return {};
  const auto* m = v.as_object().if_contains("messages");
  return m != nullptr && m->is_array() ? m->as_array() : bj::array{};
}

bool ChatStub::waitForCalls(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Counts requests since construction, so ones that came before the call satisfy it at once.
  // False means the timeout passed first.
  return cv_.wait_for(lock, timeout, [&] { return bodies_.size() >= n; });
}

}  // namespace tamiro::test
