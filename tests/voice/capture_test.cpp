// Capture through the real ffmpeg from the private sound server, and through stand-in
// recorders for the ways a recorder can end. Captures run on a loop of the test's own.
#include "voice/capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/steady_timer.hpp>

#include "support/loop.hpp"
#include "voice/vad.hpp"
#include "voice_helpers.hpp"

namespace tamiro::test {
namespace {

constexpr auto kSettle = 5s;        // more than any start of ffmpeg takes
constexpr auto kNoLimit = 3600s;    // a capture that only its consumer or a stop ends

const std::string kNotFound = R"(exec: "ffmpeg": executable file not found in $PATH)";

// Waits until it is stopped, and captures then.
Task<Status> captureOnceStopped(const FrameConsumer& consume) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                  boost::asio::steady_timer::time_point::max());
  (void)co_await never.async_wait(kAsTuple);
  co_return co_await capturePCM(kNoLimit, consume);
}

TEST(Capture, RecordAudioCapturesTheSourceForItsDuration) {
  PulseRig* rig = needRig();
  ASSERT_NE(rig, nullptr);
  LoopThread loop;
  Started<Recording> recording(loop.executor(), [] { return recordAudio(3000ms); });
  const bool recorder = waitForRecorder(*rig, kSettle).has_value();
  rig->play(silence(500ms) + tone(600ms));
  const Recording r = recording.result().get();
  ASSERT_TRUE(recorder);
  ASSERT_TRUE(r.status.ok()) << r.status.error().text;
  const std::string pcm = wavPCM(r.wav);
  // At most the duration's audio, in whole frames.
  EXPECT_EQ(pcm.size() % kFrameBytes, 0u);
  EXPECT_LE(pcm.size(), bytesFor(3000ms) + kFrameBytes);
  // The tone that was played is in it, as one run of voiced frames amid silence.
  const std::string pattern = framePattern(pcm);
  EXPECT_NE(pattern.find("sVVVVV"), std::string::npos) << pattern;
  EXPECT_EQ(pattern.find_first_of('V'), pattern.find("VVVVV")) << pattern;
  EXPECT_EQ(pattern.back(), 's') << pattern;
  EXPECT_TRUE(childrenNamed("ffmpeg").empty());
}

TEST(Capture, SecondCaptureFailsAtOnceWhileOneRuns) {
  PulseRig* rig = needRig();
  ASSERT_NE(rig, nullptr);
  LoopThread loop;
  std::promise<void> firstFrame;
  bool told = false;
  const FrameConsumer tell = [&](std::string_view) {
    if (!std::exchange(told, true)) firstFrame.set_value();
    return true;
  };
  Started<Status> first(loop.executor(), [&] { return capturePCM(kNoLimit, tell); });
  ASSERT_EQ(firstFrame.get_future().wait_for(kSettle), std::future_status::ready);

  // Neither form waits for the running capture (which runs until this test stops it).
  int frames = 0;
  const FrameConsumer count = [&](std::string_view) { return ++frames, true; };
  Started<Status> second(loop.executor(), [&] { return capturePCM(kNoLimit, count); });
  Started<Recording> recorded(loop.executor(), [] { return recordAudio(1s); });
  const bool secondReturned = second.result().wait_for(kSettle) == std::future_status::ready;
  const bool recordReturned = recorded.result().wait_for(kSettle) == std::future_status::ready;
  first.stop();
  ASSERT_TRUE(secondReturned && recordReturned);

  const Status st = second.result().get();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "запись уже идёт");
  EXPECT_EQ(frames, 0);
  const Recording r = recorded.result().get();
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error().text, "запись уже идёт");
  EXPECT_EQ(r.wav, wrapWAV(""));

  const Status firstStatus = first.result().get();
  EXPECT_TRUE(firstStatus.ok()) << firstStatus.error().text;
  EXPECT_TRUE(childrenNamed("ffmpeg").empty());
}

TEST(Capture, ConsumerStopEndsTheRecorderBeforeTheLockIsFree) {
  PulseRig* rig = needRig();
  ASSERT_NE(rig, nullptr);
  // Once the consumer has said stop, a watcher asks the loop again and again for the
  // microphone and, the first time it gets it, looks for recorders still alive or unreaped.
  LoopThread loop;
  std::atomic<bool> stopped{false};
  std::vector<pid_t> recordersAtUnlock;
  std::jthread watcher([&](std::stop_token stop) {
    while (!stopped.load() && !stop.stop_requested()) std::this_thread::sleep_for(1ms);
    while (!stop.stop_requested()) {
      const bool free = onLoop(loop.executor(), [&] {
        if (!MicrophoneClaim::take()) return false;
        recordersAtUnlock = childrenNamed("ffmpeg");
        return true;
      });
      if (free) return;
    }
  });
  int frames = 0;
  std::size_t size = 0;
  const FrameConsumer once = [&](std::string_view f) {
    ++frames;
    size = f.size();
    stopped.store(true);
    return false;
  };
  const Status st = runOn(loop.executor(), [&] { return capturePCM(kNoLimit, once); });
  watcher.join();
  ASSERT_TRUE(st.ok()) << st.error().text;
  EXPECT_EQ(frames, 1);
  EXPECT_EQ(size, kFrameBytes);
  EXPECT_TRUE(recordersAtUnlock.empty());
  EXPECT_TRUE(childrenNamed("ffmpeg").empty());
}

TEST(Capture, CancellingMidFrameDropsThePartialFrameWithoutError) {
  PulseRig* rig = needRig();
  ASSERT_NE(rig, nullptr);
  // The recorder writes about 4 KB at a time, so 50 ms after a frame has been delivered the
  // next one is partly read.
  LoopThread loop;
  std::promise<void> firstFrame;
  std::vector<std::size_t> sizes;
  const FrameConsumer keep = [&](std::string_view f) {
    sizes.push_back(f.size());
    if (sizes.size() == 1) firstFrame.set_value();
    return true;
  };
  Started<Status> capture(loop.executor(), [&] { return capturePCM(kNoLimit, keep); });
  ASSERT_EQ(firstFrame.get_future().wait_for(kSettle), std::future_status::ready);
  std::this_thread::sleep_for(50ms);
  capture.stop();
  const Status st = capture.result().get();
  ASSERT_TRUE(st.ok()) << st.error().text;
  ASSERT_FALSE(sizes.empty());
  for (std::size_t s : sizes) EXPECT_EQ(s, kFrameBytes);
  EXPECT_TRUE(childrenNamed("ffmpeg").empty());

  // A capture asked to stop before it starts gives no frame and no error, and starts no
  // recorder.
  int frames = 0;
  const FrameConsumer count = [&](std::string_view) { return ++frames, true; };
  Started<Status> late(loop.executor(), [&] { return captureOnceStopped(count); });
  late.stop();
  const Status again = late.result().get();
  EXPECT_TRUE(again.ok()) << again.error().text;
  EXPECT_EQ(frames, 0);
}

// Stand-in recorders: the arguments and streams it gets, and the two ways a stream can end.
TEST(Capture, RecorderEndingByItself) {
  struct Case {
    const char* name;
    std::string script;
    int frames;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"ends between frames", "head -c 6400 /dev/zero", 2, "EOF"},
      {"ends inside a frame", "head -c 3300 /dev/zero", 1, "unexpected EOF"},
      {"fails at once", "exit 1", 0, "EOF"},
  };
  LoopThread loop;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    tools.add("ffmpeg", std::string(kRecordInvocation) + "\n" + c.script);
    int frames = 0;
    const FrameConsumer count = [&](std::string_view f) {
      EXPECT_EQ(f.size(), kFrameBytes);
      return ++frames, true;
    };
    const Status st = runOn(loop.executor(), [&] { return capturePCM(kNoLimit, count); });
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text, c.error);
    EXPECT_EQ(frames, c.frames);
    EXPECT_EQ(tools.read("args"), lines({"-v", "error", "-f", "pulse", "-i", "default", "-ar", "16000", "-ac",
                                         "1", "-f", "s16le", "pipe:1"}));
    EXPECT_EQ(tools.read("stdin"), "/dev/null\n");
    EXPECT_EQ(tools.read("stdout").rfind("pipe:", 0), 0u);
    EXPECT_EQ(tools.read("stderr"), "/dev/null\n");
  }
}

TEST(Capture, MissingRecorder) {
  LoopThread loop;
  FakeTools tools;  // an empty PATH
  int frames = 0;
  const FrameConsumer count = [&](std::string_view) { return ++frames, true; };
  const Status st = runOn(loop.executor(), [&] { return capturePCM(kNoLimit, count); });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, kNotFound);
  EXPECT_EQ(frames, 0);

  const Recording r = runOn(loop.executor(), [] { return recordAudio(6s); });
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error().text, kNotFound);
  EXPECT_EQ(r.wav, wrapWAV(""));

  // A failed start leaves the microphone free.
  EXPECT_TRUE(onLoop(loop.executor(), [] { return MicrophoneClaim::take().has_value(); }));
}

}  // namespace
}  // namespace tamiro::test
