// A small fixed set of threads for the calls that still block (the microphone and the player's
// audio), so that the event loop never waits on them. A
// coroutine awaits `run(f)`: `f` runs on a pool thread and the coroutine resumes on its own
// executor with the result. Nothing ends a call early; each is bounded by its own limits.
//
// `join` waits for the calls under way; the pool takes no work after it.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <type_traits>
#include <utility>

#include "util/coro.hpp"

namespace tamiro {

class BlockingPool {
 public:
  // Two threads: a session runs one call at a time, and a call of a session that has just
  // ended may still be finishing when the next session makes its first.
  static constexpr std::size_t kThreads = 2;

  BlockingPool() : pool_(kThreads) {}
  ~BlockingPool() { join(); }
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  template <class F>
  Task<std::invoke_result_t<F&>> run(F f) {
    using R = std::invoke_result_t<F&>;
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(R)>(
        [this](auto handler, F fn) {
          boost::asio::post(pool_, [h = std::move(handler), fn = std::move(fn)]() mutable {
            R result = fn();
            auto home = boost::asio::get_associated_executor(h);
            boost::asio::post(home, [h = std::move(h), r = std::move(result)]() mutable { std::move(h)(std::move(r)); });
          });
        },
        boost::asio::use_awaitable, std::move(f));
  }

  void join() { pool_.join(); }

 private:
  boost::asio::thread_pool pool_;
};

}  // namespace tamiro
