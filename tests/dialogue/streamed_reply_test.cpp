// A streamed reply put together from its chunks, and a streamed answer cut into the lines told.
#include "dialogue/streamed_reply.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dialogue/chat_request.hpp"
#include "dialogue/sentence_pieces.hpp"
#include "support/chat_stub.hpp"
#include "util/json.hpp"
#include "util/unicode.hpp"

namespace tamiro::test {
namespace {

// What one run of readChunks leaves for the checks: text is gathered from what each add()
// returned, while reply keeps its own state for finished() and message(). The tests can therefore
// compare what was told along the way with the message put together at the end.
struct Read {
  std::string text;  // what the chunks added to the content, in order
  // Set by the first chunk that add() refuses; text then keeps what the chunks before it added.
  std::optional<std::string> error;
  StreamedReply reply;
};

// Feeds the chunks in order and stops at the first error, so nothing after a refused chunk reaches
// the reply. It does not call finished() or message(): some failures show only there, and the
// tests ask for them separately.
Read readChunks(const std::vector<std::string>& chunks) {
  Read r;
  for (const auto& c : chunks) {
    auto added = r.reply.add(c);
    if (!added) {
      r.error = added.error().text;
      break;
    }
    // add() gives back only what this chunk brought, which may be empty, so the pieces have to be
    // appended here.
    r.text += *added;
  }
  return r;
}

// `n` whole calls at index 0, each with an id of its own.
std::vector<std::string> manyCalls(int n) {
  std::vector<std::string> out;
  // The ids must differ. With the index fixed at 0, a named piece under a new id opens another
  // call, while a repeated id would continue the first one and all n chunks would merge into a
  // single call.
  for (int i = 0; i < n; ++i) out.push_back(toolCallChunk(0, "c" + std::to_string(i), "tamiro_action", "{}"));
  return out;
}

TEST(StreamedReply, TextJoinsAndEndsAsAWholeReplyWould) {
  // Only two of these chunks carry text. The opening role with empty content, the null content,
  // the usage chunk without choices and the finish chunk must all be accepted and add nothing.
  const Read r = readChunks({R"({"choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})",
                             contentChunk("При"), contentChunk("вет"), R"({"choices":[{"delta":{"content":null}}]})",
                             R"({"choices":[],"usage":{"total_tokens":3}})", finishChunk("stop"), "[DONE]"});
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.text, "Привет");
  EXPECT_TRUE(r.reply.done());
  EXPECT_EQ(r.reply.finishReason(), "stop");
  auto m = r.reply.message();
  ASSERT_TRUE(m.ok());
  // The encoded message has no tool_calls key when no call came, and neither the usage nor the
  // finish reason gets into it.
  EXPECT_EQ(json::encode(*m), R"({"role":"assistant","content":"Привет"})");
}

// Two calls whose deltas interleave and come in reverse order of index, with text beside them.
TEST(StreamedReply, InterleavedToolCallsMergeByIndex) {
  // call_b opens first but has index 1, and its arguments break inside a key: {"act and then
  // ion":"follow"}. The later pieces are built with an empty id and name, so only the index ties
  // them to their call. Both text chunks join around the calls.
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
  // No [DONE] was fed, so done() stays false, while finished() goes by the finish reason alone.
  EXPECT_FALSE(r.reply.done());
  EXPECT_TRUE(r.reply.finished().ok());  // a finish reason without [DONE] is a whole reply too
  auto m = r.reply.message();
  ASSERT_TRUE(m.ok()) << m.error().text;
  EXPECT_EQ(json::encode(*m),
            R"({"role":"assistant","content":"Сейчас сделаю.","tool_calls":[)"
            R"({"id":"call_a","type":"function","function":{"name":"tamiro_action","arguments":"{\"action\":\"look\"}"}},)"
            R"({"id":"call_b","type":"function","function":{"name":"tamiro_action","arguments":"{\"action\":\"follow\"}"}}]})");
}

// How calls are told apart when servers do not number them as they should. Each row's calls
// are what the world must receive, in order.
TEST(StreamedReply, ToolCallShapesTable) {
  // The raw strings keep their backslashes, so these values are already escaped for pasting inside
  // a JSON string. The expected arguments below have no backslashes because reading the chunk
  // removes them.
  const std::string look = R"({\"action\":\"look\"})";
  const std::string follow = R"({\"action\":\"follow\"})";
  // Wraps one or more comma-separated call objects into a single chunk, which is how a row puts
  // two calls into one delta.
  auto delta = [](const std::string& calls) { return R"({"choices":[{"index":0,"delta":{"tool_calls":[)" + calls + "]}}]}"; };
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<ToolCall> calls;  // type "function" unless the chunks leave it out
  };
  // Rows whose chunks leave the type out pass "" here: the reply must keep it empty and not fill
  // in "function".
  auto call = [](std::string id, std::string args, std::string type = "function") {
    return ToolCall{std::move(id), std::move(type), {"tamiro_action", std::move(args)}};
  };
  // Together the rows fix when a piece opens a call. A new id does so only along with a name: at
  // index 0, b with a name starts a second call, but x1 with an empty name just adds its arguments
  // to a. A piece without index, id or name continues the latest call, so {"action": and "look"}
  // become one argument text. A call that reuses index 0 after index 1 was seen goes to the end,
  // giving a, b, c and not a, c, b.
  const Case cases[] = {
      {"no index, two whole calls in one delta",
       {delta(R"({"id":"a","type":"function","function":{"name":"tamiro_action","arguments":")" + look + R"("}},)"
              R"({"id":"b","type":"function","function":{"name":"tamiro_action","arguments":")" + follow + R"("}})")},
       {call("a", R"({"action":"look"})"), call("b", R"({"action":"follow"})")}},
      {"no index, whole calls one delta each",
       {delta(R"({"id":"a","type":"function","function":{"name":"tamiro_action","arguments":")" + look + R"("}})"),
        delta(R"({"id":"b","type":"function","function":{"name":"tamiro_action","arguments":")" + follow + R"("}})")},
       {call("a", R"({"action":"look"})"), call("b", R"({"action":"follow"})")}},
      {"no index and no id: whole calls of the same name, one delta each",
       {delta(R"({"type":"function","function":{"name":"tamiro_action","arguments":")" + look + R"("}})"),
        delta(R"({"type":"function","function":{"name":"tamiro_action","arguments":")" + follow + R"("}})")},
       {call("", R"({"action":"look"})"), call("", R"({"action":"follow"})")}},
      {"no index, another name starts another call",
       {delta(R"({"id":"a","function":{"name":"tamiro_action","arguments":"{\"action\":"}})"),
        delta(R"({"function":{"arguments":"\"look\"}"}})"),
        delta(R"({"function":{"name":"other","arguments":"{}"}})")},
       {call("a", R"({"action":"look"})", ""), ToolCall{"", "", {"other", "{}"}}}},
      {"index 0 for every call, each with its own id, arguments in pieces",
       {delta(R"({"index":0,"id":"a","type":"function","function":{"name":"tamiro_action","arguments":""}})"),
        delta(R"({"index":0,"function":{"arguments":")" + look + R"("}})"),
        delta(R"({"index":0,"id":"b","type":"function","function":{"name":"tamiro_action","arguments":"{\"action\":"}})"),
        delta(R"({"index":0,"function":{"arguments":"\"follow\"}"}})")},
       {call("a", R"({"action":"look"})"), call("b", R"({"action":"follow"})")}},
      {"a new id on every piece with an empty name: one call, its first id",
       {delta(R"({"index":0,"id":"a","type":"function","function":{"name":"tamiro_action","arguments":""}})"),
        delta(R"({"index":0,"id":"x1","type":"function","function":{"name":"","arguments":"{\"action\""}})"),
        delta(R"({"index":0,"id":"x2","type":"function","function":{"name":"","arguments":":\"look\"}"}})"),
        delta(R"({"index":0,"id":"x3","type":"function","function":{"name":"","arguments":""}})"),
        delta(R"({"index":1,"id":"b","type":"function","function":{"name":"tamiro_action","arguments":""}})"),
        delta(R"({"index":1,"id":"x4","type":"function","function":{"name":"","arguments":")" + follow + R"("}})")},
       {call("a", R"({"action":"look"})"), call("b", R"({"action":"follow"})")}},
      {"the same id again with the rest of the arguments is the same call",
       {delta(R"({"index":0,"id":"a","type":"function","function":{"name":"tamiro_action","arguments":"{\"action\":"}})"),
        delta(R"({"index":0,"id":"a","type":"function","function":{"name":"tamiro_action","arguments":"\"look\"}"}})")},
       {call("a", R"({"action":"look"})")}},
      {"calls at a reused index follow the first ones",
       {delta(R"({"index":0,"id":"a","function":{"name":"tamiro_action","arguments":")" + look + R"("}})"),
        delta(R"({"index":1,"id":"b","function":{"name":"tamiro_action","arguments":")" + follow + R"("}})"),
        delta(R"({"index":0,"id":"c","function":{"name":"tamiro_action","arguments":"{}"}})")},
       {call("a", R"({"action":"look"})", ""), call("b", R"({"action":"follow"})", ""), call("c", "{}", "")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Read r = readChunks(c.chunks);
    ASSERT_FALSE(r.error) << *r.error;
    auto m = r.reply.message();
    ASSERT_TRUE(m.ok()) << m.error().text;
    // Comparing the encoded lists checks the order of the calls along with their fields, and a
    // failure prints both sides in full.
    EXPECT_EQ(json::encode(m->toolCalls), json::encode(c.calls));
  }
}

// Only "text" parts and "content" strings are the answer; what a model thinks is never told.
TEST(StreamedReply, TextOfTypedPartsAndReasoning) {
  // The first chunk nests a "text" part inside a thinking part, so the reader must look at
  // top-level parts only. In the second, "хм" is dropped from between "При" and "вет". An image, a
  // bare string in the list and a text that is a number are skipped without an error, and the last
  // chunk's text counts although it also carries the finish reason.
  const Read r = readChunks({
      R"({"choices":[{"index":0,"delta":{"role":"assistant","content":[{"type":"thinking","thinking":[{"type":"text","text":"Игрок спрашивает."}]}]}}]})",
      R"({"choices":[{"index":0,"delta":{"content":[{"type":"text","text":"При"},{"type":"reasoning","text":"хм"},{"type":"text","text":"вет"}]}}]})",
      R"({"choices":[{"index":0,"delta":{"reasoning_content":"думаю","reasoning":"думаю","content":null}}]})",
      R"({"choices":[{"index":0,"delta":{"content":[{"type":"image_url","image_url":{"url":"x"}},"строка",{"type":"text","text":1}]}}]})",
      R"({"choices":[{"index":0,"delta":{"content":", мир"},"finish_reason":"stop"}]})",
  });
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.text, "Привет, мир");
  auto m = r.reply.message();
  ASSERT_TRUE(m.ok());
  // The stored content must equal the text told chunk by chunk, or the history would differ from
  // what was said.
  EXPECT_EQ(m->content, "Привет, мир");
}

// A whole reply that came where a stream was asked for: a content of typed parts is read as
// in a stream; everything else exactly as a whole reply.
TEST(StreamedReply, WholeReplyInStreamingMode) {
  const std::string parts =
      R"({"choices":[{"index":0,"message":{"role":"assistant","content":[{"type":"thinking","thinking":[{"type":"text","text":"…"}]},)"
      R"({"type":"text","text":"Привет"}]},"finish_reason":"stop"}]})";
  auto m = firstChoiceOfWhole(parts);
  ASSERT_TRUE(m.ok()) << m.error().text;
  // The thinking part is gone and the list has become a plain string, the same form a streamed
  // message takes.
  EXPECT_EQ(json::encode(*m), R"({"role":"assistant","content":"Привет"})");
  EXPECT_FALSE(firstChoice(parts).ok());  // off the streaming path a list stays a decode error

  // For bodies with plain string content, with or without tool calls, both readers must give the
  // same message.
  for (const std::string& body : {textReply("Привет"), toolReply({{"c1", actionArguments("look")}}, "a")})
    EXPECT_EQ(json::encode(*firstChoiceOfWhole(body)), json::encode(*firstChoice(body)));
  EXPECT_EQ(firstChoiceOfWhole(noChoicesReply()).error().text, "LLM вернула пустой ответ");
  // A role that is a number breaks decoding for a reason unrelated to typed parts, so the error
  // text must be the same from both readers.
  const std::string wrongType = R"({"choices":[{"message":{"role":1,"content":"x"}}]})";
  EXPECT_EQ(firstChoiceOfWhole(wrongType).error().text, firstChoice(wrongType).error().text);
}

// A reply is whole only when a choice said why it finished.
TEST(StreamedReply, FinishedTable) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string error;  // empty: finished
  };
  // A finish reason, once seen, stays: the later null and "" do not erase "stop". Without one, the
  // error depends on what did come. [DONE] with no choice before it is an empty answer, but [DONE]
  // after some text is an unfinished one, and so is a stream that ends with no chunks at all.
  const Case cases[] = {
      {"stop and [DONE]", {contentChunk("a"), finishChunk("stop"), "[DONE]"}, ""},
      {"length is finished too", {contentChunk("a"), finishChunk("length")}, ""},
      {"a repeated finish chunk and usage after it",
       {contentChunk("a"), finishChunk("stop"), R"({"choices":[{"index":0,"delta":{},"finish_reason":null}],"usage":{"total_tokens":1}})",
        R"({"choices":[{"index":0,"delta":{},"finish_reason":""}]})", "[DONE]"},
       ""},
      {"[DONE] without a finish reason", {contentChunk("a"), "[DONE]"}, kUnfinished},
      {"the end without either", {contentChunk("a")}, kUnfinished},
      {"only [DONE]", {"[DONE]"}, "LLM вернула пустой ответ"},
      {"chunks without choices, then [DONE]", {R"({"choices":[],"usage":{"total_tokens":1}})", "[DONE]"}, "LLM вернула пустой ответ"},
      {"nothing at all", {}, kUnfinished},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Read r = readChunks(c.chunks);
    // No row here fails while being read, so the expected error can come only from finished().
    ASSERT_FALSE(r.error) << *r.error;
    const Status st = r.reply.finished();
    if (c.error.empty()) EXPECT_TRUE(st.ok()) << st.error().text;
    else EXPECT_EQ(st.error().text, c.error);
  }
}

TEST(StreamedReply, BadChunksTable) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string error;  // empty: the JSON reader's own text
    bool atTheEnd = false;  // the chunks read, the message fails
  };
  // Nearly every row is refused by add() at the offending chunk. The gap is the exception: indexes
  // 0 and 2 are each valid, and 1 could still arrive, so only message() can tell that it is
  // absent. The index 4000000000 does not fit a signed 32-bit integer and must get the same error
  // as -1, not wrap into some other number. An error may be an object with a message or a bare
  // string, and its text is passed on unchanged.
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
      {"an error chunk (as an error field becomes one)", {contentChunk("a"), R"({"error":"out of memory"})"}, "out of memory"},
      {"more calls than the limit", manyCalls(65), "LLM прислала слишком много вызовов инструмента"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Read r = readChunks(c.chunks);
    std::optional<std::string> error = r.error;
    if (c.atTheEnd) {
      // Makes sure every chunk was accepted first, so the error compared below is known to come
      // from message().
      ASSERT_FALSE(error) << *error;
      auto m = r.reply.message();
      if (!m) error = m.error().text;
    }
    ASSERT_TRUE(error.has_value());
    // The parser's wording is not fixed by this test; it only has to say something.
    if (c.error.empty()) EXPECT_FALSE(error->empty());
    else EXPECT_EQ(*error, c.error);
  }
}

// ---------------------------------------------------------------------------------------------

std::vector<std::string> cut(const std::vector<std::string>& deltas, std::size_t maxChars = 1800) {
  // The default limit of 1800 is far above the length of any text in the table, so there only the
  // sentence rules decide the pieces.
  SentencePieces pieces(maxChars);
  std::vector<std::string> out;
  // One delta may complete several pieces or none, hence the inner loop.
  for (const auto& d : deltas)
    for (auto& p : pieces.add(d)) out.push_back(p);
  // Text still held back comes out only here, after the last delta: a short closing sentence, or
  // one whose end could not yet be confirmed.
  if (auto last = pieces.finish()) out.push_back(*last);
  return out;
}

// Each delta a few bytes, as a stream brings them, cut even inside characters.
std::vector<std::string> bytesOf(const std::string& text, std::size_t n) {
  std::vector<std::string> out;
  // substr shortens the last piece by itself. n must be above zero, or the loop would not advance.
  for (std::size_t at = 0; at < text.size(); at += n) out.push_back(text.substr(at, n));
  return out;
}

TEST(SentencePieces, PiecesTable) {
  // Past the 40 characters that let a sentence stand alone. Length is counted in characters, not
  // bytes: a Cyrillic letter takes two bytes in UTF-8.
  const std::string a = "Первое предложение, в нём больше сорока знаков.";  // 47 characters
  const std::string b = "Второе тоже достаточно длинное для своей строки!";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> pieces;
  };
  // A sentence under 40 characters waits for the next one: "Да. Нет! Может быть?" is 20 long, so
  // it goes out together with a. "Конец." has nothing after it and is told by finish(). A point
  // needs the character after it to be judged, since in 1.21 a digit follows; the line break can
  // cut after "дома:" because that line already has 42 characters.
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
    // The pieces must depend on the text alone, not on how it was split. With one-byte deltas
    // every Cyrillic letter arrives in halves, and a point always comes before the character that
    // decides whether it ends a sentence.
    for (std::size_t n : {1, 3, 4}) EXPECT_EQ(cut(bytesOf(c.text, n)), c.pieces) << n << "-byte deltas";
  }
}

// The cut applies to the pieces together, as to a whole answer: they tell what the first
// characters of the trimmed answer hold, and nothing later.
TEST(SentencePieces, CutAppliesToTheWholeAnswer) {
  const std::string sentence = "Это предложение ровно из пятидесяти знаков, вот так.";  // 52 characters
  // Leading white space that the trimmed answer does not have; it must not use up any of the 120
  // characters.
  std::string text = "\n ";
  for (int i = 0; i < 5; ++i) text += sentence + " ";
  const auto pieces = cut(bytesOf(text, 7), 120);
  // Two sentences with the space after each take 2 * 53 = 106 characters, which leaves 14 of the
  // 120: "Это предложени". The rest of the third sentence and the last two are dropped.
  EXPECT_EQ(pieces, (std::vector<std::string>{sentence, sentence, "Это предложени"}));
  // What they tell is what a whole answer cut the same way would say.
  std::string joined;
  for (const auto& p : pieces) joined += p + " ";
  // The sentences were separated by single spaces, so joining the pieces with spaces and dropping
  // the last one restores the text. On the right the order matters: trimming before the cut keeps
  // the leading white space out of the count, and trimming after it would remove a space left at
  // the cut.
  EXPECT_EQ(joined.substr(0, joined.size() - 1), std::string(unicode::trimSpace(unicode::firstCodePoints(unicode::trimSpace(text), 120))));
}

}  // namespace
}  // namespace tamiro::test
