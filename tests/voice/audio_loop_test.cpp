// The audio loop end to end: known sound played into the private sound server, the real
// ffmpeg recording it, the service in-process with a stand-in game, and stand-in recognition
// and chat services. What reaches the recognizer shows how utterances are cut; what reaches
// the chat service shows which questions were queued.
//
// Sound is played only once the loop's recorder records (after a short lead-in of silence, so
// that an utterance has its pre-roll), so no test depends on how long a recorder takes to
// start.
#include "voice/audio_loop.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <future>

#include "voice/capture.hpp"
#include "voice_service.hpp"

namespace tamiro::test {
namespace {

// Bounds of waits for what the loop brings about, far beyond what it takes on a loaded machine
// under a sanitizer: only a failing test waits them out.
constexpr auto kRecorderWait = 30s;   // a window's recorder started
constexpr auto kUtteranceWait = 30s;  // sound played, recorded, cut and sent
constexpr auto kAnswerWait = 30s;     // a queued question answered and the busy flag dropped
constexpr auto kLeadIn = 500ms;       // silence before a sound: more than the pre-roll

std::size_t voicedFrames(const std::string& pattern) {
  return static_cast<std::size_t>(std::count(pattern.begin(), pattern.end(), 'V'));
}

// The utterance begins with exactly the last 9600 bytes of the silence before the tone and
// ends with exactly eight silent frames; a click, at most one voiced frame, is never sent.
TEST(AudioLoop, UtteranceKeepsPreRollAndClosingSilenceAndAClickIsNotSent) {
  PulseRig* rig = needRig();
  ASSERT_NE(rig, nullptr);
  VoiceService s("wake_word");
  s.speech.setTranscript("просто шум");
  s.startTasks();

  ASSERT_TRUE(waitForRecorder(*rig, kRecorderWait));
  rig->play(silence(kLeadIn) + click());
  const std::uint64_t clickEnd = rig->play(silence(2000ms)) + bytesFor(2000ms);
  ASSERT_TRUE(rig->waitPosition(clickEnd, 10s));
  // One voiced frame, or none when the click fell across two frames: the click's window ended
  // after eight silent frames and the next began, or it goes on. Either way a recorder listens.
  ASSERT_TRUE(waitForRecorder(*rig, kRecorderWait));
  rig->play(silence(kLeadIn) + tone(500ms) + silence(1000ms));
  // Had the click been sent, it would be the first recognition.
  ASSERT_TRUE(s.waitRecognitions(1, kUtteranceWait));

  const std::string pcm = wavPCM(uploadedWAV(s.recognitions()[0]));
  ASSERT_EQ(pcm.size() % kFrameBytes, 0u);
  const std::string pattern = framePattern(pcm);
  // Pre-roll, the tone (five or six frames, depending on where frames fall), closing silence.
  // The pre-roll's third frame may hold the first samples of the tone, below the threshold.
  EXPECT_EQ(pattern.substr(0, 3), "sss") << pattern;
  EXPECT_TRUE(allZero(std::string_view(pcm).substr(0, 2 * kFrameBytes))) << pattern;
  const std::size_t voiced = voicedFrames(pattern);
  EXPECT_GE(voiced, 5u) << pattern;
  EXPECT_EQ(pattern, "sss" + std::string(voiced, 'V') + std::string(8, 's'));
  EXPECT_EQ(pcm.size(), kPreRollBytes + (voiced + 8) * kFrameBytes);
  EXPECT_EQ(s.recognitions().size(), 1u);
  EXPECT_TRUE(s.questions().empty());  // no wake name: nothing queued
}

TEST(AudioLoop, ContinuousSpeechIsCutAt640000Bytes) {
  PulseRig* rig = needRig();
  ASSERT_NE(rig, nullptr);
  VoiceService s("wake_word");
  s.speech.setTranscript("просто шум");
  s.startTasks();

  ASSERT_TRUE(waitForRecorder(*rig, kRecorderWait));
  rig->play(silence(kLeadIn) + tone(21000ms));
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
// anything, it would be asked before the questions that follow. Each case's text answers one
// recognition only, and any other recognition hears noise without the name: under load the
// rig may cut one tone into two utterances, and the second must not queue the question again.
TEST(AudioLoop, SpokenQuestionsAreQueuedForTheWorker) {
  PulseRig* rig = needRig();
  ASSERT_NE(rig, nullptr);
  VoiceService s("wake_word");
  s.speech.setTranscript("просто шум");
  s.startTasks();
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.transcript) s.speech.setNextTranscript(*c.transcript);
    else s.speech.setNextRecognitionReply(StubResponse::text(503, "down"));
    const std::size_t answered = s.tellsOf(kAnswerTold);
    const std::size_t heard = s.recognitions().size();

    ASSERT_TRUE(waitForRecorder(*rig, kRecorderWait));
    rig->play(silence(kLeadIn) + tone(300ms) + silence(1000ms));
    ASSERT_TRUE(s.waitRecognitions(heard + 1, kUtteranceWait));
    if (!c.transcript) {
      EXPECT_TRUE(s.log().waitFor("STT: API 127.0.0.1:" + std::to_string(s.speech.recognition().port()) +
                                  ": HTTP 503",
                                  kUtteranceWait))
          << lines(s.log().lines());
    }
    if (c.asked) {
      expected.push_back(*c.asked);
      ASSERT_TRUE(s.game().waitFor([&] { return s.tellsOf(kAnswerTold) > answered; }, kAnswerWait));
      // The answer ended any capture as it began; from here on the loop listens again, with a
      // recorder started after the flag dropped, which is the one the next case finds.
      ASSERT_TRUE(eventually([&] { return !busyNow(s.app()); }, kAnswerWait));
    }
  }
  EXPECT_EQ(s.questions(), expected);
  EXPECT_FALSE(s.logged("microphone: "));
}

// The busy flag keeps the loop off the microphone: no recorder starts while it is set, and a
// capture under way stops at the next frame, while the speech goes on, and sends nothing.
TEST(AudioLoop, NeverCapturesWhileBusy) {
  PulseRig* rig = needRig();
  ASSERT_NE(rig, nullptr);
  VoiceService s("wake_word");
  s.speech.setTranscript("просто шум");
  s.setBusy(true);
  s.startTasks();
  ASSERT_TRUE(s.log().waitFor("Microphone mode: wake_word; PTT key: 119"));

  // Busy from the start: ten rounds of the loop start no recorder, though a tone plays.
  const std::uint64_t busyEnd = rig->play(tone(1000ms)) + bytesFor(1000ms);
  EXPECT_FALSE(recorderSeenUntil([&] { return rig->position() >= busyEnd; }));

  // Busy set a second into a long tone.
  s.setBusy(false);
  ASSERT_TRUE(waitForRecorder(*rig, kRecorderWait));
  rig->play(silence(kLeadIn));
  const std::uint64_t toneAt = rig->play(tone(5000ms));
  ASSERT_TRUE(rig->waitPosition(toneAt + bytesFor(1000ms), 10s));
  s.setBusy(true);
  EXPECT_TRUE(eventually([] { return childrenNamed("ffmpeg").empty(); }, 10s));
  EXPECT_LT(rig->position(), toneAt + bytesFor(5000ms));  // stopped at a frame, not by silence
  rig->clear();

  // Not busy again: the first utterance the recognizer gets is the next, short one.
  s.setBusy(false);
  ASSERT_TRUE(waitForRecorder(*rig, kRecorderWait));
  rig->play(silence(kLeadIn) + tone(300ms) + silence(1000ms));
  ASSERT_TRUE(s.waitRecognitions(1, kUtteranceWait));
  const std::string pattern = framePattern(wavPCM(uploadedWAV(s.recognitions()[0])));
  EXPECT_LE(voicedFrames(pattern), 4u) << pattern;
  EXPECT_EQ(s.recognitions().size(), 1u);
  EXPECT_FALSE(s.logged("microphone: "));
}

TEST(AudioLoop, ModesOtherThanWakeWordNeverCapture) {
  PulseRig* rig = needRig();
  ASSERT_NE(rig, nullptr);
  {
    VoiceService s("off");
    Started<void> loop(s.c->loop(), [&] { return runAudio(s.app()); });
    // At once, by itself.
    EXPECT_EQ(loop.result().wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(s.logged("Microphone mode"));
  }
  {
    VoiceService s("ptt");
    s.startTasks();
    ASSERT_TRUE(s.log().waitFor("Microphone mode: ptt; PTT key: 119"));
    // Push-to-talk watches its key, or says why it cannot; with nothing pressed it records nothing.
    EXPECT_TRUE(eventually([&] { return s.logged("push-to-talk: "); }, 5s));
    const std::uint64_t end = rig->play(tone(1000ms)) + bytesFor(1000ms);
    EXPECT_FALSE(recorderSeenUntil([&] { return rig->position() >= end; }));
    EXPECT_TRUE(s.recognitions().empty());
  }
}

// A capture error is logged and followed by a pause before the loop tries again; the end of the
// process cuts the pause short.
TEST(AudioLoop, CaptureErrorIsLoggedAndPausedOn) {
  VoiceService s("wake_word");
  constexpr std::chrono::milliseconds kPause{1000};
  s.app().limits.captureErrorPause = kPause;
  const std::string failure = "microphone: запись уже идёт";
  // Another capture holds the microphone, until the test gives it back on the loop.
  std::optional<MicrophoneClaim> microphone = onLoop(s.c->loop(), [] { return MicrophoneClaim::take(); });
  ASSERT_TRUE(microphone);
  Started<void> loop(s.c->loop(), [&] { return runAudio(s.app()); });

  ASSERT_TRUE(s.log().waitFor(failure, 10s));
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return s.log().count(failure) >= 2; }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - first, kPause - 200ms);

  // Stopped in its second pause, the loop ends well before that pause would.
  loop.stop();
  EXPECT_EQ(loop.result().wait_for(kPause / 2), std::future_status::ready);
  EXPECT_EQ(s.log().count(failure), 2u);
  onLoop(s.c->loop(), [&] { microphone.reset(); });
}

// The recorder killed in the middle of a capture ends it as the end of its stream: the loop
// logs it, pauses, and then listens again with a new recorder.
TEST(AudioLoop, RecorderKilledMidCaptureIsLoggedAndTheLoopResumes) {
  PulseRig* rig = needRig();
  ASSERT_NE(rig, nullptr);
  VoiceService s("wake_word");
  s.app().limits.captureErrorPause = 300ms;
  s.startTasks();
  const std::optional<pid_t> recorder = waitForRecorder(*rig, kRecorderWait);
  ASSERT_TRUE(recorder.has_value());
  ASSERT_EQ(::kill(*recorder, SIGKILL), 0);

  ASSERT_TRUE(eventually([&] { return s.logged("microphone: EOF") || s.logged("microphone: unexpected EOF"); }, 10s))
      << lines(s.log().lines());
  EXPECT_TRUE(waitForRecorder(*rig, kRecorderWait + s.app().limits.captureErrorPause, recorder).has_value());
  EXPECT_EQ(s.log().count("microphone: EOF") + s.log().count("microphone: unexpected EOF"), 1u);
  EXPECT_TRUE(s.recognitions().empty());
}

// Barge-in: the recorder keeps listening while the companion speaks through the real ffplay.
// Only an utterance that names the companion stops the speech: a stop word then asks nothing
// more, a question is asked next; anything else is heard and stops nothing.
// Far longer than the test: the answer speaks until it is stopped.
constexpr auto kLongSpeech = 60'000ms;

struct BargeInRig {
  PulseRig* pulse = needRig();
  VoiceService s{"wake_word", [](Config& cfg) {
                   cfg.voiceEnabled = true;
                   cfg.bargeIn = true;
                 }};
  BargeInRig() {
    s.speech.setTranscript("просто шум");
    s.speech.setSynthesisReply(StubResponse::text(200, toneWAV(kLongSpeech), "audio/wav"));
  }

  // Speaks one utterance that the recognizer hears as `text`, once a recorder listens.
  void say(const std::string& text) {
    const std::size_t heard = s.recognitions().size();
    s.speech.setNextTranscript(text);
    ASSERT_TRUE(waitForRecorder(*pulse, kRecorderWait));
    pulse->play(silence(kLeadIn) + tone(300ms) + silence(1000ms));
    ASSERT_TRUE(s.waitRecognitions(heard + 1, kUtteranceWait));
  }
  // The companion is speaking an answer: its player runs with the gate held.
  bool speaking() { return busyNow(s.app()) && childrenNamed("ffplay").size() == 1; }
};

TEST(BargeIn, OnlyNamingTheCompanionStopsItsSpeech) {
  BargeInRig rig;
  ASSERT_NE(rig.pulse, nullptr);
  rig.s.startTasks();

  rig.s.game().chat("расскажи");
  ASSERT_TRUE(eventually([&] { return rig.speaking(); }, kAnswerWait));
  const auto player = childrenNamed("ffplay");

  // The microphone stays open while the companion speaks; talk without its name is heard, and
  // nothing changes.
  rig.say("а вот и деревня, как думаешь, там есть кузнец");
  EXPECT_TRUE(rig.speaking());
  EXPECT_EQ(childrenNamed("ffplay"), player);
  EXPECT_EQ(rig.s.questions(), std::vector<std::string>{"расскажи"});

  // A stop word after the name: silence, and no question.
  rig.say("Тамиро, хватит!");
  ASSERT_TRUE(eventually([&] { return !busyNow(rig.s.app()) && childrenNamed("ffplay").empty(); }, kAnswerWait));
  EXPECT_EQ(rig.s.questions(), std::vector<std::string>{"расскажи"});
  EXPECT_TRUE(rig.s.logged("dialogue: answer stopped by the player"));

  // A question after the name: the speech stops and the question is asked next.
  rig.s.game().chat("расскажи ещё");
  ASSERT_TRUE(eventually([&] { return rig.speaking(); }, kAnswerWait));
  rig.say("Тамиро, который час?");
  ASSERT_TRUE(eventually([&] { return rig.s.questions().size() == 3; }, kAnswerWait));
  EXPECT_EQ(rig.s.questions(), (std::vector<std::string>{"расскажи", "расскажи ещё", "который час?"}));
  EXPECT_TRUE(eventually([&] { return rig.s.tellsOf(kAnswerTold) == 3u; }, kAnswerWait));
}

}  // namespace
}  // namespace tamiro::test
