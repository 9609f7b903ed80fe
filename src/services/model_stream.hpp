// One streamed call to a model service: the POST of `postBody` (same headers, same status rule),
// whose reply is read as it arrives. An event-stream reply (Content-Type text/event-stream)
// comes out event by event; any other reply, from a server that ignores the request to stream,
// comes out whole at its end, as `postBody` would give it.
//
// Lives on the client's loop. The transfer runs from construction on, while the owner does other
// things; what has arrived waits in the stream for `next`. `next` ends when an event is there,
// the reply ends, the transfer fails, nothing has arrived for the idle limit, or its coroutine
// is cancelled; the overall limit of the client still holds. The transfer is a task of the
// stream's own group: destroying the stream cancels a transfer still under way. The client must
// outlive the stream's transfer (it lives as long as the program).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "services/http_client.hpp"
#include "util/coro.hpp"
#include "util/result.hpp"

namespace tamiro {

// A stream that sends no byte for this long fails, even inside the client's overall limit.
inline constexpr std::chrono::milliseconds kStreamIdleLimit{30'000};
// The most a streamed reply may carry; a longer one fails rather than being cut, since a cut
// stream cannot be a whole answer.
inline constexpr std::size_t kMaxStreamBytes = 32 * 1024 * 1024;

struct StreamItem {
  enum class Kind {
    event,  // `text` is one event's data
    whole,  // `text` is the whole body of a reply that was not an event stream; nothing follows
    end,    // the event stream ended; nothing follows
  };
  Kind kind = Kind::end;
  std::string text;
};

class ModelStream {
 public:
  // Starts the call at once. `limits` are shortened only by tests.
  struct Limits {
    // None: a reply is waited for as long as the client's overall limit allows.
    std::optional<std::chrono::milliseconds> idle = kStreamIdleLimit;
    std::size_t maxBytes = kMaxStreamBytes;
  };
  ModelStream(const HttpClient& client, const boost::asio::any_io_executor& loop, std::string url,
              const std::string& key, std::string body, Limits limits);
  ModelStream(const HttpClient& client, const boost::asio::any_io_executor& loop, std::string url,
              const std::string& key, std::string body)
      : ModelStream(client, loop, std::move(url), key, std::move(body), Limits{}) {}
  ~ModelStream();
  ModelStream(const ModelStream&) = delete;
  ModelStream& operator=(const ModelStream&) = delete;

  // The next item. After an error, `whole` or `end`, the stream has nothing more: another call
  // gives the same outcome again.
  Task<Result<StreamItem>> next();
  // Waits at most `grace` for the transfer to end, passing over what still comes: after the
  // last event a reader wants, so that the connection is kept for the next call rather than
  // dropped with an unfinished reply.
  Task<void> settle(std::chrono::milliseconds grace);

 private:
  struct State;
  static Task<void> runTransfer(std::shared_ptr<State> s, const HttpClient& client, HttpRequest request);
  std::shared_ptr<State> state_;
};

}  // namespace tamiro
