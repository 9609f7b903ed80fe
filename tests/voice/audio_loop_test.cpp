// The audio loop end to end: known sound played into the private sound server, the real
// ffmpeg recording it, the service in-process with a stand-in game, and stand-in recognition
// and chat services. What reaches the recognizer shows how utterances are cut; what reaches
// the chat service shows which questions were queued.
#include "voice/audio_loop.hpp"

#include <gtest/gtest.h>

#include <future>

#include "voice/capture.hpp"
#include "voice_service.hpp"

namespace tamiro::test {
namespace {

constexpr auto kUtteranceWait = 10s;  // sound played, recorded, cut and sent
constexpr auto kQuiet = 1500ms;       // long enough for anything wrongly sent to arrive

// The utterance begins with exactly three frames of the silence before the tone and ends with
// exactly eight silent frames; a click before it is never sent on its own.
TEST(AudioLoop, UtteranceKeepsPreRollAndClosingSilenceAndAClickIsNotSent) {
  PulseRig* rig = needRig();
  ASSERT_NE(rig, nullptr);
  VoiceService s("wake_word");
  s.speech.setTranscript("просто шум");
  startBackgroundTasks(s.app());

  rig->play(silence(1000ms) + click() + silence(2500ms) + tone(500ms));
  const std::uint64_t end = rig->play(silence(1500ms));
  ASSERT_TRUE(s.waitRecognitions(1, kUtteranceWait));
  ASSERT_TRUE(rig->waitPosition(end + bytesFor(kQuiet), kUtteranceWait));
  ASSERT_EQ(s.recognitions().size(), 1u);  // the click's frame was never sent

  const std::string pcm = wavPCM(uploadedWAV(s.recognitions()[0]));
  ASSERT_EQ(pcm.size() % kFrameBytes, 0u);
  const std::string pattern = framePattern(pcm);
  // Pre-roll, the tone (five or six frames, depending on where frames fall), closing silence.
  EXPECT_EQ(pattern.substr(0, 3), "sss") << pattern;
  EXPECT_TRUE(allZero(std::string_view(pcm).substr(0, 2 * kFrameBytes))) << pattern;
  const std::size_t voiced = pattern.find_last_of('V') - 3 + 1;
  EXPECT_GE(voiced, 5u) << pattern;
  EXPECT_EQ(pattern, "sss" + std::string(voiced, 'V') + std::string(8, 's'));
  EXPECT_EQ(pcm.size(), kPreRollBytes + (voiced + 8) * kFrameBytes);
  EXPECT_TRUE(s.questions().empty());  // no wake name: nothing queued
}

TEST(AudioLoop, ContinuousSpeechIsCutAt640000Bytes) {
  PulseRig* rig = needRig();
  ASSERT_NE(rig, nullptr);
  VoiceService s("wake_word");
  s.speech.setTranscript("просто шум");
  startBackgroundTasks(s.app());

  rig->play(silence(500ms) + tone(21000ms));
  ASSERT_TRUE(s.waitRecognitions(1, 30s));
  rig->clear();
  const std::string pcm = wavPCM(uploadedWAV(s.recognitions()[0]));
  ASSERT_EQ(pcm.size(), 640000u);
  const std::string pattern = framePattern(pcm);
  // Cut while the tone went on, not ended by silence.
  EXPECT_EQ(pattern.find('s', pattern.find('V')), std::string::npos) << pattern;
}

// Each utterance is a tone the recognizer hears as the scripted text; what is queued reaches
// the worker, whose answer asks the chat service. Failures come first: had they queued
// anything, it would be asked before the questions that follow.
TEST(AudioLoop, SpokenQuestionsAreQueuedForTheWorker) {
  PulseRig* rig = needRig();
  ASSERT_NE(rig, nullptr);
  VoiceService s("wake_word");
  startBackgroundTasks(s.app());
  ASSERT_TRUE(s.log().waitFor("Microphone mode: wake_word; PTT key: 119"));

  struct Case {
    const char* name;
    std::optional<std::string> transcript;  // none: the recognizer fails
    std::optional<std::string> asked;       // what the worker gets, if anything
  };
  const std::vector<Case> cases = {
      {"no wake name", "мотамиро, стой", std::nullopt},
      {"recognition fails", std::nullopt, std::nullopt},
      {"empty transcript", "   ", std::nullopt},
      {"question after the name", "Тамиро, сколько времени?", "сколько времени?"},
      {"the name alone", "эй тамиро", "Привет"},
  };
  std::vector<std::string> expected;
  std::size_t heard = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.transcript) s.speech.setTranscript(*c.transcript);
    else s.speech.setRecognitionReply(StubResponse::text(503, "down"));
    const std::size_t answered = s.tellsOf(kAnswerTold);

    rig->play(silence(1000ms) + tone(500ms) + silence(1500ms));
    ASSERT_TRUE(s.waitRecognitions(++heard, kUtteranceWait));
    if (!c.transcript) {
      EXPECT_TRUE(s.log().waitFor("STT: API 127.0.0.1:" + std::to_string(s.speech.recognition().port()) +
                                  ": HTTP 503"))
          << lines(s.log().lines());
    }
    if (c.asked) {
      expected.push_back(*c.asked);
      ASSERT_TRUE(s.game().waitFor([&] { return s.tellsOf(kAnswerTold) > answered; }, kUtteranceWait));
    }
  }
  EXPECT_EQ(s.questions(), expected);
  EXPECT_FALSE(s.logged("microphone: "));
}

// The busy flag keeps the loop off the microphone: no recorder starts while it is set, and a
// capture under way stops at the next frame and sends nothing.
TEST(AudioLoop, NeverCapturesWhileBusy) {
  PulseRig* rig = needRig();
  ASSERT_NE(rig, nullptr);
  VoiceService s("wake_word");
  s.speech.setTranscript("просто шум");
  s.app().busy = true;
  startBackgroundTasks(s.app());
  ASSERT_TRUE(s.log().waitFor("Microphone mode: wake_word; PTT key: 119"));

  // Busy from the start: a tone goes unheard, and no recorder ever runs.
  const std::uint64_t quietEnd = rig->play(tone(500ms) + silence(1000ms));
  bool recorderSeen = false;
  while (rig->position() < quietEnd + bytesFor(500ms)) {
    recorderSeen = recorderSeen || !childrenNamed("ffmpeg").empty();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(recorderSeen);

  // Busy set in the middle of speech: the capture stops and nothing is sent.
  s.app().busy = false;
  ASSERT_TRUE(waitUntil([] { return !childrenNamed("ffmpeg").empty(); }, 5s));
  const std::uint64_t toneAt = rig->play(silence(500ms) + tone(3000ms)) + bytesFor(500ms);
  const std::uint64_t toneEnd = rig->play(silence(1000ms));
  ASSERT_TRUE(rig->waitPosition(toneAt + bytesFor(1000ms), 5s));
  s.app().busy = true;
  EXPECT_TRUE(waitUntil([] { return childrenNamed("ffmpeg").empty(); }, 2s));
  ASSERT_TRUE(rig->waitPosition(toneEnd + bytesFor(kQuiet), 10s));
  EXPECT_TRUE(s.recognitions().empty());

  // Not busy again: the loop hears the next utterance.
  s.app().busy = false;
  rig->play(silence(1000ms) + tone(500ms) + silence(1500ms));
  EXPECT_TRUE(s.waitRecognitions(1, kUtteranceWait));
  EXPECT_FALSE(s.logged("microphone: "));
}

TEST(AudioLoop, ModesOtherThanWakeWordNeverCapture) {
  PulseRig* rig = needRig();
  ASSERT_NE(rig, nullptr);
  {
    VoiceService s("off");
    auto loop = std::async(std::launch::async, [&] { startAudio(s.app(), std::stop_token{}); });
    EXPECT_EQ(loop.wait_for(5s), std::future_status::ready);  // returns at once
    EXPECT_FALSE(s.logged("Microphone mode"));
  }
  {
    VoiceService s("ptt");
    startBackgroundTasks(s.app());
    ASSERT_TRUE(s.log().waitFor("Microphone mode: ptt; PTT key: 119"));
    const std::uint64_t end = rig->play(tone(500ms) + silence(1000ms));
    bool recorderSeen = false;
    while (rig->position() < end) {
      recorderSeen = recorderSeen || !childrenNamed("ffmpeg").empty();
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(recorderSeen);
    EXPECT_TRUE(s.recognitions().empty());
  }
}

// A capture error is logged and followed by a 3-second pause, which the end of the process
// cuts short.
TEST(AudioLoop, CaptureErrorIsLoggedAndPausedOn) {
  PulseRig* rig = needRig();
  ASSERT_NE(rig, nullptr);
  VoiceService s("wake_word");
  std::unique_lock microphone(recordMu);  // another capture holds the microphone
  startBackgroundTasks(s.app());
  ASSERT_TRUE(s.log().waitFor("microphone: запись уже идёт"));
  // Within the pause the loop tries nothing else.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(s.log().count("microphone: запись уже идёт"), 1u);

  auto stopped = std::async(std::launch::async, [&] { s.app().tasks.stopAndJoin(); });
  EXPECT_EQ(stopped.wait_for(2s), std::future_status::ready);
  stopped.wait();
}

}  // namespace
}  // namespace tamiro::test
