// Test threads reaching into the program's event loop: run a coroutine there to completion, or
// read loop-only state there; and a loop of a test's own for parts tried without the service.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>

#include "util/coro.hpp"
#include "util/task_group.hpp"

namespace tamiro::test {

// Runs the awaitable that `make` returns on `ex` and waits for its result.
template <class F>
auto runOn(const boost::asio::any_io_executor& ex, F make) {
  using T = typename std::invoke_result_t<F&>::value_type;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(ex, [&]() -> Task<void> { co_await make(); }, boost::asio::use_future).get();
  } else {
    std::optional<T> out;
    boost::asio::co_spawn(ex, [&]() -> Task<void> { out.emplace(co_await make()); }, boost::asio::use_future).get();
    return std::move(*out);
  }
}

// Calls `f` on the loop thread and returns what it returns.
template <class F>
auto onLoop(const boost::asio::any_io_executor& ex, F f) {
  std::packaged_task<std::invoke_result_t<F&>()> task(std::move(f));
  auto result = task.get_future();
  boost::asio::post(ex, [&task] { task(); });
  return result.get();
}

// An event loop on a thread of its own, for as long as the object lives.
class LoopThread {
 public:
  LoopThread() : thread_([this] { ioc_.run(); }) {}
  ~LoopThread() {
    work_.reset();
    ioc_.stop();
    thread_.join();
  }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  boost::asio::any_io_executor executor() { return ioc_.get_executor(); }

 private:
  boost::asio::io_context ioc_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::thread thread_;
};

// A coroutine started on a loop that the test can stop the way the program stops its tasks
// (a cancellation emitted on the loop), and whose result it can wait for.
template <class T>
class Started {
 public:
  template <class F>
  Started(const boost::asio::any_io_executor& ex, F make)
      : ex_(ex),
        result_(boost::asio::co_spawn(ex, make(),
                                      boost::asio::bind_cancellation_slot(stop_.slot(), boost::asio::use_future))) {}
  ~Started() {
    if (result_.valid()) {
      stop();
      result_.wait();
    }
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  void stop() {
    onLoop(ex_, [this] { stop_.emit(boost::asio::cancellation_type::terminal); });
  }
  std::future<T>& result() { return result_; }

 private:
  boost::asio::any_io_executor ex_;
  boost::asio::cancellation_signal stop_;
  std::future<T> result_;
};

// Awaits `make()` in a child whose group is cancelled as the child starts, before its first
// wait: the cancel reaches no wait, as one that lands while the child's resumption is queued.
// Whatever waits the child starts must see the stop for themselves.
template <class T>
Task<T> afterAStopBetweenWaits(std::function<Task<T>()> make) {
  std::optional<T> out;
  TaskGroup group(co_await boost::asio::this_coro::executor);
  group.start([](TaskGroup& g, std::function<Task<T>()>& make, std::optional<T>& out) -> Task<void> {
    g.cancel();
    out.emplace(co_await make());
  }(group, make, out));
  co_await group.join();
  co_return std::move(*out);
}

}  // namespace tamiro::test
