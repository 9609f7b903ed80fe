// The local HTTP endpoint: /health, and /ws where the game connects.
//
// Runs the App's event loop (one io_context) on one thread and owns what starts on it: the listener,
// one connection object per HTTP client and, through them, the game session and its companion.
// Serving ends when the listener fails or, where asked for, on SIGINT or SIGTERM; `stop` then
// ends the session, the loop, the blocking calls and the audio loop of the App.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "util/result.hpp"

namespace tamiro {

struct App;

class Endpoint {
 public:
  // Opens the listener on `app.cfg.listen`. Fails with the listen error.
  static Result<std::unique_ptr<Endpoint>> listen(App& app);
  ~Endpoint();

  unsigned short port() const { return port_; }
  // Makes SIGINT and SIGTERM end serving cleanly: the listener closes, the game session is
  // closed with a WebSocket close message, and `wait` returns once it has ended. For the
  // service's own process (tests that serve inside theirs leave signals alone); before `start`.
  void endOnSignals();
  // Starts serving on the loop's thread.
  void start();
  // The loop, for work that must run on it (tests, the benchmark).
  boost::asio::any_io_executor executor() { return ioc_.get_executor(); }
  // Blocks until serving ends: returns the signal that ended it, or why serving failed.
  Result<int> wait();
  // Ends the game session, the loop, the blocking calls and the audio loop. Idempotent.
  void stop();

 private:
  explicit Endpoint(App& app);
  void accept();
  void goAway(int signal);
  void ended(Result<int> outcome);

  App& app_;
  boost::asio::io_context& ioc_;  // the App's loop
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  std::optional<boost::asio::signal_set> signals_;
  unsigned short port_ = 0;
  std::thread thread_;

  std::mutex mu_;  // guards end_
  std::condition_variable cv_;
  std::optional<Result<int>> end_;
};

}  // namespace tamiro
