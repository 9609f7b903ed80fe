// The local HTTP endpoint: /health, and /ws where the game connects.
//
// Owns the network thread (one io_context, one thread) and everything on it: the listener,
// one connection object per HTTP client (each on its own strand) and, through them, the game
// session's socket. Serving ends when the listener fails or, where asked for, on SIGINT or
// SIGTERM; `stop` then ends the sessions, the network thread and the tasks of the App.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "util/result.hpp"

namespace tamiro {

struct App;

inline constexpr std::chrono::seconds kHeaderTimeout{5};
inline constexpr std::chrono::seconds kHandshakeTimeout{5};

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
  // Starts serving on the network thread.
  void start();
  // Blocks until serving ends: returns the signal that ended it, or why serving failed.
  Result<int> wait();
  // Ends the game session, the network thread and the App's tasks. Idempotent.
  void stop();

 private:
  explicit Endpoint(App& app);
  void accept();
  void goAway(int signal);
  void ended(Result<int> outcome);

  App& app_;
  boost::asio::io_context ioc_{1};
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  std::optional<boost::asio::signal_set> signals_;
  unsigned short port_ = 0;
  std::thread thread_;

  std::mutex mu_;  // guards end_
  std::condition_variable cv_;
  std::optional<Result<int>> end_;
};

}  // namespace tamiro
