// The task group on a loop of its own: a cancel that lands while the children's resumptions are
// already queued ends each child quietly at its next wait, join waits for all of them also
// when its own waiter is cancelled, an exception stays inside its child, and a group that goes
// first leaves its children to end by themselves.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/log.hpp"
#include "util/task_group.hpp"

namespace tamiro {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Waits on a slot, then on a long timer: after a cancel, the second wait must end at once with
// its error, never with an exception thrown at the `co_await`.
Task<void> twoWaits(Slot<int>& first, std::vector<std::string>& trace) {
  const int got = co_await first.take();
  trace.push_back("took " + std::to_string(got));
  asio::steady_timer later(co_await asio::this_coro::executor, 1h);
  const auto [ec] = co_await later.async_wait(kAsTuple);
  trace.push_back(ec == asio::error::operation_aborted ? "timer cancelled" : "timer fired");
}

TEST(TaskGroup, CancelWhileResumptionsAreQueuedEndsEachChildAtItsNextWait) {
  asio::io_context ioc;
  std::vector<std::string> trace;
  Slot<int> a(ioc.get_executor()), b(ioc.get_executor());
  bool joined = false;
  {
    TaskGroup group(ioc.get_executor());
    group.start(twoWaits(a, trace));
    group.start(twoWaits(b, trace));
    ioc.poll();  // both wait on their slots
    ASSERT_TRUE(trace.empty());
    // Both resumptions go into the loop's queue; the cancel lands before either runs.
    a.put(1);
    b.put(2);
    group.cancel();
    TaskGroup joiner(ioc.get_executor());
    joiner.start([](TaskGroup& g, bool& joined) -> Task<void> {
      co_await g.join();
      joined = true;
    }(group, joined));
    ioc.run();  // nothing escapes into the loop
    EXPECT_TRUE(group.idle());
  }
  EXPECT_TRUE(joined);
  EXPECT_EQ(trace, (std::vector<std::string>{"took 1", "took 2", "timer cancelled", "timer cancelled"}));
}

TEST(TaskGroup, JoinWaitsForTheChildrenEvenWhenTheJoinerIsCancelled) {
  asio::io_context ioc;
  Slot<int> release(ioc.get_executor());
  bool childEnded = false, joinerEnded = false;
  TaskGroup children(ioc.get_executor()), owner(ioc.get_executor());
  children.start([](Slot<int>& release, bool& ended) -> Task<void> {
    // A child that finishes its work before it ends, whatever happens to the joiner.
    asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
    (void)co_await t.async_wait(kAsTuple);
    ended = true;
    (void)release;
  }(release, childEnded));
  owner.start([](TaskGroup& g, bool& childEnded, bool& ended) -> Task<void> {
    co_await g.join();
    EXPECT_TRUE(childEnded);
    ended = true;
  }(children, childEnded, joinerEnded));
  ioc.poll();
  owner.cancel();
  ioc.run();
  EXPECT_TRUE(childEnded);
  EXPECT_TRUE(joinerEnded);
}

TEST(TaskGroup, AnExceptionEndsItsChildAloneAndIsLoggedOnce) {
  asio::io_context ioc;
  std::vector<std::string> lines;
  log::setCapture([&](std::string_view l) { lines.emplace_back(l); });
  bool siblingEnded = false;
  {
    TaskGroup group(ioc.get_executor());
    group.start([]() -> Task<void> {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      throw std::runtime_error("boom");
    }());
    group.start([](bool& ended) -> Task<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
      (void)co_await t.async_wait(kAsTuple);
      ended = true;
    }(siblingEnded));
    ioc.run();
    EXPECT_TRUE(group.idle());
  }
  log::setCapture({});
  EXPECT_TRUE(siblingEnded);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("boom"), std::string::npos);
}

TEST(TaskGroup, AGroupThatGoesFirstCancelsItsChildrenWhichEndByThemselves) {
  asio::io_context ioc;
  auto ended = std::make_shared<bool>(false);
  {
    TaskGroup group(ioc.get_executor());
    group.start([](std::shared_ptr<bool> ended) -> Task<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 1h);
      (void)co_await t.async_wait(kAsTuple);
      *ended = true;
    }(ended));
    ioc.poll();
  }
  ioc.run();  // returns: the hour-long wait was cancelled
  EXPECT_TRUE(*ended);

  // Started after a cancel, a child starts cancelled.
  TaskGroup stopped(ioc.get_executor());
  stopped.cancel();
  bool sawCancel = false;
  stopped.start([](bool& saw) -> Task<void> { saw = co_await cancelled(); }(sawCancel));
  ioc.restart();
  ioc.run();
  EXPECT_TRUE(sawCancel);
}

TEST(RunToEnd, ALoopStoppedFirstLeavesTheTaskCancelledAndTheCallerUntouched) {
  asio::io_context ioc;
  Slot<Result<int>> slot(ioc.get_executor());
  asio::post(ioc, [&] { ioc.stop(); });
  const Result<int> r = runToEnd(ioc, slot.take());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, kLoopRanDry);
  // The task, cancelled as runToEnd returned, ends when the loop runs again, without touching
  // the stack of a call that is over.
  ioc.restart();
  ioc.run();
  EXPECT_FALSE(slot.full());
}

}  // namespace
}  // namespace tamiro
