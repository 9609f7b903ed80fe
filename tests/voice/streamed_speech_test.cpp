// A streamed answer spoken piece by piece: one synthesis request per piece as soon as it is
// told, the pieces played in the order told whichever synthesis ends first, each fed to the
// player as its synthesis arrives, the busy flag up until the last has played, and a failing
// synthesis (also one that breaks off mid-way) told after the pieces.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/chat_stub.hpp"
#include "voice/wav_stream.hpp"
#include "voice_service.hpp"

namespace tamiro::test {
namespace {

const std::string kFirst = "Первое предложение, и в нём больше сорока знаков.";
const std::string kSecond = "Второе короче, но тоже длиннее сорока знаков.";

// The "input" of a synthesis request.
std::string inputOf(const StubRequest& r) {
  boost::system::error_code ec;
  const auto v = boost::json::parse(r.body, ec);
  if (ec || !v.is_object() || !v.as_object().contains("input")) return {};
  return std::string(v.at("input").as_string());
}

// A WAV whose samples are the text's bytes (padded to whole samples), so that what the player
// is fed shows which piece came when.
std::string wavOfText(const std::string& text) { return wrapWAV(text.size() % 2 == 0 ? text : text + " "); }

// What the player is fed of `pcm` in the format of the WAV file `like`.
std::string fed(const std::string& like, const std::string& pcm) {
  const std::string_view format = splitWAV(like)->format;
  return streamHeader(format) + streamSamples(format, pcm);
}

struct SpokenRig {
  FakeTools tools;  // first: the PATH is the stand-ins' before any thread of the service runs
  VoiceService s{"off", [](Config& cfg) {
                   cfg.voiceEnabled = true;
                   cfg.streamAnswers = true;
                 }};
  explicit SpokenRig(const std::string& player) {
    tools.add("ffplay", player);
    s.speech.setChatReply(eventStream(textChunks(kFirst + " " + kSecond, 6)));
  }
};

TEST(StreamedSpeech, PiecesPlayInTheOrderToldWhicheverSynthesisEndsFirst) {
  SpokenRig rig("cat > \"$OUT/input\"; sleep 0.3");
  // No reply goes before both requests have come, so an answer that waited for the first piece's
  // synthesis before asking for the second's never ends. The two come on connections of their
  // own, in either order. The first piece's synthesis then takes far longer than the second's.
  auto arrived = std::make_shared<int>(0);  // touched only on the stub's thread
  rig.s.speech.setSynthesisHandler([arrived](const StubRequest& r) {
    ++*arrived;
    StubResponse reply = StubResponse::text(200, wavOfText(inputOf(r)), "audio/wav");
    reply.holdUntil = [arrived] { return *arrived == 2; };
    if (inputOf(r) == kFirst) reply.delay = 600ms;
    return reply;
  });

  rig.s.game().chat("расскажи");
  ASSERT_TRUE(eventually([] { return !childrenNamed("ffplay").empty(); }, 10s));
  EXPECT_TRUE(busyNow(rig.s.app()));  // up while the pieces play
  ASSERT_TRUE(eventually([&] { return !busyNow(rig.s.app()); }, 10s));
  EXPECT_TRUE(childrenNamed("ffplay").empty());  // the flag dropped after the player ended

  EXPECT_EQ(rig.s.game().tells().size(), 3u);  // the greeting and the two pieces
  const auto syntheses = rig.s.speech.synthesis().requests();
  ASSERT_EQ(syntheses.size(), 2u);
  std::multiset<std::string> inputs;
  for (const auto& r : syntheses) inputs.insert(inputOf(r));
  EXPECT_EQ(inputs, (std::multiset<std::string>{kFirst, kSecond}));
  const std::string first = wavOfText(kFirst), second = wavOfText(kSecond);
  EXPECT_EQ(rig.tools.read("input"), fed(first, std::string(splitWAV(first)->pcm) + std::string(splitWAV(second)->pcm)));
  EXPECT_FALSE(rig.s.logged("dialogue: "));
}

TEST(StreamedSpeech, FailingSynthesisStopsTheSpeechAndIsToldAfterThePieces) {
  SpokenRig rig("cat > \"$OUT/input\"");
  rig.s.speech.setSynthesisHandler([](const StubRequest& r) {
    if (inputOf(r) == kSecond) return StubResponse::text(503, "busy");
    StubResponse reply = StubResponse::text(200, wavOfText(inputOf(r)), "audio/wav");
    reply.delay = 300ms;
    return reply;
  });
  const std::string error = "API 127.0.0.1:" + std::to_string(rig.s.speech.synthesis().port()) + ": HTTP 503";

  rig.s.game().chat("расскажи");
  ASSERT_TRUE(rig.s.game().waitForTell("Тамиро: " + error, 10s));
  const auto tells = rig.s.game().tells();
  EXPECT_EQ(std::vector<std::string>(tells.begin() + 1, tells.end()),
            (std::vector<std::string>{"Тамиро: " + kFirst, "Тамиро: " + kSecond, "Тамиро: " + error}));
  ASSERT_TRUE(eventually([&] { return !busyNow(rig.s.app()); }, 10s));
  EXPECT_TRUE(childrenNamed("ffplay").empty());
  EXPECT_TRUE(rig.s.logged("dialogue: " + error));
}

// The player has the header and the first samples of a piece while the rest of its synthesis is
// still held back by the stand-in.
TEST(StreamedSpeech, APieceIsFedToThePlayerWhileItsSynthesisArrives) {
  SpokenRig rig("cat > \"$OUT/input\"");
  const std::string first = wavOfText(kFirst), second = wavOfText(kSecond);
  const std::string opening = streamHeader(splitWAV(first)->format);
  constexpr std::size_t kFirstSamples = 8;
  auto heardEarly = std::make_shared<std::atomic<bool>>(false);
  rig.s.speech.setSynthesisHandler([&rig, heardEarly, opening](const StubRequest& r) {
    StubResponse reply = streamedSynthesis(wavOfText(inputOf(r)), {.firstBytes = kWAVHeaderBytes + kFirstSamples, .parts = 2});
    if (inputOf(r) == kFirst) {
      reply.parts.back().before = [&rig, heardEarly, opening] {
        *heardEarly = eventually([&] { return rig.tools.read("input").size() >= opening.size() + kFirstSamples; }, 10s);
      };
    }
    return reply;
  });

  rig.s.game().chat("расскажи");
  ASSERT_TRUE(eventually([&] { return rig.s.game().tells().size() == 3 && !busyNow(rig.s.app()); }, 20s));
  EXPECT_TRUE(*heardEarly) << "the player had nothing before the synthesis was whole";
  EXPECT_EQ(rig.tools.read("input"), fed(first, std::string(splitWAV(first)->pcm) + std::string(splitWAV(second)->pcm)));
  EXPECT_FALSE(rig.s.logged("dialogue: "));
}

// A synthesis body that breaks off: what came of it is played to its end, the next piece is not,
// and the failure is told after the pieces, as any failed synthesis is.
TEST(StreamedSpeech, ASynthesisThatBreaksOffIsPlayedAsFarAsItCame) {
  SpokenRig rig("cat > \"$OUT/input\"");
  const std::string first = wavOfText(kFirst);
  constexpr std::size_t kFirstSamples = 8;
  const StreamedWAV broken{.firstBytes = kWAVHeaderBytes + kFirstSamples, .parts = 3, .breakAfter = 1};
  rig.s.speech.setSynthesisHandler([broken](const StubRequest& r) {
    if (inputOf(r) == kFirst) return streamedSynthesis(wavOfText(kFirst), broken);
    StubResponse reply = StubResponse::text(200, wavOfText(inputOf(r)), "audio/wav");
    return reply;
  });

  rig.s.game().chat("расскажи");
  ASSERT_TRUE(eventually([&] { return rig.s.game().tells().size() == 4 && !busyNow(rig.s.app()); }, 20s));
  const auto tells = rig.s.game().tells();
  EXPECT_EQ(tells[1], "Тамиро: " + kFirst);
  EXPECT_EQ(tells[2], "Тамиро: " + kSecond);
  EXPECT_TRUE(rig.s.logged("dialogue: " + tells[3].substr(std::string("Тамиро: ").size()))) << tells[3];
  EXPECT_TRUE(childrenNamed("ffplay").empty());
  // The samples of the first part after the header, cut to whole samples.
  const std::size_t rest = first.size() - broken.firstBytes;
  std::size_t came = kFirstSamples + rest / 3;
  came -= came % 2;
  EXPECT_EQ(rig.tools.read("input"), fed(first, std::string(splitWAV(first)->pcm.substr(0, came))));
}

}  // namespace
}  // namespace tamiro::test
