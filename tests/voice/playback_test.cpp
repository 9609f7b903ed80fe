// Playback through the real ffplay into the private sound server, and through stand-in
// players for the outcomes a player can have.
#include "voice/playback.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "support/loop.hpp"
#include "voice/child_process.hpp"
#include "voice_service.hpp"

namespace tamiro::test {
namespace {

// Plays `wav` on `loop` and waits for the outcome.
Status play(LoopThread& loop, const std::string& wav) {
  return runOn(loop.executor(), [&] { return playAudio(wav); });
}

TEST(Playback, PlaysAWAVToTheDefaultOutput) {
  PulseRig* rig = needRig();
  ASSERT_NE(rig, nullptr);
  SinkMonitor monitor(*rig);
  ASSERT_TRUE(monitor.waitListening(5s));

  LoopThread loop;
  const Status st = play(loop, wrapWAV(tone(600ms)));
  EXPECT_TRUE(st.ok()) << st.error().text;
  EXPECT_TRUE(childrenNamed("ffplay").empty());
  const std::size_t after = monitor.size() + bytesFor(300ms);
  EXPECT_TRUE(eventually([&] { return monitor.size() >= after; }, 5s));
  const std::string pattern = framePattern(monitor.stop());
  EXPECT_NE(pattern.find("VVVV"), std::string::npos) << pattern;
}

// A spoken answer: the synthesis stand-in's WAV, played by the real ffplay to the default
// output, with the busy flag set throughout, so the audio loop never hears the companion.
TEST(Playback, SpokenAnswerIsPlayedWhileBusy) {
  PulseRig* rig = needRig();
  ASSERT_NE(rig, nullptr);
  VoiceService s("off", [](Config& cfg) { cfg.voiceEnabled = true; });
  s.speech.setSynthesisReply(StubResponse::text(200, toneWAV(800ms), "audio/wav"));
  SinkMonitor monitor(*rig);
  ASSERT_TRUE(monitor.waitListening(5s));

  s.game().chat("скажи что-нибудь");
  ASSERT_TRUE(eventually([] { return !childrenNamed("ffplay").empty(); }, 10s));
  EXPECT_TRUE(busyNow(s.app()));
  ASSERT_TRUE(eventually([&] { return !busyNow(s.app()); }, 10s));
  EXPECT_TRUE(childrenNamed("ffplay").empty());  // the player ended (and was reaped) first
  EXPECT_EQ(s.tellsOf(kAnswerTold), 1u);
  EXPECT_FALSE(s.logged("dialogue: "));

  const std::size_t after = monitor.size() + bytesFor(300ms);
  EXPECT_TRUE(eventually([&] { return monitor.size() >= after; }, 5s));
  const std::string pattern = framePattern(monitor.stop());
  EXPECT_NE(pattern.find("VVVVV"), std::string::npos) << pattern;
  ASSERT_EQ(s.speech.synthesis().requests().size(), 1u);
  EXPECT_NE(s.speech.synthesis().requests()[0].body.find(R"("input":"Привет")"), std::string::npos);
}

TEST(Playback, TooShortForAWAVStartsNothing) {
  LoopThread loop;
  FakeTools tools;
  tools.add("ffplay", "touch \"$OUT/started\"; cat > /dev/null");
  for (std::size_t n : {0, 43}) {
    const Status st = play(loop, std::string(n, 'R'));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text, "empty WAV");
    EXPECT_FALSE(tools.exists("started"));
  }
  // The header is not looked at: 44 bytes of anything go to the player.
  const Status st = play(loop, std::string(44, 'R'));
  EXPECT_TRUE(st.ok()) << st.error().text;
  EXPECT_TRUE(tools.exists("started"));
}

TEST(Playback, PlayerOutcomes) {
  const std::string wav = wrapWAV(tone(200ms));
  // Far more than a pipe holds, for a player that never reads.
  const std::string bigWAV = wrapWAV(tone(20000ms));
  struct Case {
    const char* name;
    std::string script;
    const std::string& input;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"plays and exits 0", "cat > \"$OUT/input\"", wav, std::nullopt},
      {"fails", "cat > \"$OUT/input\"; exit 3", wav, "exit status 3"},
      // Writing to a player that has gone must not end this process with SIGPIPE.
      {"exits without reading", "exit 0", bigWAV, std::nullopt},
      {"exits early with a failure", "exit 4", bigWAV, "exit status 4"},
      {"is killed", "kill -9 $$", wav, "signal: killed"},
  };
  LoopThread loop;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    tools.add("ffplay", std::string(kRecordInvocation) + "\n" + c.script);
    const Status st = play(loop, c.input);
    if (c.error) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().text, *c.error);
    } else {
      EXPECT_TRUE(st.ok()) << st.error().text;
    }
    EXPECT_EQ(tools.read("args"), lines({"-nodisp", "-autoexit", "-loglevel", "error", "-i", "pipe:0"}));
    EXPECT_EQ(tools.read("stdin").rfind("pipe:", 0), 0u);
    EXPECT_EQ(tools.read("stdout"), "/dev/null\n");
    EXPECT_EQ(tools.read("stderr"), "/dev/null\n");
    if (tools.exists("input")) {
      EXPECT_EQ(tools.read("input"), c.input);
    }
  }
  EXPECT_TRUE(childrenNamed("ffplay").empty());
}

// A player still running at the time limit is killed and reaped, whether it has taken its input
// or not.
TEST(Playback, PlayerStillRunningAtTheLimitIsKilled) {
  const std::string wav = wrapWAV(tone(200ms));
  const std::string bigWAV = wrapWAV(tone(20000ms));
  struct Case {
    const char* name;
    const char* script;
    const std::string& input;
  };
  const std::vector<Case> cases = {
      {"took its input", "cat > /dev/null; exec sleep 1000", wav},
      {"never reads", "exec sleep 1000", bigWAV},
  };
  LoopThread loop;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    tools.add("ffplay", c.script);
    const Status st = runOn(loop.executor(), [&] { return playAudio(c.input, 500ms); });
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text, "signal: killed");
    EXPECT_TRUE(childrenNamed("ffplay").empty());
    EXPECT_TRUE(childrenNamed("sleep").empty());
  }
}

TEST(Playback, MissingPlayer) {
  LoopThread loop;
  FakeTools tools;  // an empty PATH
  const Status st = play(loop, wrapWAV(tone(100ms)));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, R"(exec: "ffplay": executable file not found in $PATH)");
}

}  // namespace
}  // namespace tamiro::test
