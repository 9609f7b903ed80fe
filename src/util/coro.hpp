// What the program's coroutines share: the awaitable type, a completion token that hands errors
// back as values instead of throwing, and `Slot`, a one-value hand-over between coroutines.
//
// Everything here lives on the one event-loop thread; nothing is safe from another thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "util/result.hpp"

namespace tamiro {

template <class T = void>
using Task = boost::asio::awaitable<T>;

// Completes with a tuple (error first) instead of throwing: the program uses no exceptions.
inline constexpr auto kAsTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// Whether the awaiting coroutine has been asked to stop through its cancellation slot (the
// loser of a race, or a task ended from outside). A coroutine that may be asked looks before
// each wait it starts, and starts none once asked.
inline Task<bool> cancelled() {
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

namespace detail {

// The slots of one loop whose taker waits. A waiting taker is held by its slot, not by the
// loop, so when the loop goes (its io_context is destroyed) this service destroys the takers
// still waiting, as Asio destroys the operations it holds itself: a coroutine that waits on a
// slot in its own frame, or in an object its frame keeps alive, would otherwise keep itself and
// all it holds alive for ever.
class SlotWaiters final : public boost::asio::execution_context::service {
 public:
  struct Entry {
    // Destroys the waiting taker; the entry leaves the list first.
    virtual void abandon() = 0;
    Entry* prev = nullptr;
    Entry* next = nullptr;

   protected:
    ~Entry() = default;
  };

  static inline boost::asio::execution_context::id id;
  explicit SlotWaiters(boost::asio::execution_context& ctx) : service(ctx) {}

  void add(Entry& e) {
    e.prev = nullptr;
    e.next = head_;
    if (head_ != nullptr) head_->prev = &e;
    head_ = &e;
  }
  void remove(Entry& e) {
    (e.prev != nullptr ? e.prev->next : head_) = e.next;
    if (e.next != nullptr) e.next->prev = e.prev;
    e.prev = e.next = nullptr;
  }

 private:
  void shutdown() override {
    while (head_ != nullptr) head_->abandon();
  }

  Entry* head_ = nullptr;
};

}  // namespace detail

// One value handed from whoever fills the slot to the one coroutine that takes it. `put` never
// waits and keeps the first value: a second is dropped, as the game's late or doubled answers
// must be. `take` waits until a value is there, or until the taker is cancelled through its
// cancellation slot (the loser of a race, a task ended from outside): it then returns the
// slot's cancelled value, the "context canceled" error for a `Result` and `T{}` otherwise, and a
// value put later waits for the next `take`. Whoever owns a slot fills it on every way out
// (answer, failure, time limit, end of the session), so no taker is left waiting.
template <class T>
class Slot final : detail::SlotWaiters::Entry {
 public:
  explicit Slot(boost::asio::any_io_executor ex)
      : ex_(std::move(ex)),
        waiters_(boost::asio::use_service<detail::SlotWaiters>(
            boost::asio::query(ex_, boost::asio::execution::context_as<boost::asio::execution_context&>))) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    if (auto w = takeWaiter()) w->forget();
  }

  bool full() const { return value_.has_value(); }

  // False when a value was already there; `v` is then dropped.
  bool put(T v) {
    if (value_) return false;
    value_.emplace(std::move(v));
    // Resume the taker through the loop, never inside the caller's stack.
    if (auto w = takeWaiter()) boost::asio::post(ex_, [w = std::move(w)] { w->resume(); });
    return true;
  }

  // The same, but the taker runs at once, on the caller's stack, up to its next wait. Only for
  // a caller that touches nothing afterwards which the taker may change or destroy (this slot
  // included): it saves the taker a trip through the loop's queue.
  bool putAndResume(T v) {
    if (value_) return false;
    value_.emplace(std::move(v));
    if (auto w = takeWaiter()) w->resume();
    return true;
  }

  Task<T> take() {
    if (!value_) {
      co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
          [this](auto handler) {
            auto cancel = boost::asio::get_associated_cancellation_slot(handler);
            waiter_ = std::make_unique<WaiterOf<decltype(handler)>>(std::move(handler));
            waiters_.add(*this);
            if (cancel.is_connected()) cancel.assign([this](boost::asio::cancellation_type) { cancelWait(); });
          },
          boost::asio::use_awaitable);
      if (!value_) co_return cancelledValue();
    }
    T v = std::move(*value_);
    value_.reset();
    co_return v;
  }

 private:
  static T cancelledValue() {
    if constexpr (std::is_constructible_v<T, Error>) return T(Error::cancelled());
    else return T{};
  }

  // A cancelled taker goes on through the loop, as with `put`.
  void cancelWait() {
    if (auto w = takeWaiter()) boost::asio::post(ex_, [w = std::move(w)] { w->resume(); });
  }

  struct Waiter {
    virtual ~Waiter() = default;
    virtual void resume() = 0;
    virtual void forget() = 0;
  };
  template <class H>
  struct WaiterOf final : Waiter {
    explicit WaiterOf(H h) : handler(std::move(h)) {}
    void resume() override {
      forget();
      std::move(handler)();
    }
    // The taker no longer hears of cancellation (it was resumed, or the slot is gone).
    void forget() override {
      auto cancel = boost::asio::get_associated_cancellation_slot(handler);
      if (cancel.is_connected()) cancel.clear();
    }
    H handler;
  };

  // The waiting taker, unlisted; none when nobody waits.
  std::unique_ptr<Waiter> takeWaiter() {
    if (waiter_) waiters_.remove(*this);
    return std::move(waiter_);
  }
  // The loop is going: the taker's coroutine goes with it, unresumed.
  void abandon() override { takeWaiter()->forget(); }

  boost::asio::any_io_executor ex_;
  detail::SlotWaiters& waiters_;  // the loop's, where a waiting taker is listed
  std::optional<T> value_;
  std::unique_ptr<Waiter> waiter_;  // the suspended taker
};

}  // namespace tamiro
