// One synthesis call, the request `synthesize` sends, whose reply body is handed over as it
// arrives, so that its sound can be played before the service has finished making it.
//
// Lives on the client's loop. The transfer runs from construction on; what has arrived waits in
// the stream for `next`, which ends when bytes are there, the body ends, the transfer fails, or
// its coroutine is cancelled. The client's overall limit holds for the whole transfer. The
// transfer is a task of the stream's own group: destroying the stream abandons a transfer still
// under way. The client must outlive the transfer (it lives as long as the program).
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "util/coro.hpp"
#include "util/result.hpp"

namespace tamiro {

struct Config;
class HttpClient;

class SpeechStream {
 public:
  SpeechStream(const Config& cfg, const HttpClient& client, const boost::asio::any_io_executor& loop,
               std::string_view text);
  ~SpeechStream();
  SpeechStream(const SpeechStream&) = delete;
  SpeechStream& operator=(const SpeechStream&) = delete;

  // The body bytes that arrived since the last call, once there are any; empty when the body has
  // ended. A failure of the transfer (a status other than 200 included) comes after the bytes
  // that arrived before it, and again on every later call.
  Task<Result<std::string>> next();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tamiro
