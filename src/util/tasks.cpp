#include "util/tasks.hpp"

namespace tamiro {

void Tasks::spawn(std::function<void(std::stop_token)> fn) {
  std::list<Task> finished;
  std::lock_guard lock(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->done->load()) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::jthread([fn = std::move(fn), done, token = stop_.get_token()] {
                          fn(token);
                          done->store(true);
                        }),
                        done});
  // `finished` joins its threads here; they have already returned, so this does not wait.
}

void Tasks::stopAndJoin() {
  stop_.request_stop();
  // A task may start another while it ends (start-up starts the worker): repeat until none.
  for (;;) {
    std::list<Task> all;
    {
      std::lock_guard lock(mu_);
      all.swap(tasks_);
    }
    if (all.empty()) return;
    all.clear();  // joins
  }
}

}  // namespace tamiro
