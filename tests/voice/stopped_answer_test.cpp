// An answer stopped at every stage it can wait in, by ending its session, by stopping the
// service and by the player's interruption: nothing ends the process, no player is left running,
// and (under the sanitizers) nothing leaks or races. Streamed and spoken, so that every stage
// has a wait of its own.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/endpoint.hpp"
#include "dialogue/history.hpp"
#include "dialogue/message.hpp"
#include "support/chat_stub.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "voice/wav_stream.hpp"
#include "voice_service.hpp"

namespace tamiro::test {
namespace {

using namespace std::chrono_literals;

const std::string kPieceOne = "Первое предложение, и в нём больше сорока знаков.";
const std::string kPieceTwo = "Второе короче, но тоже длиннее сорока знаков.";

StubResponse hangingReply() {
  StubResponse r = StubResponse::text(200, "");
  r.action = StubResponse::Action::kHang;
  return r;
}

StubResponse spokenWAV() { return StubResponse::text(200, wrapWAV(std::string(3200, '\0')), "audio/wav"); }

// Two spoken pieces, streamed; each row makes the answer wait somewhere for good.
struct StopRig {
  FakeTools tools;  // first: the PATH is the stand-ins' before any thread of the service runs
  VoiceService s{"off", [](Config& cfg) {
                   cfg.voiceEnabled = true;
                   cfg.streamAnswers = true;
                 }};
  StopRig() {
    tools.add("ffplay", "cat > /dev/null");
    s.speech.setChatReply(eventStream(textChunks(kPieceOne + " " + kPieceTwo, 6)));
    s.speech.setSynthesisReply(spokenWAV());
  }
  bool told(const std::string& piece) {
    for (const auto& t : s.game().tells())
      if (t == "Тамиро: " + piece) return true;
    return false;
  }
  bool asked(const std::string& op) {
    for (const auto& r : s.addon.requests())
      if (r.op == op) return true;
    return false;
  }
  // The history file of the question, empty while none is saved.
  std::string history() {
    const auto player = onLoop(s.c->loop(), [&] { return s.c->session->playerName(); });
    auto file = fs::readFile(historyPath(s.c->service.dir(), s.addon.worldId(), player));
    return file ? *file : std::string();
  }
};

// What the history holds once the question was asked and its answer stopped by the player: the
// text told of it; nothing when none was.
enum class Filed { nothing, firstPiece, both };

struct Stage {
  const char* name;
  std::function<void(StopRig&)> arrange;
  std::function<bool(StopRig&)> reached;
  Filed filed = Filed::nothing;
};

const std::vector<Stage>& stages() {
  static const std::vector<Stage> all = {
      {"waiting for the world",
       [](StopRig& r) {
         r.s.addon.onRequest([](const BridgeRequest& q, Reply& reply) {
           if (q.op == "context") reply.send = false;
         });
       },
       [](StopRig& r) { return r.asked("context"); }},
      {"waiting for the model's first byte", [](StopRig& r) { r.s.speech.setChatReply(hangingReply()); },
       [](StopRig& r) { return !r.s.speech.chat().requests().empty(); }},
      {"mid-stream",
       [](StopRig& r) {
         auto chunks = textChunks(kPieceOne + " " + kPieceTwo, 6);
         chunks.pop_back();  // no finish: the reply stops in its second sentence
         chunks.pop_back();
         StubResponse reply = eventStream(chunks, 0ms, false);
         reply.partsEnd = StubResponse::Action::kHang;
         r.s.speech.setChatReply(reply);
       },
       [](StopRig& r) { return r.told(kPieceOne); }, Filed::firstPiece},
      {"mid-tool-call",
       [](StopRig& r) {
         r.s.speech.setChatReply(eventStream(
             {toolCallChunk(0, "call-1", "tamiro_action", R"({"action":"look","arguments":{}})"),
              finishChunk("tool_calls")}));
         r.s.addon.onRequest([](const BridgeRequest& q, Reply& reply) {
           if (q.op == "look") reply.send = false;
         });
       },
       [](StopRig& r) { return r.asked("look"); }},
      {"waiting for synthesis", [](StopRig& r) { r.s.speech.setSynthesisReply(hangingReply()); },
       [](StopRig& r) { return !r.s.speech.synthesis().requests().empty(); }, Filed::both},
      {"playing", [](StopRig& r) { r.tools.add("ffplay", "cat > /dev/null; sleep 30"); },
       [](StopRig& r) { return r.told(kPieceTwo) && !childrenNamed("ffplay").empty(); }, Filed::both},
      {"playing a synthesis still arriving",
       [](StopRig& r) {
         r.tools.add("ffplay", "cat > /dev/null; sleep 30");
         StubResponse reply = streamedSynthesis(spokenWAV().body, {.firstBytes = kWAVHeaderBytes + 800, .parts = 2});
         reply.parts.pop_back();  // the rest never comes
         reply.partsEnd = StubResponse::Action::kHang;
         r.s.speech.setSynthesisReply(reply);
       },
       [](StopRig& r) {
         return r.s.speech.synthesis().requests().size() == 2 && !childrenNamed("ffplay").empty();
       },
       Filed::both},
      {"between pieces",
       [](StopRig& r) {
         r.s.speech.setSynthesisHandler([](const StubRequest& q) {
           return q.body.find(kPieceTwo) != std::string::npos ? hangingReply() : spokenWAV();
         });
       },
       [](StopRig& r) {
         return r.s.speech.synthesis().requests().size() == 2 && !childrenNamed("ffplay").empty();
       },
       Filed::both},
  };
  return all;
}

enum class Stop { endSession, stopService };

void stopAt(const Stage& stage, Stop how) {
  SCOPED_TRACE(std::string(stage.name) + (how == Stop::endSession ? ", session ended" : ", service stopped"));
  {
    StopRig rig;
    stage.arrange(rig);
    rig.s.game().chat("расскажи");
    ASSERT_TRUE(eventually([&] { return stage.reached(rig); }, 10s));
    ASSERT_TRUE(busyNow(rig.s.app())) << "the answer is over before it was stopped";
    if (how == Stop::endSession) {
      const auto session = rig.s.c->session;
      session->cancel();
      ASSERT_TRUE(eventually([&] { return onLoop(rig.s.c->loop(), [&] { return session->ended(); }); }, 10s));
    } else {
      rig.s.c->service.endpoint().stop();
    }
  }
  EXPECT_TRUE(eventually([] { return childrenNamed("ffplay").empty(); }, 5s));
}

TEST(StoppedAnswer, EndingTheSessionAtEveryStage) {
  for (const auto& stage : stages()) stopAt(stage, Stop::endSession);
}

TEST(StoppedAnswer, StoppingTheServiceAtEveryStage) {
  for (const auto& stage : stages()) stopAt(stage, Stop::stopService);
}

// The player stops the answer: its speech ends and the voice gate opens while the session goes
// on; what was told is filed, and the next question is answered as if nothing had happened.
TEST(StoppedAnswer, InterruptedByThePlayerAtEveryStage) {
  const std::string both = kPieceOne + " " + kPieceTwo;
  const std::string next = "Следующий ответ.";
  for (const auto& stage : stages()) {
    SCOPED_TRACE(stage.name);
    StopRig rig;
    stage.arrange(rig);
    rig.s.game().chat("расскажи");
    ASSERT_TRUE(eventually([&] { return stage.reached(rig); }, 10s));
    const auto companion = rig.s.c->companion;
    EXPECT_FALSE(onLoop(rig.s.c->loop(), [&] { return companion->interrupted(); }));
    ASSERT_TRUE(onLoop(rig.s.c->loop(), [&] { return companion->interrupt(); }));
    EXPECT_FALSE(onLoop(rig.s.c->loop(), [&] { return companion->interrupt(); })) << "stopped twice";
    EXPECT_TRUE(eventually([&] { return !busyNow(rig.s.app()) && childrenNamed("ffplay").empty(); }, 5s));
    EXPECT_FALSE(onLoop(rig.s.c->loop(), [&] { return companion->interrupt(); })) << "nothing left to stop";

    const std::string expected = stage.filed == Filed::nothing    ? ""
                                 : stage.filed == Filed::firstPiece ? kPieceOne
                                                                    : both;
    if (expected.empty()) {
      EXPECT_EQ(rig.history(), "");
    } else {
      EXPECT_TRUE(eventually([&] { return !rig.history().empty(); }, 5s));
      EXPECT_EQ(rig.history(), json::encode(std::vector<Message>{{"user", "расскажи"}, {"assistant", expected}}));
    }

    // The stand-ins behave again; the worker takes the next question.
    rig.s.addon.onRequest({});
    rig.s.speech.setChatReply(eventStream(textChunks(next, 6)));
    rig.s.speech.setSynthesisReply(spokenWAV());
    rig.tools.add("ffplay", "cat > /dev/null");
    rig.s.game().chat("а дальше?");
    EXPECT_TRUE(eventually([&] { return rig.told(next); }, 10s));
    EXPECT_EQ(rig.s.tellsOf(std::string("Тамиро: ") + kCanceled), 0u) << "the stop is no failure to tell";
    EXPECT_FALSE(onLoop(rig.s.c->loop(), [&] { return rig.s.c->session->ended(); }));
  }
}

// A whole (not streamed) answer stopped while its synthesis is awaited and while it plays.
TEST(StoppedAnswer, WholeAnswerInterruptedWhileSynthesizedAndWhilePlaying) {
  for (const bool playing : {false, true}) {
    SCOPED_TRACE(playing ? "playing" : "waiting for synthesis");
    FakeTools tools;
    VoiceService s{"off", [](Config& cfg) { cfg.voiceEnabled = true; }};
    tools.add("ffplay", "cat > /dev/null; sleep 30");
    s.speech.setSynthesisReply(playing ? spokenWAV() : hangingReply());
    s.game().chat("расскажи");
    ASSERT_TRUE(eventually([&] {
      return playing ? !childrenNamed("ffplay").empty() : !s.speech.synthesis().requests().empty();
    }, 10s));
    const auto companion = s.c->companion;
    ASSERT_TRUE(onLoop(s.c->loop(), [&] { return companion->interrupt(); }));
    EXPECT_TRUE(eventually([&] { return !busyNow(s.app()) && childrenNamed("ffplay").empty(); }, 5s));
    EXPECT_EQ(s.tellsOf(kAnswerTold), 1u);
  }
}

}  // namespace
}  // namespace tamiro::test
