// Streamed answers over real sockets: the model's reply read as it comes and told sentence by
// sentence, the world check before the first piece, text beside tool calls, and the failures a
// stream can have once some of it was told.
#include "dialogue/answer.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <string>
#include <vector>

#include "dialogue/chat_request.hpp"
#include "support/chat_stub.hpp"
#include "support/http_stub.hpp"
#include "support/wait.hpp"
#include "util/json.hpp"
#include "util/unicode.hpp"

#include "answer_rig.hpp"

namespace tamiro::test {
namespace {

constexpr const char* kUnfinished = "LLM не закончила ответ";

// Four sentences of 40 characters and more, as the model streams them.
const std::string kFirst = "Вокруг тебя лес, и солнце уже садится за холмы.";
const std::string kSecond = "Справа течёт река, а за ней видна деревня жителей.";
const std::string kThird = "Слева начинается тёмная пещера, туда лучше не ходить!";
const std::string kFourth = "Хочешь, я пойду с тобой и буду освещать дорогу?";

std::string told(const std::string& piece) { return "Тамиро: " + piece; }

// The "messages" of a request body.
struct MessagesOf {
  std::vector<Message>& messages;
  template <class V>
  void fields(V& v) {
    v("messages", messages);
  }
};

// `text` streamed without a finish reason: a reply cut before its end.
std::vector<std::string> unfinished(const std::string& text, std::size_t chars) {
  auto chunks = textChunks(text, chars);
  chunks.pop_back();
  return chunks;
}

struct StreamRig : Rig {
  StreamRig() : Rig([](Config& cfg) { cfg.streamAnswers = true; }) {}
};

// The answer's pieces are told while the model still writes: the stream stops after the first
// sentence until the game has that sentence.
TEST(StreamedAnswer, ToldSentenceBySentenceWhileTheReplyComes) {
  StreamRig rig;
  const std::string text = "\n" + kFirst + " " + kSecond + "\n" + kThird + " " + kFourth + "  ";
  StubResponse stream = eventStream(textChunks(text, 4));
  // The part that completes the first sentence is the one that brings the white space after it
  // (the line break, the sentence and the space, four characters a part).
  const std::size_t gateAt = (1 + unicode::countCodePoints(kFirst) + 1 + 3) / 4;
  std::atomic<bool> firstToldBeforeTheRest{false};
  stream.parts.insert(stream.parts.begin() + static_cast<std::ptrdiff_t>(gateAt),
                      StubResponse::Part{{}, "", [&] { firstToldBeforeTheRest = rig.c.game->waitForTell(told(kFirst), 10s); }});
  rig.chat.push(std::move(stream));

  const Status st = rig.ask(kQuestion);
  ASSERT_TRUE(st.ok()) << st.error().text;
  EXPECT_TRUE(firstToldBeforeTheRest);
  EXPECT_EQ(rig.told(), (std::vector<std::string>{told(kFirst), told(kSecond), told(kThird), told(kFourth)}));
  // One world check, before the first piece; the history holds the answer as a whole reply would.
  EXPECT_EQ(rig.ops(), (std::vector<std::string>{"context", "context"}));
  const std::string whole = kFirst + " " + kSecond + "\n" + kThird + " " + kFourth;
  EXPECT_EQ(readFile(rig.historyFile()), json::encode(std::vector<Message>{{"user", kQuestion}, {"assistant", whole}}));

  // The request is the one streaming off sends, but for "stream":true.
  const std::string body = rig.chat.bodies().at(0);
  std::vector<Message> sentMessages;
  MessagesOf read{sentMessages};
  ASSERT_TRUE(json::decode(body, read).ok());
  std::string asked = chatRequestBody(kModel, sentMessages, false);
  const std::string off = R"("stream":false)";
  asked.replace(asked.find(off), off.size(), R"("stream":true)");
  EXPECT_EQ(body, asked);
  EXPECT_EQ(rig.chat.requests().at(0).values("Content-Type"), std::vector<std::string>{"application/json"});
}

struct StreamCase {
  const char* name;
  std::function<void(Rig&)> script;
  std::string error;  // empty: the answer succeeds; "*": any text of the transport or the reader
  std::vector<std::string> told;
  bool saved;
  std::function<void(Rig&)> check = {};
};

StubResponse stopsAfter(std::vector<std::string> chunks, StubResponse::Action end) {
  StubResponse r = eventStream(chunks, 0ms, false);
  r.partsEnd = end;
  return r;
}

TEST(StreamedAnswer, OutcomesTable) {
  const std::string toolText = "Сейчас посмотрю, что вокруг, и пойду за тобой. ";
  const StreamCase rows[] = {
      {"text beside tool calls is told; only the final reply's text is saved",
       [&](Rig& rig) {
         // Two calls whose deltas interleave, with text between them.
         rig.chat.pushStream({contentChunk(toolText.substr(0, 13)), toolCallChunk(1, "c2", "tamiro_action", R"({"action")"),
                              toolCallChunk(0, "c1", "tamiro_action", R"({"action":"lo)"), contentChunk(toolText.substr(13)),
                              toolCallChunk(1, "", "", R"(:"follow"})"), toolCallChunk(0, "", "", R"(ok"})"),
                              finishChunk("tool_calls")});
         rig.chat.pushStream(textChunks(kFirst));
       },
       "", {told(std::string(unicode::trimSpace(toolText))), told(kFirst)}, true,
       [&](Rig& rig) {
         const auto actions = rig.actions();
         ASSERT_EQ(actions.size(), 2u);
         EXPECT_EQ(actions[0].op, "look");
         EXPECT_EQ(actions[1].op, "follow");
         // The assistant message goes back to the model as a whole reply would have carried it.
         const auto second = rig.chat.messages(1);
         ASSERT_EQ(second.size(), 5u);
         EXPECT_EQ(json::write(second[2]),
                   json::write(bj::parse(R"({"role":"assistant","content":")" + toolText + R"(","tool_calls":[)"
                                         R"({"id":"c1","type":"function","function":{"name":"tamiro_action","arguments":"{\"action\":\"look\"}"}},)"
                                         R"({"id":"c2","type":"function","function":{"name":"tamiro_action","arguments":"{\"action\":\"follow\"}"}}]})")));
         EXPECT_EQ(str(second[3], "tool_call_id"), "c1");
         EXPECT_EQ(str(second[4], "tool_call_id"), "c2");
         EXPECT_EQ(readFile(rig.historyFile()), json::encode(std::vector<Message>{{"user", kQuestion}, {"assistant", kFirst}}));
         // Both replies were read to their end, so the second call went over the first's connection.
         EXPECT_EQ(rig.chat.connections(), 1u);
       }},
      {"white space that comes alone still ends a sentence",
       [](Rig& rig) {
         rig.chat.pushStream({contentChunk(kFirst), contentChunk(" "), contentChunk(kSecond), finishChunk("stop")});
       },
       "", {told(kFirst), told(kSecond)}, true},
      {"another world before the first piece: nothing told",
       [](Rig& rig) {
         rig.chat.pushStream(textChunks(kFirst + " " + kSecond));
         nthContext(rig, 2, [](const std::string& id) { return WorldAddon::contextReply(id, "world-2"); });
       },
       kWorldChanged, {}, false},
      {"a server that ignores the request to stream: the whole reply, told by sentences",
       [](Rig& rig) { rig.chat.pushText(kFirst + " " + kSecond); }, "", {told(kFirst), told(kSecond)}, true},
      {"a stream broken after a sentence: the unfinished one is never told",
       [](Rig& rig) { rig.chat.push(stopsAfter(unfinished(kFirst + " " + std::string(unicode::firstCodePoints(kSecond, 12)), 8),
                                   StubResponse::Action::kClose)); },
       "*", {told(kFirst)}, false},
      {"an error event after a sentence",
       [](Rig& rig) {
         rig.chat.pushStream({contentChunk(kFirst + " Ещё"), R"({"error":{"message":"The server had an error"}})"});
       },
       "The server had an error", {told(kFirst)}, false},
      {"a stream that ends without [DONE] or a finish reason",
       [](Rig& rig) { rig.chat.push(stopsAfter({contentChunk(kFirst + " " + kSecond)}, StubResponse::Action::kAnswer)); },
       kUnfinished, {told(kFirst)}, false},
      {"a finish reason without [DONE] is a whole reply",
       [](Rig& rig) { rig.chat.push(stopsAfter(textChunks(kFirst), StubResponse::Action::kAnswer)); }, "", {told(kFirst)}, true},
      {"malformed data", [](Rig& rig) { rig.chat.pushStream({R"({"choices":[{"delta":{"content":"Прив)"}); }, "*", {}, false},
      {"a stream with nothing but [DONE]", [](Rig& rig) { rig.chat.pushStream({}); }, kEmptyReply, {}, false},
      {"a final reply of white space", [](Rig& rig) { rig.chat.pushStream(textChunks(" \n ")); }, kNoText, {}, false},
      {"tool calls in six streamed replies reach the round limit",
       [](Rig& rig) {
         for (int i = 0; i < 6; ++i)
           rig.chat.pushStream({toolCallChunk(0, "r" + std::to_string(i), "tamiro_action", actionArguments("look")),
                                finishChunk("tool_calls")});
       },
       kRoundLimit, {}, false, [](Rig& rig) { EXPECT_EQ(rig.actions().size(), 6u); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StreamRig rig;
    row.script(rig);
    const Status st = rig.ask(kQuestion);
    if (row.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().text;
    } else {
      ASSERT_FALSE(st.ok());
      if (row.error == "*") {
        EXPECT_FALSE(st.error().text.empty());
        for (const char* fixed : {kUnfinished, kEmptyReply, kNoText, kWorldChanged}) EXPECT_NE(st.error().text, fixed);
      } else {
        EXPECT_EQ(st.error().text, row.error);
      }
    }
    EXPECT_EQ(rig.told(), row.told);
    EXPECT_EQ(rig.historySaved(), row.saved);
    EXPECT_FALSE(busyNow(rig.app()));
    if (row.check) row.check(rig);
  }
}

// Through the worker, as the player sees it: the error once after the pieces told, then the next
// question answered as usual.
TEST(StreamedAnswer, FailureAfterPiecesIsToldOnceAndServingGoesOn) {
  StreamRig rig;
  rig.chat.push(stopsAfter(unfinished(kFirst + " " + std::string(unicode::firstCodePoints(kSecond, 20)), 6),
                           StubResponse::Action::kReset));
  rig.chat.pushStream(textChunks(kThird));

  rig.c.game->chat("Тамиро, что там?");
  rig.c.game->chat("Тамиро, а теперь?");
  ASSERT_TRUE(rig.c.game->waitForTell(told(kThird), 10s));
  const auto lines = rig.told();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], told(kFirst));
  EXPECT_TRUE(lines[1].starts_with("Тамиро: ")) << lines[1];
  EXPECT_NE(lines[1], told(kSecond));
  EXPECT_TRUE(rig.c.log.contains("dialogue: " + lines[1].substr(std::string("Тамиро: ").size())));
  EXPECT_EQ(lines[2], told(kThird));
  // Only the answered question is in the history, saved once its reply has ended.
  ASSERT_TRUE(eventually([&] { return rig.historySaved(); }));
  EXPECT_EQ(readFile(rig.historyFile()), json::encode(std::vector<Message>{{"user", "а теперь?"}, {"assistant", kThird}}));
}

}  // namespace
}  // namespace tamiro::test
