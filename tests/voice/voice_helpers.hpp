// Helpers shared by the voice tests: the private sound server, known sounds and how to read
// them back, the program's child processes as /proc shows them, and stand-in tools on a
// private PATH.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/http_stub.hpp"
#include "support/pulse.hpp"
#include "support/service.hpp"
#include "support/speech_stub.hpp"
#include "support/wait.hpp"
#include "util/fs.hpp"
#include "voice/child_process.hpp"
#include "voice/vad.hpp"
#include "voice/wav.hpp"

namespace tamiro::test {

using namespace std::chrono_literals;

// The VAD threshold of every test configuration, and sounds well above and below it.
inline constexpr double kThreshold = 500;
inline constexpr int kLoud = 16000;  // a sine of this amplitude has an RMS level of about 11300
inline constexpr double kToneHz = 440;

inline std::string tone(std::chrono::milliseconds d) { return tonePCM(d, kToneHz, kLoud); }
inline std::string silence(std::chrono::milliseconds d) { return silencePCM(d); }

// A click: a 2 kHz burst of 40 samples whose energy is 1.5 times what one frame needs to be
// voiced. Inside one frame it makes that frame voiced; split over two, at most the larger part
// is, so it can never give two voiced frames.
inline std::string click() {
  constexpr int kSamples = 40;
  constexpr double kHz = 2000;
  const double energy = 1.5 * static_cast<double>(kFrameBytes / 2) * kThreshold * kThreshold;
  const double amplitude = std::sqrt(2 * energy / kSamples);
  return tonePCM(std::chrono::milliseconds(kSamples * 1000 / kRigSampleRate), kHz,
                 static_cast<int>(std::lround(amplitude)));
}

// The rig of this test process; a failure to start it fails the test.
inline PulseRig* needRig() {
  auto rig = PulseRig::shared();
  if (!rig) {
    ADD_FAILURE() << "the private PulseAudio server is needed: " << rig.error().text;
    return nullptr;
  }
  (*rig)->clear();
  return *rig;
}

inline std::uint64_t bytesFor(std::chrono::milliseconds d) {
  return static_cast<std::uint64_t>(d.count()) * kRigBytesPerSecond / 1000;
}

// The PCM of a WAV the program framed, after checking the header's lengths.
inline std::string wavPCM(std::string_view wav) {
  EXPECT_GE(wav.size(), kWAVHeaderBytes);
  if (wav.size() < kWAVHeaderBytes || wav.substr(0, 4) != "RIFF") return {};
  const auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at + 3])) << 24;
  };
  EXPECT_EQ(u32(40), wav.size() - kWAVHeaderBytes);
  EXPECT_EQ(u32(4), wav.size() - 8);
  return std::string(wav.substr(kWAVHeaderBytes));
}

// The WAV file of a recognition request.
inline std::string uploadedWAV(const StubRequest& r) {
  auto form = parseForm(r.header("Content-Type").value_or(""), r.body);
  if (!form) {
    ADD_FAILURE() << form.error().text;
    return {};
  }
  for (const auto& p : form->parts)
    if (p.name == "file") return p.body;
  ADD_FAILURE() << "no file part";
  return {};
}

// Frame by frame: V for a voiced frame, s for a silent one (by the program's own rule).
inline std::string framePattern(std::string_view pcm) {
  std::string out;
  for (std::size_t at = 0; at + kFrameBytes <= pcm.size(); at += kFrameBytes)
    out += level(pcm.substr(at, kFrameBytes)) >= kThreshold ? 'V' : 's';
  return out;
}

inline bool allZero(std::string_view pcm) { return pcm.find_first_not_of('\0') == std::string_view::npos; }

// Children of this process whose command name is `name`, zombies included.
inline std::vector<pid_t> childrenNamed(const std::string& name) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  const pid_t self = ::getpid();
  while (const dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (*n < '0' || *n > '9') continue;
    // A process may end while it is looked at: its file then fails to open or to read.
    const auto read = fs::readFile(std::string("/proc/") + n + "/stat");
    if (!read) continue;
    const std::string& stat = *read;
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid == self && stat.substr(open + 1, close - open - 1) == name) out.push_back(std::atoi(n));
  }
  ::closedir(d);
  return out;
}


// Waits until a recorder other than `previous` runs and records from `rig` (it has connected:
// sound played from then on reaches the program), and returns it; none after `timeout`.
inline std::optional<pid_t> waitForRecorder(PulseRig& rig, std::chrono::milliseconds timeout,
                                            std::optional<pid_t> previous = {}) {
  std::optional<pid_t> found;
  (void)eventually(
      [&] {
        for (pid_t p : childrenNamed("ffmpeg"))
          if (p != previous && rig.isRecording(p)) found = p;
        return found.has_value();
      },
      timeout);
  return found;
}

// Whether a recorder ran at any moment until `done` says so (looked at every 10 ms, which is
// far shorter than any recorder's life: one lives at least until it delivers a frame).
inline bool recorderSeenUntil(const std::function<bool()>& done) {
  bool seen = false;
  while (!done()) {
    seen = seen || !childrenNamed("ffmpeg").empty();
    std::this_thread::sleep_for(10ms);
  }
  return seen;
}

// Listens to the private server's default output (its null sink) through a real ffmpeg, and
// keeps everything heard, as 16 kHz mono PCM.
class SinkMonitor {
 public:
  explicit SinkMonitor(PulseRig& rig) {
    auto started = ChildProcess::start(pipes_.get_executor(), "ffmpeg",
                                       {"-v", "error", "-f", "pulse", "-i", rig.sinkMonitor(), "-ar", "16000", "-ac", "1",
                                        "-f", "s16le", "pipe:1"},
                                       ChildStreams{.readStdout = true});
    if (!started) {
      ADD_FAILURE() << "cannot start the monitor: " << started.error().text;
      return;
    }
    monitor_.emplace(std::move(*started));
    reader_ = std::jthread([this, fd = monitor_->output().native_handle()] {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mu_);
        heard_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  ~SinkMonitor() { stop(); }
  SinkMonitor(const SinkMonitor&) = delete;
  SinkMonitor& operator=(const SinkMonitor&) = delete;

  // Whether the monitor hears anything at all yet (it has connected).
  bool waitListening(std::chrono::milliseconds timeout) {
    return eventually([&] { return size() > 0; }, timeout);
  }
  std::size_t size() {
    std::lock_guard lock(mu_);
    return heard_.size();
  }
  // Everything heard so far.
  std::string heard() {
    std::lock_guard lock(mu_);
    return heard_;
  }
  // Stops listening and returns everything heard.
  std::string stop() {
    if (monitor_) (void)monitor_->kill();
    if (reader_.joinable()) reader_.join();
    std::lock_guard lock(mu_);
    return heard_;
  }

 private:
  // The monitor's output is read by blocking calls on a thread of this object's own; the pipe
  // wants a context all the same, which never runs.
  boost::asio::io_context pipes_;
  std::optional<ChildProcess> monitor_;
  std::mutex mu_;
  std::string heard_;
  std::jthread reader_;
};

// Stand-in tools: shell scripts in a directory of their own that becomes the whole PATH while
// the object lives. Only for tests that run no other thread of the program meanwhile.
class FakeTools {
 public:
  FakeTools() {
    const char* path = std::getenv("PATH");
    saved_ = path != nullptr ? std::optional<std::string>(path) : std::nullopt;
    ::setenv("PATH", dir_.path().c_str(), 1);
  }
  ~FakeTools() {
    if (saved_) ::setenv("PATH", saved_->c_str(), 1);
    else ::unsetenv("PATH");
  }
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  // Installs `name` running `body` under /bin/sh with the system's PATH; $OUT is this
  // directory, for the script to leave what it saw.
  void add(const std::string& name, const std::string& body) {
    const std::string file = dir_.file(name);
    std::ofstream(file) << "#!/bin/sh\nPATH=/usr/bin:/bin\nOUT='" << dir_.path() << "'\n" << body << "\n";
    ::chmod(file.c_str(), 0755);
  }
  std::string read(const std::string& name) const {
    std::ifstream in(dir_.file(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool exists(const std::string& name) const { return ::access(dir_.file(name).c_str(), F_OK) == 0; }

 private:
  TempDir dir_;
  std::optional<std::string> saved_;
};

// What a stand-in tool writes to show its arguments, one a line, then where its standard
// streams lead.
inline constexpr const char* kRecordInvocation =
    "for a in \"$@\"; do echo \"$a\"; done > \"$OUT/args\"\n"
    "i=$(readlink /proc/$$/fd/0); o=$(readlink /proc/$$/fd/1); e=$(readlink /proc/$$/fd/2)\n"
    "echo \"$i\" > \"$OUT/stdin\"; echo \"$o\" > \"$OUT/stdout\"; echo \"$e\" > \"$OUT/stderr\"";

inline std::string lines(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

}  // namespace tamiro::test
