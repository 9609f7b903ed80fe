// The local HTTP endpoint: /health, and /ws where the game connects.
//
// Owns the network thread (one io_context, one thread) and everything on it: the listener,
// one connection object per HTTP client (each on its own strand) and, through them, the game
// session's socket. `stop` ends the sessions, the network thread and the tasks of the App.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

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
  // Starts serving on the network thread.
  void start();
  // Blocks until serving fails, and returns why.
  Error wait();
  // Ends the game session, the network thread and the App's tasks. Idempotent.
  void stop();

 private:
  explicit Endpoint(App& app);
  void accept();
  void failed(Error e);

  App& app_;
  boost::asio::io_context ioc_{1};
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  unsigned short port_ = 0;
  std::thread thread_;

  std::mutex mu_;  // guards failure_
  std::condition_variable cv_;
  std::optional<Error> failure_;
};

}  // namespace tamiro
