// Time limits, the two ways the program keeps them.
//
// `withinLimit`: one wait raced against a timer; whichever loses is cancelled.
//
// `DeadlineSet`: deadlines watched by one timer, for the waits of a kind that all run equally
// long (a command's response, a write, the add-on's reply), so that each new one falls due no
// sooner than those before it. The timer is armed for the earliest deadline and left alone as later ones come and go; when
// it fires it calls what is late and rests until the next earliest one. Arming a timer per wait
// would cost the reactor a system call each time; this costs one per time limit that passes.
//
// A `Watch` is one deadline, owned by whoever waits (usually a local of the waiting coroutine):
// destroyed or cancelled before its time, it is never called. Loop thread only. The set must
// outlive its watches, or `clear` them first; it may go while its timer's handler is queued.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "util/coro.hpp"

namespace tamiro {

// What `task` gives when it ends within `limit`; none when the time runs out first, and `task`
// is then cancelled (it ends at its next wait).
template <class T>
Task<std::optional<T>> withinLimit(Task<T> task, std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(task) || timer.async_wait(kAsTuple));
  if (outcome.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

class DeadlineSet {
 public:
  using Clock = std::chrono::steady_clock;

  class Watch {
   public:
    Watch() = default;
    ~Watch() { cancel(); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // Stops watching; nothing is called. Harmless when not watching.
    void cancel() {
      if (set_ != nullptr) set_->unlink(*this);
    }

   private:
    friend class DeadlineSet;
    DeadlineSet* set_ = nullptr;
    Watch* prev_ = nullptr;
    Watch* next_ = nullptr;
    Clock::time_point at_;
    std::function<void()> late_;
  };

  explicit DeadlineSet(const boost::asio::any_io_executor& ex) : timer_(ex) {}
  ~DeadlineSet() {
    clear();
    *alive_ = false;
  }
  DeadlineSet(const DeadlineSet&) = delete;
  DeadlineSet& operator=(const DeadlineSet&) = delete;

  // Calls `late` once `at` has passed, unless `w` is cancelled or destroyed first. `late` runs
  // from the timer's handler and may cancel, destroy or add watches of this set.
  void watch(Watch& w, Clock::time_point at, std::function<void()> late) {
    w.cancel();
    w.set_ = this;
    w.at_ = at;
    w.late_ = std::move(late);
    // Later deadlines go last; a new one is normally the latest, so this looks at one.
    Watch* after = tail_;
    while (after != nullptr && after->at_ > at) after = after->prev_;
    w.prev_ = after;
    w.next_ = after != nullptr ? after->next_ : head_;
    (w.next_ != nullptr ? w.next_->prev_ : tail_) = &w;
    (after != nullptr ? after->next_ : head_) = &w;
    if (!armed_ || at < armedAt_) arm();
  }

  // Forgets every watch without calling it and stops the timer.
  void clear() {
    while (head_ != nullptr) unlink(*head_);
    if (armed_) timer_.cancel();
    armed_ = false;
  }

  bool empty() const { return head_ == nullptr; }

 private:
  void unlink(Watch& w) {
    (w.prev_ != nullptr ? w.prev_->next_ : head_) = w.next_;
    (w.next_ != nullptr ? w.next_->prev_ : tail_) = w.prev_;
    w.prev_ = w.next_ = nullptr;
    w.set_ = nullptr;
  }

  void arm() {
    if (head_ == nullptr) {
      armed_ = false;  // a wait still under way finds nothing late and rests
      return;
    }
    armed_ = true;
    armedAt_ = head_->at_;
    timer_.expires_at(armedAt_);
    timer_.async_wait([this, alive = alive_](const boost::system::error_code& ec) {
      // Re-armed or cleared meanwhile (a newer wait is under way, or none is wanted), or gone.
      if (ec || !*alive) return;
      fire();
    });
  }

  void fire() {
    const auto alive = alive_;
    const auto now = Clock::now();
    while (head_ != nullptr && head_->at_ <= now) {
      Watch& w = *head_;
      unlink(w);
      const auto late = std::move(w.late_);
      late();
      if (!*alive) return;
    }
    arm();
  }

  boost::asio::steady_timer timer_;
  Watch* head_ = nullptr;  // the earliest deadline
  Watch* tail_ = nullptr;
  bool armed_ = false;     // a wait for `armedAt_` is under way
  Clock::time_point armedAt_;
  // False once the set is gone: its timer's handler may still be queued then.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tamiro
