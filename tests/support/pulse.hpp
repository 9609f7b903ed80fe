// A private PulseAudio sound server for tests, so that the real ffmpeg and ffplay record and
// play known audio without touching any real device: a null sink (the default output), a pipe
// source (the default input) fed by this process, and a loopback from that source to the null
// sink that keeps the source drained while nobody records.
//
// The server runs in a temporary directory; `start` points this process's PULSE_SERVER, HOME
// and XDG_RUNTIME_DIR at it, so every child the code under test starts inherits them. A feeder
// thread writes 16 kHz mono 16-bit PCM into the source in real time: what a test queued with
// `play`, and silence whenever nothing is queued. Everything is stopped and removed on
// destruction. Calls are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "util/result.hpp"

namespace tamiro::test {

inline constexpr int kRigSampleRate = 16000;
inline constexpr std::size_t kRigBytesPerSecond = 32000;

// 16 kHz mono s16le PCM.
std::string silencePCM(std::chrono::milliseconds d);
std::string tonePCM(std::chrono::milliseconds d, double hz, int amplitude);

class PulseRig {
 public:
  // Starts the server, waits until it answers, and sets the environment. Fails with a text
  // that says what is missing (pulseaudio or pactl not installed, the server not coming up).
  static Result<std::unique_ptr<PulseRig>> start();
  // The rig shared by all tests of this process, started on first use; a failure to start is
  // returned to every caller. Stopped when the test program ends.
  static Result<PulseRig*> shared();
  ~PulseRig();
  PulseRig(const PulseRig&) = delete;
  PulseRig& operator=(const PulseRig&) = delete;

  // Queues `pcm` (whole samples) after what is queued; returns the stream position, in bytes
  // written to the source since start, at which it will begin.
  std::uint64_t play(const std::string& pcm);
  // Bytes written so far.
  std::uint64_t position();
  // Waits until the feeder has written up to `pos`; false after `timeout`.
  bool waitPosition(std::uint64_t pos, std::chrono::milliseconds timeout);
  // Drops whatever is still queued; silence follows at once.
  void clear();
  // Whether the process `pid` has a recording stream on the server. A recorder takes a while
  // to connect (over a second on a busy machine); what is played before is lost to it, what is
  // played after reaches it.
  bool isRecording(pid_t pid);

  const std::string& dir() const { return dir_; }
  // The null sink's monitor source: what was played.
  std::string sinkMonitor() const { return "rig_out.monitor"; }

 private:
  PulseRig() = default;
  void feed(std::stop_token stop);

  std::string dir_;
  pid_t daemon_ = -1;
  int fifo_ = -1;

  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::string queue_;
  std::size_t queueOff_ = 0;
  std::uint64_t written_ = 0;

  std::mutex pactlMu_;  // one listing at a time, into one file

  std::jthread feeder_;
};

}  // namespace tamiro::test
