// The local HTTP endpoint: /health, /ws where the game connects and, when it is on, the status
// page (app/status_page.hpp).
//
// Runs the App's event loop (one io_context) and owns what starts on it: the accept loop, one
// coroutine per HTTP client and, through them, the game session and its companion.
// Serving ends when the listener fails or, where asked for, on SIGINT or SIGTERM; `stop` then
// ends the session, the background tasks (the audio loop) and the loop.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "util/coro.hpp"
#include "util/result.hpp"
#include "util/task_group.hpp"

namespace tamiro {

struct App;
class StatusPage;

class Endpoint {
 public:
  // Opens the listener on `app.cfg.listen`. Fails with the listen error.
  static Result<std::unique_ptr<Endpoint>> listen(App& app);
  ~Endpoint();

  // The port bound: the configured one, or the one the system chose for port 0.
  unsigned short port() const { return port_; }
  // The address the game must connect to: `listen` with the port actually bound, which differs
  // from the configured one when that is 0.
  std::string address() const;
  // Makes SIGINT and SIGTERM end serving cleanly: the listener closes, the game session is
  // closed with a WebSocket close message, and `run` returns once it has ended. For the
  // service's own process (tests that serve inside theirs leave signals alone); before `start`.
  void endOnSignals();
  // Starts serving on a thread of its own, which runs the loop.
  void start();
  // Serves on the calling thread, which runs the loop, until serving ends: returns the signal
  // that ended it, or why serving failed. `stop` then ends the rest on the same thread.
  Result<int> run();
  // Runs `task` on the loop until it returns or `stop` cancels it (the process's background
  // tasks). Any thread.
  void startTask(Task<void> task);
  // The loop, for work that must run on it (tests, the benchmark).
  boost::asio::any_io_executor executor() { return ioc_.get_executor(); }
  // Ends the game session, the background tasks and the loop. Idempotent.
  void stop();

 private:
  explicit Endpoint(App& app);
  // Accepts connections until the listener closes or fails, each served by a coroutine of its
  // own.
  Task<void> acceptLoop();
  void goAway(int signal);
  void ended(Result<int> outcome);

  App& app_;
  boost::asio::io_context& ioc_;  // the App's loop
  // The accept loop, each client connection's coroutine and the background tasks.
  TaskGroup tasks_{ioc_.get_executor()};
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  std::optional<boost::asio::signal_set> signals_;
  std::unique_ptr<StatusPage> page_;  // with `status_page` on
  unsigned short port_ = 0;
  std::thread thread_;  // runs the loop after `start`
  bool serving_ = false;

  std::optional<Result<int>> end_;  // on the loop: why serving ended
};

}  // namespace tamiro
