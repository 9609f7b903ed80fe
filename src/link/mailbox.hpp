// A single-slot mailbox of raw JSON text: the reader task fills it without ever waiting (a
// second value while one is held is dropped); one waiter takes it, bounded by a stop token
// and a deadline. Safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace tamiro {

class Mailbox {
 public:
  enum class Outcome { value, stopped, timeout };

  // Never blocks. False when the slot was full and `text` was dropped.
  bool tryPut(std::string text) {
    {
      std::lock_guard lock(mu_);
      if (value_) return false;
      value_ = std::move(text);
    }
    cv_.notify_one();
    return true;
  }

  // Waits for a value until `stop` ends or `deadline` passes; a value wins a tie.
  Outcome take(std::stop_token stop, std::chrono::steady_clock::time_point deadline,
               std::string& out) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, stop, deadline, [&] { return value_.has_value(); });
    if (value_) {
      out = std::move(*value_);
      value_.reset();
      return Outcome::value;
    }
    return stop.stop_requested() ? Outcome::stopped : Outcome::timeout;
  }

 private:
  std::mutex mu_;  // guards value_
  std::condition_variable_any cv_;
  std::optional<std::string> value_;
};

}  // namespace tamiro
