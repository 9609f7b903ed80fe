// Test threads reaching into the program's event loop: run a coroutine there to completion, or
// read loop-only state there.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <optional>
#include <type_traits>

#include "util/coro.hpp"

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

}  // namespace tamiro::test
