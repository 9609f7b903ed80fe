#include "voice/capture.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "util/deadline.hpp"
#include "util/fs.hpp"
#include "voice/child_process.hpp"
#include "voice/vad.hpp"
#include "voice/wav.hpp"

namespace tamiro {

std::mutex recordMu;

namespace {

const std::vector<std::string> kRecorderArgs = {"-v", "error", "-f", "pulse", "-i", "default",
                                                "-ar", "16000", "-ac", "1", "-f", "s16le", "pipe:1"};

constexpr const char* kEndOfStream = "EOF";
constexpr const char* kEndInsideFrame = "unexpected EOF";
// The pipe's name in read errors, as the read end of a child's standard output.
constexpr const char* kPipeName = "|0";

// An eventfd that a stop callback (on any thread) writes to wake the capture's poll.
class Wakeup {
 public:
  Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Wakeup() {
    if (fd_ >= 0) ::close(fd_);
  }
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  int fd() const { return fd_; }
  void signal() const noexcept {
    const std::uint64_t one = 1;
    if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
  }

 private:
  int fd_;
};

}  // namespace

Status capturePCM(std::stop_token stop, std::optional<CaptureClock::time_point> deadline,
                  const FrameConsumer& consume) {
  // Declared first, released last: the recorder below is killed and reaped before this.
  std::unique_lock lock(recordMu, std::try_to_lock);
  if (!lock.owns_lock()) return Error(kRecordingBusy);

  const Wakeup wake;
  if (wake.fd() < 0) return Error(std::strerror(errno));
  const std::stop_callback onStop(stop, [&wake] { wake.signal(); });
  const auto ended = [&] {
    return stop.stop_requested() || (deadline && CaptureClock::now() >= *deadline);
  };

  auto started = ChildProcess::start(kRecorderProgram, kRecorderArgs, ChildStreams{.readStdout = true});
  if (!started) return started.error();
  ChildProcess& recorder = *started;  // killed and reaped when `started` goes, on every way out

  std::string frame(kFrameBytes, '\0');
  std::size_t have = 0;
  for (;;) {
    if (ended()) return {};
    pollfd fds[2] = {{recorder.stdoutFd(), POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    const int r = ::poll(fds, 2, pollTimeout(deadline));
    if (r < 0 && errno != EINTR) return Error(std::strerror(errno));
    if (ended()) return {};
    if (r <= 0 || fds[0].revents == 0) continue;

    const ssize_t n = ::read(recorder.stdoutFd(), frame.data() + have, kFrameBytes - have);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fs::errnoError("read", kPipeName);
    }
    if (n == 0) return Error(have == 0 ? kEndOfStream : kEndInsideFrame);
    have += static_cast<std::size_t>(n);
    if (have < kFrameBytes) continue;
    have = 0;
    if (!consume(std::string_view(frame))) return {};
  }
}

Recording recordAudio(std::chrono::milliseconds duration) {
  std::string pcm;
  pcm.reserve(static_cast<std::size_t>(duration.count()) * kBytesPerSecond / 1000 + kFrameBytes);
  Status st = capturePCM(std::stop_token{}, CaptureClock::now() + duration, [&pcm](std::string_view f) {
    pcm.append(f);
    return true;
  });
  return Recording{wrapWAV(pcm), std::move(st)};
}

}  // namespace tamiro
