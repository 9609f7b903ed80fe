// The listen command end to end: the chat word (or the spoken one) records six seconds from
// the private sound server through the real ffmpeg, the stand-in recognizer's text is shown to
// the player and queued, and the worker answers it.
#include "dialogue/listen.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "support/loop.hpp"
#include "voice/capture.hpp"
#include "voice_service.hpp"

namespace tamiro::test {
namespace {

constexpr const char* kListening = "Тамиро: слушаю 6 секунд.";
constexpr auto kListenWait = 15s;  // six seconds of recording, recognition and the chat lines

TEST(Listen, ChatWordRecordsShowsAndQueuesWhatWasSaid) {
  PulseRig* rig = needRig();
  ASSERT_NE(rig, nullptr);
  VoiceService s("off");  // the command records whatever the microphone mode
  s.speech.setTranscript("открой дверь");

  s.game().chat("микрофон");
  ASSERT_TRUE(s.game().waitForTell(kListening));
  EXPECT_TRUE(busyNow(s.app()));  // the audio loop keeps off while the command records
  ASSERT_TRUE(waitForRecorder(*rig, 5s));
  rig->play(silence(500ms) + tone(1000ms));
  ASSERT_TRUE(s.game().waitForTell("Ты: открой дверь", kListenWait));
  ASSERT_TRUE(s.game().waitForTell(kAnswerTold, kListenWait));
  EXPECT_EQ(s.questions(), std::vector<std::string>{"открой дверь"});
  EXPECT_TRUE(eventually([&] { return !busyNow(s.app()); }, 5s));

  // What the recognizer got: six seconds, less what passed before the recorder had connected
  // (on a busy machine more than a second), with the tone in it.
  ASSERT_EQ(s.recognitions().size(), 1u);
  const std::string pcm = wavPCM(uploadedWAV(s.recognitions()[0]));
  EXPECT_EQ(pcm.size() % kFrameBytes, 0u);
  EXPECT_LE(pcm.size(), 6 * kBytesPerSecond + kFrameBytes);
  EXPECT_GE(pcm.size(), 4 * kBytesPerSecond);
  const std::string pattern = framePattern(pcm);
  EXPECT_NE(pattern.find("sVVVVVVVVV"), std::string::npos) << pattern;
  EXPECT_EQ(pattern.back(), 's') << pattern;
}

TEST(Listen, SpokenListenWordStartsTheCommand) {
  PulseRig* rig = needRig();
  ASSERT_NE(rig, nullptr);
  VoiceService s("wake_word");
  s.speech.setTranscript("Тамиро, слушай");
  s.startTasks();
  ASSERT_TRUE(waitForRecorder(*rig, 10s));
  rig->play(silence(500ms) + tone(500ms) + silence(1000ms));

  ASSERT_TRUE(s.game().waitForTell(kListening, kListenWait));
  s.speech.setTranscript("открой дверь");
  ASSERT_TRUE(s.game().waitForTell("Ты: открой дверь", kListenWait));
  ASSERT_TRUE(s.game().waitForTell(kAnswerTold, kListenWait));
  // "слушай" ran the command and was not asked; the loop left the microphone to it.
  EXPECT_EQ(s.questions(), std::vector<std::string>{"открой дверь"});
  EXPECT_FALSE(s.logged("microphone: "));
}

TEST(Listen, MicrophoneTakenByAnotherCapture) {
  PulseRig* rig = needRig();
  ASSERT_NE(rig, nullptr);
  VoiceService s("off");
  LoopThread loop;
  std::promise<void> firstFrame;
  bool told = false;
  const FrameConsumer tell = [&](std::string_view) {
    if (!std::exchange(told, true)) firstFrame.set_value();
    return true;
  };
  Started<Status> other(loop.executor(), [&] { return capturePCM(3600s, tell); });
  ASSERT_EQ(firstFrame.get_future().wait_for(5s), std::future_status::ready);

  s.game().chat("слушай");
  EXPECT_TRUE(s.game().waitForTell(kListening));
  EXPECT_TRUE(s.game().waitForTell("Микрофон: запись уже идёт"));
  other.stop();
  EXPECT_TRUE(other.result().get().ok());
  EXPECT_TRUE(eventually([&] { return !busyNow(s.app()); }, 5s));
  EXPECT_TRUE(s.recognitions().empty());
  EXPECT_TRUE(s.questions().empty());
}

TEST(Listen, RecognitionOutcomes) {
  PulseRig* rig = needRig();
  ASSERT_NE(rig, nullptr);
  VoiceService s("off");
  const std::string failure = "API 127.0.0.1:" + std::to_string(s.speech.recognition().port()) + ": HTTP 503";

  // A failing recognizer: the player sees its error as it is, without a prefix.
  s.speech.setRecognitionReply(StubResponse::text(503, "down"));
  s.game().chat("микрофон");
  ASSERT_TRUE(s.game().waitForTell(failure, kListenWait));
  EXPECT_TRUE(eventually([&] { return !busyNow(s.app()); }, 5s));

  // An empty transcript: nothing told, nothing queued.
  s.speech.setTranscript(" \n ");
  const std::size_t tellsBefore = s.game().tells().size();
  s.game().chat("микрофон");
  ASSERT_TRUE(s.game().waitForTell(kListening));
  ASSERT_TRUE(s.waitRecognitions(2, kListenWait));
  EXPECT_TRUE(eventually([&] { return !busyNow(s.app()); }, 5s));
  std::this_thread::sleep_for(500ms);  // room for a wrong chat line to arrive
  EXPECT_EQ(s.game().tells().size(), tellsBefore + 1);  // "слушаю" only
  EXPECT_TRUE(s.questions().empty());
}

}  // namespace
}  // namespace tamiro::test
