// A streamed reply put together from its chunks, and a streamed answer cut into the lines told.
#include "dialogue/streamed_reply.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dialogue/sentence_pieces.hpp"
#include "support/chat_stub.hpp"
#include "util/json.hpp"
#include "util/unicode.hpp"

namespace tamiro::test {
namespace {

struct Read {
  std::string text;  // what the chunks added to the content, in order
  std::optional<std::string> error;
  StreamedReply reply;
};

Read readChunks(const std::vector<std::string>& chunks) {
  Read r;
  for (const auto& c : chunks) {
    auto added = r.reply.add(c);
    if (!added) {
      r.error = added.error().text;
      break;
    }
    r.text += *added;
  }
  return r;
}

TEST(StreamedReply, TextJoinsAndEndsAsAWholeReplyWould) {
  const Read r = readChunks({R"({"choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})",
                             contentChunk("При"), contentChunk("вет"), R"({"choices":[{"delta":{"content":null}}]})",
                             R"({"choices":[],"usage":{"total_tokens":3}})", finishChunk("stop"), "[DONE]"});
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.text, "Привет");
  EXPECT_TRUE(r.reply.done());
  EXPECT_EQ(r.reply.finishReason(), "stop");
  auto m = r.reply.message();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(json::encode(*m), R"({"role":"assistant","content":"Привет"})");
}

// Two calls whose deltas interleave and come in reverse order of index, with text beside them.
TEST(StreamedReply, InterleavedToolCallsMergeByIndex) {
  const Read r = readChunks({
      contentChunk("Сейчас "),
      toolCallChunk(1, "call_b", "tamiro_action", R"({"act)"),
      toolCallChunk(0, "call_a", "tamiro_action", ""),
      contentChunk("сделаю."),
      toolCallChunk(0, "", "", R"({"action":"look"})"),
      toolCallChunk(1, "", "", R"(ion":"follow"})"),
      finishChunk("tool_calls"),
  });
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_FALSE(r.reply.done());
  EXPECT_TRUE(r.reply.complete());  // a finish reason without [DONE] is a whole reply too
  auto m = r.reply.message();
  ASSERT_TRUE(m.ok()) << m.error().text;
  EXPECT_EQ(json::encode(*m),
            R"({"role":"assistant","content":"Сейчас сделаю.","tool_calls":[)"
            R"({"id":"call_a","type":"function","function":{"name":"tamiro_action","arguments":"{\"action\":\"look\"}"}},)"
            R"({"id":"call_b","type":"function","function":{"name":"tamiro_action","arguments":"{\"action\":\"follow\"}"}}]})");
}

TEST(StreamedReply, BadChunksTable) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string error;  // empty: the JSON reader's own text
    bool atTheEnd = false;  // the chunks read, the message fails
  };
  const Case cases[] = {
      {"malformed JSON", {contentChunk("a"), R"({"choices":[{"delta":{"content":"b"})"}, ""},
      {"not an object", {"[1,2]"}, "LLM прислала в потоке не объект"},
      {"an error event", {contentChunk("a"), R"({"error":{"message":"rate limited","code":429}})"}, "rate limited"},
      {"an error event without a message", {R"({"error":{"code":500}})"}, "LLM сообщила об ошибке"},
      {"data after [DONE]", {"[DONE]", contentChunk("a")}, "LLM прислала данные после [DONE]"},
      {"a negative index", {toolCallChunk(-1, "x", "tamiro_action", "{}")}, "LLM прислала вызов инструмента с неверным номером"},
      {"a huge index", {R"({"choices":[{"delta":{"tool_calls":[{"index":4000000000,"id":"x"}]}}]})"},
       "LLM прислала вызов инструмента с неверным номером"},
      {"an index that is no number", {R"({"choices":[{"delta":{"tool_calls":[{"index":"0"}]}}]})"},
       "LLM прислала вызов инструмента с неверным номером"},
      {"indexes with a gap", {toolCallChunk(0, "a", "tamiro_action", "{}"), toolCallChunk(2, "c", "tamiro_action", "{}")},
       "LLM прислала вызовы инструмента с пропуском", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Read r = readChunks(c.chunks);
    std::optional<std::string> error = r.error;
    if (c.atTheEnd) {
      ASSERT_FALSE(error) << *error;
      auto m = r.reply.message();
      if (!m) error = m.error().text;
    }
    ASSERT_TRUE(error.has_value());
    if (c.error.empty()) EXPECT_FALSE(error->empty());
    else EXPECT_EQ(*error, c.error);
  }
}

// ---------------------------------------------------------------------------------------------

std::vector<std::string> cut(const std::vector<std::string>& deltas, std::size_t maxChars = 1800) {
  SentencePieces pieces(maxChars);
  std::vector<std::string> out;
  for (const auto& d : deltas)
    for (auto& p : pieces.add(d)) out.push_back(p);
  if (auto last = pieces.finish()) out.push_back(*last);
  return out;
}

// Each delta a few bytes, as a stream brings them, cut even inside characters.
std::vector<std::string> bytesOf(const std::string& text, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size(); at += n) out.push_back(text.substr(at, n));
  return out;
}

TEST(SentencePieces, PiecesTable) {
  const std::string a = "Первое предложение, в нём больше сорока знаков.";  // 47 characters
  const std::string b = "Второе тоже достаточно длинное для своей строки!";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"sentences of 40 characters and more stand alone", "  " + a + " " + b + "\n", {a, b}},
      {"short sentences join the next", "Да. Нет! Может быть? " + a + " Конец.", {"Да. Нет! Может быть? " + a, "Конец."}},
      {"an ellipsis ends a sentence", "Хм… дай подумать, что тут можно сделать сейчас… Ладно.",
       {"Хм… дай подумать, что тут можно сделать сейчас…", "Ладно."}},
      {"a line break ends a sentence", "Список того, что нужно для постройки дома:\n- доски", {"Список того, что нужно для постройки дома:", "- доски"}},
      {"a point inside a number does not", "Версия 1.21 вышла, и в ней есть много нового и интересного. Да",
       {"Версия 1.21 вышла, и в ней есть много нового и интересного.", "Да"}},
      {"a point at the very end waits for what follows", a, {a}},
      {"only white space tells nothing", " \n\t ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cut({c.text}), c.pieces);
    for (std::size_t n : {1, 3, 4}) EXPECT_EQ(cut(bytesOf(c.text, n)), c.pieces) << n << "-byte deltas";
  }
}

// The cut applies to the pieces together, as to a whole answer: they tell what the first
// characters of the trimmed answer hold, and nothing later.
TEST(SentencePieces, CutAppliesToTheWholeAnswer) {
  const std::string sentence = "Это предложение ровно из пятидесяти знаков, вот так.";  // 52 characters
  std::string text = "\n ";
  for (int i = 0; i < 5; ++i) text += sentence + " ";
  const auto pieces = cut(bytesOf(text, 7), 120);
  EXPECT_EQ(pieces, (std::vector<std::string>{sentence, sentence, "Это предложени"}));
  // What they tell is what a whole answer cut the same way would say.
  std::string joined;
  for (const auto& p : pieces) joined += p + " ";
  EXPECT_EQ(joined.substr(0, joined.size() - 1), std::string(unicode::trimSpace(unicode::firstCodePoints(unicode::trimSpace(text), 120))));
}

}  // namespace
}  // namespace tamiro::test
