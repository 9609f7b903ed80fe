// What the speech benchmarks hear and see: the private sound server's null sink, listened to
// through ffmpeg, with the time of every 10 ms of sound, and the companion's chat lines as the
// game gets them, with their times.
//
// Header-only. The monitor reads on a thread of its own; every call is thread-safe and every
// wait has a time limit.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "process.hpp"
#include "support/pulse.hpp"
#include "voice/child_process.hpp"
#include "voice/vad.hpp"

namespace bench {

namespace t = tamiro::test;
using Ms = std::chrono::duration<double, std::milli>;

inline constexpr std::size_t kBlockBytes = 320;  // 10 ms of the monitor's 16 kHz mono samples
inline constexpr double kVoiced = 500;           // the program's own voice threshold
inline constexpr auto kQuietAfter = 1500ms;      // silence that ends an answer's speech
inline constexpr auto kHearingLimit = 60s;

// Listens to the null sink through ffmpeg and keeps, for every 10 ms block, whether it was
// voiced. The time of a block is its place in the stream after the stream's start, which is
// taken from the block that arrived with the least delay: the stream is clocked by the sound
// server, so only that block's buffering is left in the figures.
class Monitor {
 public:
  explicit Monitor(t::PulseRig& rig) {
    auto started = tamiro::ChildProcess::start(
        io_.get_executor(), "ffmpeg",
        {"-v", "error", "-f", "pulse", "-fragment_size", "640", "-i", rig.sinkMonitor(), "-ar", "16000", "-ac", "1",
         "-f", "s16le", "-flush_packets", "1", "pipe:1"},
        tamiro::ChildStreams{.readStdout = true});
    if (!started) {
      std::fprintf(stderr, "bench: cannot start the monitor: %s\n", started.error().text.c_str());
      return;
    }
    child_.emplace(std::move(*started));
    reader_ = std::jthread([this, fd = child_->output().native_handle()] {
      std::string pending;
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        const auto now = Clock::now();
        pending.append(buf, static_cast<std::size_t>(n));
        std::lock_guard lock(mu_);
        while (pending.size() >= kBlockBytes) {
          voiced_.push_back(tamiro::level(std::string_view(pending).substr(0, kBlockBytes)) >= kVoiced);
          pending.erase(0, kBlockBytes);
        }
        const auto start = now - std::chrono::microseconds(voiced_.size() * 10'000);
        if (!origin_ || start < *origin_) origin_ = start;
        cv_.notify_all();
      }
    });
  }
  ~Monitor() {
    if (child_) (void)child_->kill();
  }
  bool ok() const { return child_.has_value(); }

  bool waitHearing(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return voiced_.size() > 10; });
  }

  struct Speech {
    std::optional<Clock::time_point> first, last;
    Ms longestGap{0};
  };
  // Whether sound has been heard from `since` on for at least `d`, waiting for it.
  bool heardFor(Clock::time_point since, std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kHearingLimit, [&] {
      const Speech s = read(since);
      return s.first && s.last && *s.last - *s.first >= d;
    });
  }

  // The sound heard from `since` on, once it has been quiet for kQuietAfter after some sound, or
  // after kHearingLimit.
  Speech speechSince(Clock::time_point since) {
    std::unique_lock lock(mu_);
    Speech s;
    cv_.wait_for(lock, kHearingLimit, [&] {
      s = read(since);
      return s.last && timeOf(voiced_.size()) - *s.last >= kQuietAfter;
    });
    return s;
  }

 private:
  Clock::time_point timeOf(std::size_t block) const { return *origin_ + std::chrono::microseconds(block * 10'000); }

  Speech read(Clock::time_point since) const {
    Speech s;
    if (!origin_) return s;
    std::optional<std::size_t> lastVoiced;
    for (std::size_t i = 0; i < voiced_.size(); ++i) {
      if (timeOf(i) < since || !voiced_[i]) continue;
      if (!s.first) s.first = timeOf(i);
      if (lastVoiced && i - *lastVoiced > 1) s.longestGap = std::max(s.longestGap, Ms((i - *lastVoiced - 1) * 10.0));
      lastVoiced = i;
      s.last = timeOf(i + 1);
    }
    return s;
  }

  boost::asio::io_context io_;  // the pipe wants one; it never runs: the reader thread blocks
  std::optional<tamiro::ChildProcess> child_;
  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::vector<bool> voiced_;
  std::optional<Clock::time_point> origin_;
  std::jthread reader_;
};

// The companion's chat lines as the game gets them, with their times.
class Told {
 public:
  void add(const std::string& text) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(Clock::now(), text);
    cv_.notify_all();
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return lines_.size();
  }
  // The time of line n (0 based), waiting for it.
  std::optional<Clock::time_point> at(std::size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kHearingLimit, [&] { return lines_.size() > n; })) return std::nullopt;
    return lines_[n].first;
  }
  std::string text(std::size_t n) {
    std::lock_guard lock(mu_);
    return n < lines_.size() ? lines_[n].second : std::string();
  }

 private:
  std::mutex mu_;  // guards lines_
  std::condition_variable cv_;
  std::vector<std::pair<Clock::time_point, std::string>> lines_;
};

}  // namespace bench
