// The loop's waiting pieces on a loop of their own: a slot's taker ended by cancellation, a wait
// raced against its limit, and deadlines that share one timer. The limits are milliseconds.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <optional>
#include <string>
#include <vector>

#include "util/coro.hpp"
#include "util/task_group.hpp"
#include "util/time_limit.hpp"

namespace tamiro {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = DeadlineSet::Clock;

TEST(Slot, CancelledTakerGetsTheCancelledValueAndLeavesTheNextValueWaiting) {
  asio::io_context ioc;
  TaskGroup textTask(ioc.get_executor()), flagTask(ioc.get_executor()), nextTask(ioc.get_executor());
  Slot<Result<std::string>> text(ioc.get_executor());
  Slot<bool> flag(ioc.get_executor());
  std::optional<Result<std::string>> gotText;
  std::optional<bool> gotFlag;
  // (Named: a coroutine lambda's captures live in the lambda, which must outlive the coroutine.)
  auto takeText = [&]() -> Task<void> { gotText = co_await text.take(); };
  auto takeFlag = [&]() -> Task<void> { gotFlag = co_await flag.take(); };
  textTask.start(takeText());
  flagTask.start(takeFlag());
  ioc.poll();
  ASSERT_FALSE(gotText || gotFlag);
  textTask.cancel();
  flagTask.cancel();
  ioc.poll();
  ASSERT_TRUE(gotText && gotFlag);
  ASSERT_FALSE(gotText->ok());
  EXPECT_EQ(gotText->error().text, kCanceled);
  EXPECT_FALSE(*gotFlag);

  // A value put after a cancelled take is kept for the next one.
  EXPECT_TRUE(text.put(std::string("late")));
  std::string next;
  auto takeNext = [&]() -> Task<void> { next = *co_await text.take(); };
  nextTask.start(takeNext());
  ioc.restart();
  ioc.poll();
  EXPECT_EQ(next, "late");
}

TEST(WithinLimit, GivesTheResultOrNoneAndCancelsTheLoser) {
  asio::io_context ioc;
  const auto sleepThen = [](std::chrono::milliseconds d, int v) -> Task<int> {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    auto [ec] = co_await t.async_wait(kAsTuple);
    co_return ec ? -1 : v;
  };
  std::optional<int> fast, slow = 0;
  auto runFast = [&]() -> Task<void> { fast = co_await withinLimit(sleepThen(1ms, 7), 10s); };
  auto runSlow = [&]() -> Task<void> { slow = co_await withinLimit(sleepThen(10s, 7), 5ms); };
  TaskGroup tasks(ioc.get_executor());
  tasks.start(runFast());
  tasks.start(runSlow());
  const auto started = Clock::now();
  ioc.run();  // returns only when both the losers are gone: nothing waits out 10 s
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_EQ(fast, 7);
  EXPECT_EQ(slow, std::nullopt);
}

struct DeadlineRow {
  const char* name;
  std::vector<int> dueMs;       // one watch per entry, added in this order
  std::vector<int> cancelled;   // indexes cancelled before any falls due
  std::vector<int> calledOrder; // indexes, in the order they are called
};

TEST(DeadlineSet, CallsWhatIsLateInDeadlineOrderAndNothingCancelled) {
  const DeadlineRow rows[] = {
      {"in order", {1, 2, 3}, {}, {0, 1, 2}},
      {"added out of order", {6, 1, 3}, {}, {1, 2, 0}},
      {"equal deadlines keep their order", {2, 2, 1}, {}, {2, 0, 1}},
      {"cancelled ones are skipped", {1, 2, 3}, {0, 2}, {1}},
      {"the earliest cancelled, the timer fires for nothing and waits on", {1, 4}, {0}, {1}},
      {"all cancelled", {1, 2}, {0, 1}, {}},
  };
  for (const auto& row : rows) {
    asio::io_context ioc;
    DeadlineSet set(ioc.get_executor());
    std::vector<DeadlineSet::Watch> watches(row.dueMs.size());
    std::vector<int> called;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < row.dueMs.size(); ++i)
      set.watch(watches[i], start + std::chrono::milliseconds(row.dueMs[i]), [&called, i] { called.push_back(int(i)); });
    for (int i : row.cancelled) watches[static_cast<std::size_t>(i)].cancel();
    ioc.run();
    EXPECT_EQ(called, row.calledOrder) << row.name;
    EXPECT_TRUE(set.empty()) << row.name;
  }
}

TEST(DeadlineSet, LateHandlersMayChangeTheSetAndClearStopsEverything) {
  asio::io_context ioc;
  DeadlineSet set(ioc.get_executor());
  DeadlineSet::Watch a, b, c, d;
  std::vector<std::string> called;
  const auto now = Clock::now();
  // `a` cancels `b`, which is also late, and adds `d`, due after `c`.
  set.watch(a, now + 1ms, [&] {
    called.push_back("a");
    b.cancel();
    set.watch(d, Clock::now() + 2ms, [&] { called.push_back("d"); });
  });
  set.watch(b, now + 1ms, [&] { called.push_back("b"); });
  set.watch(c, now + 2ms, [&] { called.push_back("c"); });
  ioc.run();
  EXPECT_EQ(called, (std::vector<std::string>{"a", "c", "d"}));

  // Cleared, the set calls nothing and leaves the loop nothing to wait for.
  called.clear();
  set.watch(a, Clock::now() + 1h, [&] { called.push_back("a"); });
  set.clear();
  ioc.restart();
  const auto started = Clock::now();
  ioc.run();
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_TRUE(called.empty());

  // A set that goes while its watches wait lets them go quietly.
  {
    DeadlineSet gone(ioc.get_executor());
    gone.watch(b, Clock::now(), [&] { called.push_back("b"); });
  }
  ioc.restart();
  ioc.run();
  EXPECT_TRUE(called.empty());
}

}  // namespace
}  // namespace tamiro
