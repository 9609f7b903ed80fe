#include "voice/capture.hpp"

#include <boost/asio/read.hpp>

#include <vector>

#include "util/time_limit.hpp"
#include "voice/child_process.hpp"
#include "voice/vad.hpp"
#include "voice/wav.hpp"

namespace tamiro {

namespace {

bool microphoneTaken = false;

namespace asio = boost::asio;

const std::vector<std::string> kRecorderArgs = {"-v", "error", "-f", "pulse", "-i", "default",
                                                "-ar", "16000", "-ac", "1", "-f", "s16le", "pipe:1"};

constexpr const char* kEndOfStream = "EOF";
constexpr const char* kEndInsideFrame = "unexpected EOF";
// How read errors name the pipe: the read end of a child's standard output.
constexpr const char* kReadErrorPrefix = "read |0: ";

// Hands on the recorder's output frame by frame until the consumer says stop, the stream ends
// or fails, or this coroutine is cancelled.
Task<Status> readFrames(asio::readable_pipe& recorder, const FrameConsumer& consume) {
  std::string frame(kFrameBytes, '\0');
  for (;;) {
    if (co_await cancelled()) break;
    const auto [ec, n] = co_await asio::async_read(recorder, asio::buffer(frame), kAsTuple);
    if (ec == asio::error::operation_aborted) break;
    if (ec == asio::error::eof) co_return Error(n == 0 ? kEndOfStream : kEndInsideFrame);
    if (ec) co_return Error(kReadErrorPrefix + ec.message());
    if (!consume(frame)) break;
  }
  co_return Status{};
}

}  // namespace

std::optional<MicrophoneClaim> MicrophoneClaim::take() {
  if (microphoneTaken) return std::nullopt;
  microphoneTaken = true;
  return MicrophoneClaim();
}

MicrophoneClaim::~MicrophoneClaim() {
  if (held_) microphoneTaken = false;
}

Task<Status> capturePCM(std::chrono::milliseconds limit, const FrameConsumer& consume) {
  // Declared first, released last: the recorder below is killed and reaped before this.
  const std::optional<MicrophoneClaim> microphone = MicrophoneClaim::take();
  if (!microphone) co_return Error(kRecordingBusy);
  if (co_await cancelled()) co_return Status{};

  const auto ex = co_await asio::this_coro::executor;
  auto started = ChildProcess::start(ex, kRecorderProgram, kRecorderArgs, ChildStreams{.readStdout = true});
  if (!started) co_return started.error();
  ChildProcess& recorder = *started;  // killed and reaped when `started` goes, on every way out

  auto frames = co_await withinLimit(readFrames(recorder.output(), consume), limit);
  if (frames) co_return std::move(*frames);
  co_return Status{};  // the window is over
}

Task<Recording> recordAudio(std::chrono::milliseconds duration) {
  std::string pcm;
  pcm.reserve(static_cast<std::size_t>(duration.count()) * kBytesPerSecond / 1000 + kFrameBytes);
  const FrameConsumer keep = [&pcm](std::string_view f) {
    pcm.append(f);
    return true;
  };
  Status st = co_await capturePCM(duration, keep);
  co_return Recording{wrapWAV(pcm), std::move(st)};
}

}  // namespace tamiro
