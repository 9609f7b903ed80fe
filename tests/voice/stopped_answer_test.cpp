// An answer stopped at every stage it can wait in, by ending its session and by stopping the
// service: nothing ends the process, no player is left running, and (under the sanitizers)
// nothing leaks or races. Streamed and spoken, so that every stage has a wait of its own.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/endpoint.hpp"
#include "support/chat_stub.hpp"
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
};

struct Stage {
  const char* name;
  std::function<void(StopRig&)> arrange;
  std::function<bool(StopRig&)> reached;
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
       [](StopRig& r) { return r.told(kPieceOne); }},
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
       [](StopRig& r) { return !r.s.speech.synthesis().requests().empty(); }},
      {"playing", [](StopRig& r) { r.tools.add("ffplay", "cat > /dev/null; sleep 30"); },
       [](StopRig& r) { return r.told(kPieceTwo) && !childrenNamed("ffplay").empty(); }},
      {"between pieces",
       [](StopRig& r) {
         r.s.speech.setSynthesisHandler([](const StubRequest& q) {
           return q.body.find(kPieceTwo) != std::string::npos ? hangingReply() : spokenWAV();
         });
       },
       [](StopRig& r) {
         return r.s.speech.synthesis().requests().size() == 2 && !childrenNamed("ffplay").empty();
       }},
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

}  // namespace
}  // namespace tamiro::test
