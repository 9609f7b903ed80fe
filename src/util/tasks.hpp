// Threads for the program's blocking tasks (session start-up, the worker, short tell tasks,
// the audio loop). Finished threads are joined when the next one starts; the destructor joins
// the rest, so every task must end by itself once its stop token or its session has ended.
// Nothing joins a thread from that thread: a task never owns the group that runs it.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tamiro {

class Tasks {
 public:
  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks() { stopAndJoin(); }

  // Runs `fn` on a new thread. The token ends when the group is stopped.
  void spawn(std::function<void(std::stop_token)> fn);

  // Asks every task to stop and waits for all of them.
  void stopAndJoin();

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;  // guards tasks_ and stopping_
  std::list<Task> tasks_;
  std::stop_source stop_;
};

}  // namespace tamiro
