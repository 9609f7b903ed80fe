// A loop-side condition: one coroutine waits until someone on the loop says that what it waits
// for may have changed. The waiter looks again itself, so a wake-up is only a hint; a
// `notify` while nobody waits is kept for the next `wait`, so none is lost between looking and
// waiting.
//
// Loop thread only. Holds no I/O object between waits, so it may outlive the loop.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <utility>

#include "util/coro.hpp"

namespace tamiro {

class Wakeup {
 public:
  Wakeup() = default;
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void notify() {
    notified_ = true;
    if (waiting_ != nullptr) waiting_->cancel();
  }

  // Drops a `notify` that came before the caller's latest look at what it waits for.
  void forget() { notified_ = false; }

  // Waits for a `notify` (returns at once if one came since the last wait). False when the
  // wait was cancelled instead.
  Task<bool> wait() {
    // (Awaited on its own line: g++ 12 miscompiles a co_await inside && and ||.)
    const bool stopped = co_await cancelled();
    if (!notified_ && !stopped) {
      boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                      boost::asio::steady_timer::time_point::max());
      const Waiting waiting(*this, never);
      (void)co_await never.async_wait(kAsTuple);
    }
    co_return std::exchange(notified_, false);
  }

 private:
  // Names the waiting timer while it exists, also when the waiter is abandoned mid-wait.
  struct Waiting {
    Waiting(Wakeup& w, boost::asio::steady_timer& t) : wakeup(w) { wakeup.waiting_ = &t; }
    ~Waiting() { wakeup.waiting_ = nullptr; }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    Wakeup& wakeup;
  };

  bool notified_ = false;
  boost::asio::steady_timer* waiting_ = nullptr;
};

}  // namespace tamiro
