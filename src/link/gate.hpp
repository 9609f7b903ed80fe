// A one-shot signal: open when made, fired exactly once; firing runs every registered
// continuation (and any registered later runs at once). The encryption set-up fires it; the
// reader registers the continuation that resumes reading. Safe from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

namespace tamiro {

class Gate {
 public:
  void fire() {
    std::vector<std::function<void()>> waiting;
    {
      std::lock_guard lock(mu_);
      if (fired_) return;
      fired_ = true;
      waiting.swap(waiting_);
    }
    for (auto& f : waiting) f();
  }

  void onFire(std::function<void()> f) {
    {
      std::lock_guard lock(mu_);
      if (!fired_) {
        waiting_.push_back(std::move(f));
        return;
      }
    }
    f();
  }

 private:
  std::mutex mu_;  // guards fired_ and waiting_
  bool fired_ = false;
  std::vector<std::function<void()>> waiting_;
};

}  // namespace tamiro
