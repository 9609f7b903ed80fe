// An answer's pieces played through one player fed without a stop: what the player is given,
// through stand-in players, and what the real ffplay makes of it in the private sound server.
#include "voice/piece_player.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/loop.hpp"
#include "voice/wav_stream.hpp"
#include "voice_service.hpp"

namespace tamiro::test {
namespace {

// A WAV file of 16-bit mono samples at `rate` holding `pcm` (whole samples).
std::string wavAt(std::uint32_t rate, const std::string& pcm) {
  std::string w = wrapWAV(pcm);
  for (int i = 0; i < 4; ++i) {
    w[24 + i] = static_cast<char>((rate >> (8 * i)) & 0xFF);
    w[28 + i] = static_cast<char>(((rate * 2) >> (8 * i)) & 0xFF);
  }
  return w;
}

std::string formatOf(const std::string& wav) { return std::string(splitWAV(wav)->format); }

// What a player is fed of samples in `format`.
std::string stream(const std::string& format, const std::string& pcm) {
  return streamHeader(format) + streamSamples(format, pcm);
}

// Plays `pieces` one after another, then finishes; the first failure.
Status playPieces(LoopThread& loop, const std::vector<std::string>& pieces) {
  return runOn(loop.executor(), [&]() -> Task<Status> {
    PiecePlayer player(co_await boost::asio::this_coro::executor);
    for (const auto& p : pieces)
      if (Status st = co_await player.add(p); !st) co_return st;
    co_return co_await player.finish();
  });
}

// Each stand-in player keeps its input in a file of its own: input0, input1, …
constexpr const char* kKeepInput = "n=$(ls \"$OUT\" | grep -c '^input'); cat > \"$OUT/input$n\"";

TEST(PiecePlayer, WhatThePlayersAreFed) {
  const std::string a = wrapWAV("AAAA"), b = wrapWAV("BBBBBB"), c = wavAt(22050, "CCCC");
  const std::string odd = wrapWAV("DDDDD");  // half a sample at its end
  const std::string unreadable(60, 'R');     // no RIFF header: played alone, as it is
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> inputs;  // what each player was fed
  };
  const std::string fa = formatOf(a), fc = formatOf(c);
  const std::vector<Case> cases = {
      {"pieces of one format go to one player", {a, b, a}, {stream(fa, "AAAABBBBBBAAAA")}},
      {"another format starts another player", {a, c, c, b},
       {stream(fa, "AAAA"), stream(fc, "CCCCCCCC"), stream(fa, "BBBBBB")}},
      {"a part of a sample is never fed", {odd, a}, {stream(fa, "DDDDAAAA")}},
      {"a piece that is no WAV file plays alone between the others", {a, unreadable, b},
       {stream(fa, "AAAA"), unreadable, stream(fa, "BBBBBB")}},
  };
  LoopThread loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    tools.add("ffplay", std::string(kRecordInvocation) + "\n" + kKeepInput);
    const Status st = playPieces(loop, c.pieces);
    ASSERT_TRUE(st.ok()) << st.error().text;
    for (std::size_t i = 0; i < c.inputs.size(); ++i) EXPECT_EQ(tools.read("input" + std::to_string(i)), c.inputs[i]) << i;
    EXPECT_FALSE(tools.exists("input" + std::to_string(c.inputs.size())));
    EXPECT_EQ(tools.read("args"),
              lines({"-nodisp", "-autoexit", "-loglevel", "error", "-probesize", "32", "-analyzeduration", "0", "-i", "pipe:0"}));
  }
  EXPECT_TRUE(childrenNamed("ffplay").empty());
}

TEST(PiecePlayer, Failures) {
  const std::string a = wrapWAV(tone(100ms));
  struct Case {
    const char* name;
    std::string script;  // empty: no player at all
    std::vector<std::string> pieces;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a piece too short for a WAV", "cat > /dev/null", {a, std::string(43, 'R')}, "empty WAV"},
      {"the player fails", "cat > /dev/null; exit 3", {a, a}, "exit status 3"},
      {"the player goes without reading", "exit 4", {a, wrapWAV(tone(20000ms))}, "exit status 4"},
      {"no player", "", {a}, R"(exec: "ffplay": executable file not found in $PATH)"},
  };
  LoopThread loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    if (!c.script.empty()) tools.add("ffplay", c.script);
    const Status st = playPieces(loop, c.pieces);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text, c.error);
  }
  EXPECT_TRUE(childrenNamed("ffplay").empty());
}

// The real ffplay plays the joined stream as one sound, with no silence between the pieces.
// A stop that came between two waits (no wait heard it) ends the next one at once: the player
// is not waited for, and it is killed. The playback limit stands for "waited too long".
TEST(PiecePlayer, AStopBetweenWaitsEndsTheNextWait) {
  struct Case {
    const char* name;
    std::string script;
    bool finishing;  // else: hands on more samples than a pipe holds
  };
  const std::vector<Case> cases = {
      {"the end of what was fed", "cat > /dev/null; sleep 30", true},
      {"a player that does not read", "sleep 30", false},
  };
  LoopThread loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    tools.add("ffplay", c.script);
    const Status st = runOn(loop.executor(), [&]() -> Task<Status> {
      PiecePlayer player(co_await boost::asio::this_coro::executor, 10s);
      if (Status opened = co_await player.open(formatOf(wrapWAV(""))); !opened) co_return opened;
      const std::string samples(1 << 20, '\0');
      co_return co_await afterAStopBetweenWaits<Status>([&] {
        return c.finishing ? player.finish() : player.addSamples(samples);
      });
    });
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, ErrorKind::cancelled) << st.error().text;
  }
  EXPECT_TRUE(childrenNamed("ffplay").empty());
}

TEST(PiecePlayer, RealPlayerPlaysThePiecesAsOneSound) {
  PulseRig* rig = needRig();
  ASSERT_NE(rig, nullptr);
  SinkMonitor monitor(*rig);
  ASSERT_TRUE(monitor.waitListening(5s));
  LoopThread loop;
  const Status st = playPieces(loop, {wrapWAV(tone(400ms)), wrapWAV(tone(400ms)), wrapWAV(tone(400ms))});
  EXPECT_TRUE(st.ok()) << st.error().text;
  const std::size_t after = monitor.size() + bytesFor(300ms);
  EXPECT_TRUE(eventually([&] { return monitor.size() >= after; }, 5s));
  const std::string pattern = framePattern(monitor.stop());
  // 1.2 s of tone: at least ten voiced frames in a row, which a gap between pieces would break.
  EXPECT_NE(pattern.find("VVVVVVVVVV"), std::string::npos) << pattern;
}

// A short piece is heard while the player still waits for the next one: nothing holds its sound
// back until more has come (FFmpeg's WAV reader would, for 64 KiB of integer samples).
TEST(PiecePlayer, RealPlayerPlaysAShortPieceBeforeTheNextComes) {
  PulseRig* rig = needRig();
  ASSERT_NE(rig, nullptr);
  SinkMonitor monitor(*rig);
  ASSERT_TRUE(monitor.waitListening(5s));
  LoopThread loop;
  const auto ex = loop.executor();
  auto player = onLoop(ex, [&] { return std::make_unique<PiecePlayer>(ex); });
  const std::string piece = wrapWAV(tone(300ms));
  const Status added = runOn(ex, [&] { return player->add(piece); });
  ASSERT_TRUE(added.ok()) << added.error().text;
  EXPECT_TRUE(eventually([&] { return framePattern(monitor.heard()).find("VV") != std::string::npos; }, 5s))
      << "nothing heard while the stream stays open: " << framePattern(monitor.heard());
  const Status finished = runOn(ex, [&] { return player->finish(); });
  EXPECT_TRUE(finished.ok()) << finished.error().text;
  onLoop(ex, [&] { player.reset(); });
}

}  // namespace
}  // namespace tamiro::test
