#include "util/task_group.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <exception>
#include <list>
#include <string>
#include <vector>

#include "util/log.hpp"

namespace tamiro {

namespace asio = boost::asio;

struct TaskGroup::State {
  explicit State(asio::any_io_executor e) : ex(std::move(e)) {}

  struct Child {
    // The coroutine's own cancellation state lives inside what Asio puts in this signal's
    // slot, so the signal stays until the child's completion has run.
    asio::cancellation_signal signal;
    bool running = true;    // its frame exists: a cancel may reach it
    bool finished = false;  // its completion has run: the signal may go
  };

  void ended(Child& c) {
    c.finished = true;
    if (--live == 0)
      for (auto* joiner : joiners) joiner->cancel();
  }

  asio::any_io_executor ex;
  std::list<Child> children;  // stable: each child marks its own end
  std::size_t live = 0;       // children whose completion has not run
  bool cancelled = false;
  std::vector<asio::steady_timer*> joiners;  // each `join` under way, woken when `live` is 0
};

namespace {

Task<void> runChild(std::shared_ptr<TaskGroup::State> s, TaskGroup::State::Child* child, Task<void> task) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // Started after the group's cancel: cancelled from its first step, on the loop, where the
  // signal's emit reaches the coroutine at once.
  if (s->cancelled) child->signal.emit(asio::cancellation_type::terminal);
  // Marks the child as gone also when its frame is destroyed unresumed, with the loop.
  struct Running {
    TaskGroup::State::Child& child;
    ~Running() { child.running = false; }
  } running{*child};
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    log::line(std::string("task ended by an exception: ") + e.what());
  } catch (...) {
    log::line("task ended by an exception");
  }
}

}  // namespace

TaskGroup::TaskGroup(asio::any_io_executor ex) : state_(std::make_shared<State>(std::move(ex))) {}

TaskGroup::~TaskGroup() {
  // Only the group holds its state once every child has ended (frame and completion alike):
  // there is nothing to cancel then, and nothing of the children to look at, which matters to
  // an owner let go on another thread after the loop has finished with it.
  if (state_.use_count() > 1) cancel();
}

void TaskGroup::start(Task<void> task) {
  State& s = *state_;
  // Children whose completion ran earlier, on another stack, are over for good.
  s.children.remove_if([](const State::Child& c) { return c.finished; });
  State::Child& child = s.children.emplace_back();
  ++s.live;
  asio::co_spawn(s.ex, runChild(state_, &child, std::move(task)),
                 asio::bind_cancellation_slot(child.signal.slot(), [s = state_, &child](std::exception_ptr) {
                   s->ended(child);
                 }));
}

void TaskGroup::cancel() {
  State& s = *state_;
  s.cancelled = true;
  for (auto& child : s.children)
    if (child.running && !child.finished) child.signal.emit(asio::cancellation_type::terminal);
}

Task<void> TaskGroup::join() {
  const auto s = state_;
  while (s->live > 0) {
    asio::steady_timer woken(s->ex, asio::steady_timer::time_point::max());
    struct Listed {
      std::vector<asio::steady_timer*>& joiners;
      asio::steady_timer* timer;
      ~Listed() { std::erase(joiners, timer); }
    } listed{s->joiners, &woken};
    s->joiners.push_back(&woken);
    (void)co_await woken.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), kAsTuple));
  }
}

Task<void> TaskGroup::stop() {
  cancel();
  co_await join();
}

bool TaskGroup::idle() const { return state_->live == 0; }

const asio::any_io_executor& TaskGroup::executor() const { return state_->ex; }

}  // namespace tamiro
