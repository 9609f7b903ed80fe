// The one owner of coroutines that run beside the one that starts them.
//
// A group starts each child on the loop with a cancellation slot of its own, all of them fed by
// the group's `cancel`. A child runs with `throw_if_cancelled` off: a cancel ends the wait it is
// in with that wait's error, never with an exception at its next `co_await`, also when the
// cancel lands while its resumption is already queued. A cancel is one signal, not a state of
// later waits: one that lands between waits, or in a wait that does not hear it (work posted to
// another thread), is seen only by `cancelled()`, so a child looks there after such a wait
// before it starts another. An exception
// that still escapes a child is logged once and ends that child alone; nothing reaches the
// loop. `join` waits until every child has ended.
//
// Owners `stop` their group (cancel, then join) before they let go of what its children use.
// A group that goes first (its owner's frame destroyed with the loop, say) cancels the children
// still running; they end by themselves and must keep alive whatever they use.
//
// Loop thread only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>

#include "util/coro.hpp"

namespace tamiro {

class TaskGroup {
 public:
  explicit TaskGroup(boost::asio::any_io_executor ex);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` as a child. After `cancel`, a new child starts cancelled.
  void start(Task<void> task);
  // Cancels every child still running.
  void cancel();
  // Waits until no child runs. Not ended by the waiter's own cancellation: an owner that is
  // cancelled still waits for its children, which it has cancelled itself.
  Task<void> join();
  // `cancel`, then `join`.
  Task<void> stop();

  bool idle() const;
  const boost::asio::any_io_executor& executor() const;

  struct State;  // shared with the children, which may end after the group

 private:
  std::shared_ptr<State> state_;
};

// Runs `task` on `loop` from the calling thread until the task ends, for the one-shot modes
// that have no loop thread. Should the loop run dry first (nothing can resume the task any
// more), the result is that error, and the task, cancelled, no longer reaches the caller.
inline constexpr const char* kLoopRanDry = "event loop stopped before the task ended";
template <class T>
T runToEnd(boost::asio::io_context& loop, Task<T> task) {
  // The task's outcome lives apart from this stack, which is gone should the task ever resume
  // after the loop ran dry.
  const auto out = std::make_shared<std::optional<T>>();
  TaskGroup group(loop.get_executor());
  group.start([](std::shared_ptr<std::optional<T>> out, Task<T> task) -> Task<void> {
    auto value = co_await std::move(task);
    out->emplace(std::move(value));
  }(out, std::move(task)));
  if (loop.stopped()) loop.restart();
  while (!*out && loop.run_one() > 0) {
  }
  if (!*out) return T(Error(kLoopRanDry));
  return std::move(**out);
}

}  // namespace tamiro
