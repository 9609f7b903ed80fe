// The stand-in chat-completion service: a real HTTP server (HttpStub) that answers each POST
// with the next reply of a script the test writes beforehand, and records every request body.
// Replies can be texts, tool calls (one or several per reply), replies without choices, any
// status, long streamed bodies, slow answers or dropped connections; an exhausted script
// answers 500 so that a call the test did not expect shows up as a failed answer.
//
// Threads: the server runs on its own I/O thread; every public call is thread-safe. The
// destructor stops and joins that thread.
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_stub.hpp"

namespace tamiro::test {

using namespace std::chrono_literals;

// One tool call as the model writes it.
struct StubToolCall {
  std::string id;
  std::string arguments;  // the JSON text that travels as the "arguments" string
  std::string name = "tamiro_action";
};

// {"action":<action>,"arguments":<argumentsJson>}, the arguments text of a tamiro_action call.
std::string actionArguments(std::string_view action, std::string_view argumentsJson = "{}");

// {"choices":[{"message":{"role":"assistant","content":<content>}}]}
std::string textReply(std::string_view content);
// The same with "tool_calls"; `content` is written as null when absent.
std::string toolReply(const std::vector<StubToolCall>& calls,
                      std::optional<std::string> content = std::nullopt);
// {"choices":[]}
std::string noChoicesReply();

// Streamed replies, as a chat service writes them when asked to stream: chunks
// {"id":…,"object":"chat.completion.chunk","choices":[{"index":0,"delta":{…},"finish_reason":…}]}.
std::string contentChunk(std::string_view text);
// One tool call's delta; an empty id or name is left out, as after a call's first delta.
std::string toolCallChunk(int index, std::string_view id, std::string_view name, std::string_view argumentsPiece);
std::string finishChunk(std::string_view reason);
// `text` as content chunks of `chars` characters (the last may be shorter), then a finish chunk.
std::vector<std::string> textChunks(std::string_view text, std::size_t chars = 4);
// An event stream (Content-Type text/event-stream) of "data: <chunk>" events, then
// "data: [DONE]" when `done`; each event is a part of its own, `pause` after the one before.
StubResponse eventStream(const std::vector<std::string>& chunks, std::chrono::milliseconds pause = 0ms,
                         bool done = true);
// Bytes recorded from a server, sent as they stand in parts of `partBytes` (cut anywhere, also
// inside a line or a character), with the given Content-Type.
StubResponse recordedStream(std::string_view bytes, std::size_t partBytes = 29,
                            std::string_view contentType = "text/event-stream");

class ChatStub {
 public:
  static constexpr std::string_view kPath = "/v1/chat/completions";
  static constexpr unsigned kExhaustedStatus = 500;

  ChatStub();
  ChatStub(const ChatStub&) = delete;
  ChatStub& operator=(const ChatStub&) = delete;

  std::string url() const { return http_.url(kPath); }
  unsigned short port() const { return http_.port(); }

  // Appends one answer to the script.
  void push(StubResponse response);
  void pushBody(std::string body) { push(StubResponse::text(200, std::move(body), "application/json")); }
  void pushText(std::string_view content) { pushBody(textReply(content)); }
  void pushStream(const std::vector<std::string>& chunks, std::chrono::milliseconds pause = 0ms) {
    push(eventStream(chunks, pause));
  }
  void pushTools(const std::vector<StubToolCall>& calls,
                 std::optional<std::string> content = std::nullopt) {
    pushBody(toolReply(calls, std::move(content)));
  }

  // Runs `f` on the stub's thread for each request as it arrives, before it is answered.
  void observe(std::function<void(const StubRequest&)> f);
  // Answers every request that finds the script used up with `f` (on the stub's thread)
  // instead of status 500: a model that goes on answering for as long as a test runs.
  void fallback(std::function<StubResponse(const StubRequest&)> f);

  // Every request body received so far, in order.
  std::vector<std::string> bodies() const;
  // The "messages" array of the n-th request (0 based), parsed.
  boost::json::array messages(std::size_t n) const;
  // Every request's headers and target, as HttpStub recorded them.
  std::vector<StubRequest> requests() const { return http_.requests(); }
  // How much of long (repeatTo) replies the client has read so far (HttpStub::streamedBytes).
  std::uint64_t streamedBytes() const { return http_.streamedBytes(); }
  // Connections the service opened to the stub so far (HttpStub::connections).
  std::size_t connections() const { return http_.connections(); }
  // Waits until at least `n` requests have arrived.
  bool waitForCalls(std::size_t n, std::chrono::milliseconds timeout = 10s);

 private:
  StubResponse next(const StubRequest& request);

  mutable std::mutex mu_;  // guards script_, bodies_, observer_ and fallback_
  std::condition_variable cv_;
  std::deque<StubResponse> script_;
  std::vector<std::string> bodies_;
  std::function<void(const StubRequest&)> observer_;
  std::function<StubResponse(const StubRequest&)> fallback_;
  HttpStub http_;  // last: stopped (and its thread joined) before the rest goes away
};

}  // namespace tamiro::test
