// Capture through the real ffmpeg from the private sound server, and through stand-in
// recorders for the ways a recorder can end.
#include "voice/capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "voice/vad.hpp"
#include "voice_helpers.hpp"

namespace tamiro::test {
namespace {

constexpr auto kSettle = 5s;  // more than any start of ffmpeg takes

const std::string kNotFound = R"(exec: "ffmpeg": executable file not found in $PATH)";

TEST(Capture, RecordAudioCapturesTheSourceForItsDuration) {
  PulseRig* rig = needRig();
  ASSERT_NE(rig, nullptr);
  auto recording = std::async(std::launch::async, [] { return recordAudio(3000ms); });
  const bool recorder = waitForRecorder(*rig, kSettle).has_value();
  rig->play(silence(500ms) + tone(600ms));
  const Recording r = recording.get();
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
  std::stop_source stopFirst;
  std::promise<void> firstFrame;
  std::atomic<bool> told{false};
  auto first = std::async(std::launch::async, [&] {
    return capturePCM(stopFirst.get_token(), std::nullopt, [&](std::string_view) {
      if (!told.exchange(true)) firstFrame.set_value();
      return true;
    });
  });
  ASSERT_EQ(firstFrame.get_future().wait_for(kSettle), std::future_status::ready);

  // Neither form waits for the running capture (which runs until this test stops it).
  int frames = 0;
  auto second = std::async(std::launch::async, [&] {
    return capturePCM({}, std::nullopt, [&](std::string_view) { return ++frames, true; });
  });
  auto recorded = std::async(std::launch::async, [] { return recordAudio(1s); });
  const bool secondReturned = second.wait_for(kSettle) == std::future_status::ready;
  const bool recordReturned = recorded.wait_for(kSettle) == std::future_status::ready;
  stopFirst.request_stop();
  ASSERT_TRUE(secondReturned && recordReturned);

  const Status st = second.get();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "запись уже идёт");
  EXPECT_EQ(frames, 0);
  const Recording r = recorded.get();
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error().text, "запись уже идёт");
  EXPECT_EQ(r.wav, wrapWAV(""));

  const Status firstStatus = first.get();
  EXPECT_TRUE(firstStatus.ok()) << firstStatus.error().text;
}

TEST(Capture, ConsumerStopEndsTheRecorderBeforeTheLockIsFree) {
  PulseRig* rig = needRig();
  ASSERT_NE(rig, nullptr);
  // Once the consumer has said stop, a watcher takes the lock the moment it is free and looks
  // for recorders still alive or unreaped at that moment.
  std::atomic<bool> stopped{false};
  std::vector<pid_t> recordersAtUnlock;
  std::jthread watcher([&](std::stop_token stop) {
    while (!stopped.load() && !stop.stop_requested()) std::this_thread::sleep_for(1ms);
    while (!stop.stop_requested()) {
      if (recordMu.try_lock()) {
        recordersAtUnlock = childrenNamed("ffmpeg");
        recordMu.unlock();
        return;
      }
    }
  });
  int frames = 0;
  std::size_t size = 0;
  const Status st = capturePCM({}, std::nullopt, [&](std::string_view f) {
    ++frames;
    size = f.size();
    stopped.store(true);
    return false;
  });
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
  std::stop_source cancel;
  std::jthread canceller;
  std::vector<std::size_t> sizes;
  const Status st = capturePCM(cancel.get_token(), std::nullopt, [&](std::string_view f) {
    sizes.push_back(f.size());
    if (sizes.size() == 1) {
      canceller = std::jthread([&cancel] {
        std::this_thread::sleep_for(50ms);
        cancel.request_stop();
      });
    }
    return true;
  });
  ASSERT_TRUE(st.ok()) << st.error().text;
  ASSERT_FALSE(sizes.empty());
  for (std::size_t s : sizes) EXPECT_EQ(s, kFrameBytes);
  EXPECT_TRUE(childrenNamed("ffmpeg").empty());

  // A token that has already ended gives no frame and no error.
  int frames = 0;
  const Status again = capturePCM(cancel.get_token(), std::nullopt, [&](std::string_view) { return ++frames, true; });
  EXPECT_TRUE(again.ok());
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    tools.add("ffmpeg", std::string(kRecordInvocation) + "\n" + c.script);
    int frames = 0;
    const Status st = capturePCM({}, std::nullopt, [&](std::string_view f) {
      EXPECT_EQ(f.size(), kFrameBytes);
      return ++frames, true;
    });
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
  FakeTools tools;  // an empty PATH
  int frames = 0;
  const Status st = capturePCM({}, std::nullopt, [&](std::string_view) { return ++frames, true; });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, kNotFound);
  EXPECT_EQ(frames, 0);

  const Recording r = recordAudio(6s);
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error().text, kNotFound);
  EXPECT_EQ(r.wav, wrapWAV(""));

  // A failed start leaves the microphone free.
  ASSERT_TRUE(recordMu.try_lock());
  recordMu.unlock();
}

}  // namespace
}  // namespace tamiro::test
