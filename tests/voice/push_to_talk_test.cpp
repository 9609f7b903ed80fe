// Push-to-talk end to end: the service in-process in mode "ptt" with a stand-in game, its
// key watched on a private X server where xdotool presses it, known sound played into the
// private sound server, and stand-in recognition and chat services. What reaches the
// recognizer shows what a press sends; what reaches the chat service shows what was asked.
#include "voice/push_to_talk.hpp"

#include <gtest/gtest.h>

#include "support/xvfb.hpp"
#include "voice_service.hpp"

namespace tamiro::test {
namespace {

// Bounds of waits for what the service brings about, far beyond what it takes on a loaded
// machine under a sanitizer: only a failing test waits them out.
constexpr auto kPttWatchWait = 30s;      // the watcher has the key
constexpr auto kPttRecorderWait = 30s;   // a press's recorder records
constexpr auto kPttUtteranceWait = 30s;  // a release's recognition sent
constexpr auto kPttAnswerWait = 30s;     // a queued question answered
constexpr auto kPttLeadIn = 300ms;

constexpr const char* kPttQuestion = "сколько времени?";

// The service in "ptt" on its own X server, with the key watched.
struct PttRig {
  std::unique_ptr<XServer> x;
  std::optional<DisplayVariable> display;
  std::unique_ptr<VoiceService> s;
  PulseRig* pulse = nullptr;

  explicit PttRig(const std::function<void(Config&)>& configure = {},
                  std::chrono::milliseconds window = kCaptureWindow) {
    pulse = needRig();
    auto started = XServer::start();
    if (!started) {
      ADD_FAILURE() << "Xvfb is needed: " << started.error().text;
      return;
    }
    x = std::move(*started);
    display.emplace(x->display());
    s = std::make_unique<VoiceService>("ptt", configure);
    s->speech.setTranscript(kPttQuestion);
    s->app().limits.pushToTalkWindow = window;
    s->startTasks();
  }
  ~PttRig() {
    s.reset();  // the service first: it watches the server
  }
  bool ready() {
    return pulse != nullptr && s != nullptr && s->log().waitFor("push-to-talk: F8 on X11 display " + x->display(), kPttWatchWait);
  }

  // Holds the key through `sound`, played once the press's recorder records.
  void pressThrough(const std::string& sound) {
    ASSERT_TRUE(x->keyDown("F8"));
    ASSERT_TRUE(waitForRecorder(*pulse, kPttRecorderWait));
    const std::uint64_t end = pulse->play(sound) + sound.size();
    ASSERT_TRUE(pulse->waitPosition(end, 10s));
    ASSERT_TRUE(x->keyUp("F8"));
    // The recorder is gone with the release.
    ASSERT_TRUE(eventually([] { return childrenNamed("ffmpeg").empty(); }, kPttRecorderWait));
  }
};

// Before the press nothing records, though there is sound; one press with speech is one
// recognition of what was held, and its whole transcript is one answered question.
TEST(PushToTalk, OnePressWithSpeechIsOneQuestion) {
  PttRig r;
  ASSERT_TRUE(r.ready()) << lines(r.s->log().lines());
  VoiceService& s = *r.s;
  const std::uint64_t idleEnd = r.pulse->play(tone(1000ms)) + bytesFor(1000ms);
  EXPECT_FALSE(recorderSeenUntil([&] { return r.pulse->position() >= idleEnd; }));
  r.pulse->clear();

  r.pressThrough(silence(kPttLeadIn) + tone(600ms) + silence(kPttLeadIn));
  ASSERT_TRUE(s.waitRecognitions(1, kPttUtteranceWait));
  ASSERT_TRUE(s.game().waitFor([&] { return s.tellsOf(kAnswerTold) > 0; }, kPttAnswerWait));
  EXPECT_EQ(s.questions(), std::vector<std::string>{kPttQuestion});
  ASSERT_EQ(s.recognitions().size(), 1u);
  // The whole hold: the lead-in and the tone, not cut at the silence after it.
  const std::string pattern = framePattern(wavPCM(uploadedWAV(s.recognitions()[0])));
  EXPECT_GE(std::count(pattern.begin(), pattern.end(), 'V'), 5) << pattern;
  EXPECT_NE(pattern.find('s'), std::string::npos) << pattern;
}

// Holds that are too short, silent or a click send nothing; a release without a press, a
// second press while held and a press while the microphone is taken (the listen command holds
// the gate) break nothing. Each case is followed by a press with speech: the first recognition
// the stand-in gets is of that one.
TEST(PushToTalk, PressesNotWorthHearingSendNothing) {
  PttRig r;
  ASSERT_TRUE(r.ready()) << lines(r.s->log().lines());
  VoiceService& s = *r.s;
  struct Case {
    const char* name;
    std::function<void()> press;
  };
  const std::vector<Case> cases = {
      {"a release without a press", [&] { ASSERT_TRUE(r.x->keyUp("F8")); }},
      {"a hold under 300 ms",
       [&] {
         ASSERT_TRUE(r.x->keyDown("F8"));
         ASSERT_TRUE(r.x->keyUp("F8"));
       }},
      {"a silent hold", [&] { r.pressThrough(silence(800ms)); }},
      {"a click", [&] { r.pressThrough(silence(kPttLeadIn) + click() + silence(600ms)); }},
      {"a press while the microphone is taken",
       [&] {
         s.setBusy(true);
         ASSERT_TRUE(r.x->keyDown("F8"));
         const std::uint64_t end = r.pulse->play(tone(800ms)) + bytesFor(800ms);
         EXPECT_FALSE(recorderSeenUntil([&] { return r.pulse->position() >= end; }));
         ASSERT_TRUE(r.x->keyUp("F8"));
         s.setBusy(false);
       }},
  };
  std::size_t answered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.press();
    ASSERT_TRUE(eventually([] { return childrenNamed("ffmpeg").empty(); }, kPttRecorderWait));
    // Pressed twice before its release: one hold.
    ASSERT_TRUE(r.x->keyDown("F8"));
    r.pressThrough(silence(kPttLeadIn) + tone(500ms) + silence(kPttLeadIn));
    ASSERT_TRUE(s.game().waitFor([&] { return s.tellsOf(kAnswerTold) > answered; }, kPttAnswerWait));
    ++answered;
    EXPECT_EQ(s.recognitions().size(), answered);
    const std::string pattern = framePattern(wavPCM(uploadedWAV(s.recognitions().back())));
    EXPECT_GE(std::count(pattern.begin(), pattern.end(), 'V'), 4) << pattern;
  }
  EXPECT_EQ(s.questions().size(), cases.size());
  EXPECT_FALSE(s.logged("microphone: "));
}

// A press while an answer is spoken stops the speech and records the next question at once; a
// hold that was only a stop word stops it too and asks nothing.
TEST(PushToTalk, PressDuringSpeechStopsItAndRecords) {
  PttRig r([](Config& cfg) { cfg.voiceEnabled = true; });
  ASSERT_TRUE(r.ready()) << lines(r.s->log().lines());
  VoiceService& s = *r.s;
  s.speech.setSynthesisReply(StubResponse::text(200, toneWAV(30s), "audio/wav"));
  struct Case {
    const char* transcript;
    std::vector<std::string> asked;  // all questions once the case is done
  };
  const Case cases[] = {
      {"Стоп.", {"привет"}},
      {kPttQuestion, {"привет", "привет", kPttQuestion}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transcript);
    const std::size_t heard = s.recognitions().size();
    s.speech.setNextTranscript(c.transcript);
    s.game().chat("привет");
    ASSERT_TRUE(eventually([] { return !childrenNamed("ffplay").empty(); }, kPttAnswerWait));
    ASSERT_TRUE(r.x->keyDown("F8"));
    EXPECT_TRUE(eventually([] { return childrenNamed("ffplay").empty(); }, kPttAnswerWait));
    ASSERT_TRUE(waitForRecorder(*r.pulse, kPttRecorderWait));
    const std::string sound = silence(kPttLeadIn) + tone(500ms) + silence(kPttLeadIn);
    ASSERT_TRUE(r.pulse->waitPosition(r.pulse->play(sound) + sound.size(), 10s));
    ASSERT_TRUE(r.x->keyUp("F8"));
    ASSERT_TRUE(s.waitRecognitions(heard + 1, kPttUtteranceWait));
    EXPECT_TRUE(eventually([&] { return s.questions().size() >= c.asked.size(); }, kPttAnswerWait));
    EXPECT_EQ(s.questions(), c.asked);
  }
  EXPECT_EQ(s.recognitions().size(), 2u);
}

// A hold longer than the capture window is cut there, and what was heard is asked at once; the
// release that follows sends nothing more.
TEST(PushToTalk, HoldIsCutAtTheWindowAndWhatWasHeardIsAsked) {
  constexpr auto kWindow = 3000ms;
  PttRig r({}, kWindow);
  ASSERT_TRUE(r.ready()) << lines(r.s->log().lines());
  VoiceService& s = *r.s;
  // Speech all through the hold, however soon the recorder comes up within the window.
  r.pulse->play(tone(20000ms));
  ASSERT_TRUE(r.x->keyDown("F8"));
  ASSERT_TRUE(s.waitRecognitions(1, kPttUtteranceWait));
  EXPECT_TRUE(childrenNamed("ffmpeg").empty());
  const std::string pcm = wavPCM(uploadedWAV(s.recognitions()[0]));
  EXPECT_LE(pcm.size(), bytesFor(kWindow));
  const std::string pattern = framePattern(pcm);
  EXPECT_GE(std::count(pattern.begin(), pattern.end(), 'V'), 2) << pattern;
  ASSERT_TRUE(s.game().waitFor([&] { return s.tellsOf(kAnswerTold) > 0; }, kPttAnswerWait));
  ASSERT_TRUE(r.x->keyUp("F8"));
  r.pulse->clear();
  // The next press is heard as usual, and is the second recognition.
  r.pressThrough(silence(kPttLeadIn) + tone(500ms) + silence(kPttLeadIn));
  ASSERT_TRUE(s.waitRecognitions(2, kPttUtteranceWait));
  ASSERT_TRUE(s.game().waitFor([&] { return s.tellsOf(kAnswerTold) > 1; }, kPttAnswerWait));
  EXPECT_EQ(s.questions(), (std::vector<std::string>{kPttQuestion, kPttQuestion}));
}

// The listen command has the microphone: a press meanwhile starts no second recorder and sends
// nothing; the command records, is heard and answered as ever.
TEST(PushToTalk, PressDuringTheListenCommandDoesNothing) {
  PttRig r;
  ASSERT_TRUE(r.ready()) << lines(r.s->log().lines());
  VoiceService& s = *r.s;
  s.game().chat("микрофон");
  ASSERT_TRUE(waitForRecorder(*r.pulse, kPttRecorderWait));
  ASSERT_TRUE(r.x->keyDown("F8"));
  const std::uint64_t end = r.pulse->play(tone(1000ms)) + bytesFor(1000ms);
  std::size_t most = 0;
  while (r.pulse->position() < end) {
    most = std::max(most, childrenNamed("ffmpeg").size());
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(r.x->keyUp("F8"));
  EXPECT_EQ(most, 1u);
  ASSERT_TRUE(s.game().waitFor([&] { return s.tellsOf(kAnswerTold) > 0; }, kPttAnswerWait));
  EXPECT_EQ(s.recognitions().size(), 1u);
  EXPECT_EQ(s.questions(), std::vector<std::string>{kPttQuestion});
  EXPECT_FALSE(s.logged("microphone: "));
  EXPECT_EQ(s.tellsOf("Микрофон: запись уже идёт"), 0u);
}

// With no game connected a press records nothing.
TEST(PushToTalk, PressWithNoGameDoesNothing) {
  PttRig r;
  ASSERT_TRUE(r.ready()) << lines(r.s->log().lines());
  VoiceService& s = *r.s;
  s.addon.unbind();
  s.c->game.reset();
  ASSERT_TRUE(eventually([&] { return onLoop(s.c->loop(), [&] { return s.app().active == nullptr; }); }, kPttWatchWait));
  ASSERT_TRUE(r.x->keyDown("F8"));
  const std::uint64_t end = r.pulse->play(tone(800ms)) + bytesFor(800ms);
  EXPECT_FALSE(recorderSeenUntil([&] { return r.pulse->position() >= end; }));
  ASSERT_TRUE(r.x->keyUp("F8"));
  EXPECT_TRUE(s.recognitions().empty());
}

// The X server going away ends the watcher with a log line; chat goes on, and a new session
// has it look again, here on a new server.
TEST(PushToTalk, ServerGoneIsLoggedAndLookedForAgainWhenASessionStarts) {
  PttRig r;
  ASSERT_TRUE(r.ready()) << lines(r.s->log().lines());
  VoiceService& s = *r.s;
  r.x->kill();
  ASSERT_TRUE(s.log().waitFor("push-to-talk: X11 display " + r.x->display() +
                                  " ended: connection to the X server lost; looking for the key again when a game connects",
                              kPttWatchWait))
      << lines(s.log().lines());
  s.game().chat("привет");
  EXPECT_TRUE(s.game().waitFor([&] { return s.tellsOf(kAnswerTold) > 0; }, kPttAnswerWait));

  auto again = XServer::start();
  ASSERT_TRUE(again) << again.error().text;
  const DisplayVariable display((*again)->display());
  onLoop(s.c->loop(), [&] { s.app().voice.notify(); });
  EXPECT_TRUE(s.log().waitFor("push-to-talk: F8 on X11 display " + (*again)->display(), kPttWatchWait))
      << lines(s.log().lines());
}

// A code with no key is said once; the service runs on.
TEST(PushToTalk, UnmappedKeyIsSaidOnce) {
  VoiceService s("ptt", [](Config& cfg) { cfg.pttKey = 7; });
  s.startTasks();
  ASSERT_TRUE(s.log().waitFor("push-to-talk: ptt_key 7 is no key this program can watch on Linux; choose another "
                              "(README: Push-to-talk); chat works as before",
                              kPttWatchWait));
  s.game().chat("привет");
  EXPECT_TRUE(s.game().waitFor([&] { return s.tellsOf(kAnswerTold) > 0; }, kPttAnswerWait));
  const auto said = s.log().lines();
  EXPECT_EQ(std::count_if(said.begin(), said.end(), [](const std::string& l) { return l.starts_with("push-to-talk: "); }),
            1);
}

}  // namespace
}  // namespace tamiro::test
