// A session's questions waiting for its worker: first in, first out, room for 4. Producers
// (the reader task, the audio loop) never wait; the one consumer waits with the session's stop
// token.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace tamiro {

class QuestionQueue {
 public:
  static constexpr std::size_t kCapacity = 4;

  // False when the queue is full; the question is then not taken.
  bool tryPush(std::string question) {
    {
      std::lock_guard lock(mu_);
      if (items_.size() >= kCapacity) return false;
      items_.push_back(std::move(question));
    }
    cv_.notify_one();
    return true;
  }

  // The next question, or none once `stop` has ended.
  std::optional<std::string> pop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return !items_.empty(); })) return std::nullopt;
    std::string q = std::move(items_.front());
    items_.pop_front();
    return q;
  }

 private:
  std::mutex mu_;  // guards items_
  std::condition_variable_any cv_;
  std::deque<std::string> items_;
};

}  // namespace tamiro
