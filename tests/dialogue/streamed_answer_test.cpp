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

// The expected error for a stream that ends in good order but never gave a finish reason. It is
// written out here so that a change of the text the player sees shows up as a failure.
constexpr const char* kUnfinished = "LLM не закончила ответ";

// Four sentences of 40 characters and more, as the model streams them.
const std::string kFirst = "Вокруг тебя лес, и солнце уже садится за холмы.";
// Each sentence has commas inside it, so a splitter that broke at commas would give more pieces
// than the tests expect.
const std::string kSecond = "Справа течёт река, а за ней видна деревня жителей.";
// This one ends in an exclamation mark and the next in a question mark, so the splitting is tried
// on more than the full stop.
const std::string kThird = "Слева начинается тёмная пещера, туда лучше не ходить!";
const std::string kFourth = "Хочешь, я пойду с тобой и буду освещать дорогу?";

// The line the player sees for one piece: the name stands before every piece of an answer, not
// only before the first.
std::string told(const std::string& piece) { return "Тамиро: " + piece; }

// The "messages" of a request body.
struct MessagesOf {
  // A reference to the caller's vector: decoding fills that vector directly, and it has to outlive
  // this object.
  std::vector<Message>& messages;
  template <class V>
  void fields(V& v) {
    // Only this member is named. The body's other members, such as the model and the tools, are
    // passed over, and decoding still has to succeed.
    v("messages", messages);
  }
};

// `text` streamed without a finish reason: a reply cut before its end.
std::vector<std::string> unfinished(const std::string& text, std::size_t chars) {
  // The last chunk textChunks() makes is the one with the finish reason, so dropping it leaves the
  // whole text without its proper end. `chars` is the number of characters in each chunk.
  auto chunks = textChunks(text, chars);
  chunks.pop_back();
  return chunks;
}

// The shared rig with one setting changed. Whatever differs from the answers in the other test
// file therefore comes from streaming alone.
struct StreamRig : Rig {
  StreamRig() : Rig([](Config& cfg) { cfg.streamAnswers = true; }) {}
};

// The answer's pieces are told while the model still writes: the stream stops after the first
// sentence until the game has that sentence.
TEST(StreamedAnswer, ToldSentenceBySentenceWhileTheReplyComes) {
  StreamRig rig;
  // The separators vary on purpose: a line break in front, a space, a line break, a space, and two
  // spaces behind. None of them may show up in the told pieces, while those between sentences must
  // survive in the history.
  const std::string text = "\n" + kFirst + " " + kSecond + "\n" + kThird + " " + kFourth + "  ";
  StubResponse stream = eventStream(textChunks(text, 4));
  // The part that completes the first sentence is the one that brings the white space after it
  // (the line break, the sentence and the space, four characters a part).
  const std::size_t gateAt = (1 + unicode::countCodePoints(kFirst) + 1 + 3) / 4;
  // Atomic because it is written by the callback that runs while the stream is being served and
  // read by the test body afterwards.
  std::atomic<bool> firstToldBeforeTheRest{false};
  // kFirst has 47 characters, so line break, sentence and space make 49, and (1 + 47 + 1 + 3) / 4
  // gives 13, the quotient rounded up. Twelve parts carry 48 characters and lack the space; the
  // thirteenth brings it. Inserted at index 13, the gate comes right after that part. If pieces
  // were told only at the end of the reply, the wait would time out after 10 seconds and leave the
  // flag false.
  stream.parts.insert(stream.parts.begin() + static_cast<std::ptrdiff_t>(gateAt),
                      StubResponse::Part{{}, "", [&] { firstToldBeforeTheRest = rig.c.game->waitForTell(told(kFirst), 10s); }});
  rig.chat.push(std::move(stream));

  const Status st = rig.ask(kQuestion);
  ASSERT_TRUE(st.ok()) << st.error().text;
  EXPECT_TRUE(firstToldBeforeTheRest);
  // Each piece is trimmed. The last one has only the two spaces and the end of the reply behind it
  // and is told all the same.
  EXPECT_EQ(rig.told(), (std::vector<std::string>{told(kFirst), told(kSecond), told(kThird), told(kFourth)}));
  // One world check, before the first piece; the history holds the answer as a whole reply would.
  EXPECT_EQ(rig.ops(), (std::vector<std::string>{"context", "context"}));
  // The answer is trimmed at its outer ends only; the line break between the second and the third
  // sentence is kept.
  const std::string whole = kFirst + " " + kSecond + "\n" + kThird + " " + kFourth;
  EXPECT_EQ(readFile(rig.historyFile()), json::encode(std::vector<Message>{{"user", kQuestion}, {"assistant", whole}}));

  // The request is the one streaming off sends, but for "stream":true.
  const std::string body = rig.chat.bodies().at(0);
  // The system prompt holds a context reply with a request id made at run time. So the messages
  // are read back from the body and the request is built again from them, instead of being spelled
  // out here.
  std::vector<Message> sentMessages;
  MessagesOf read{sentMessages};
  ASSERT_TRUE(json::decode(body, read).ok());
  std::string asked = chatRequestBody(kModel, sentMessages, false);
  const std::string off = R"("stream":false)";
  // If the rebuilt body lacked this text, find() would give npos and replace() would throw
  // std::out_of_range, so a changed spelling of the member cannot slip through unnoticed.
  asked.replace(asked.find(off), off.size(), R"("stream":true)");
  // Compared as text, so the order of the members and the escaping have to agree too, not only the
  // values.
  EXPECT_EQ(body, asked);
  EXPECT_EQ(rig.chat.requests().at(0).values("Content-Type"), std::vector<std::string>{"application/json"});
}

// One row of the table below. The pieces told and the saved flag are checked for failing rows as
// well, because what was told before a stream broke cannot be taken back.
struct StreamCase {
  const char* name;
  std::function<void(Rig&)> script;
  std::string error;  // empty: the answer succeeds; "*": any text of the transport or the reader
  // The answer's lines only. ask() returns the error instead of telling it, so a failing row does
  // not list it here.
  std::vector<std::string> told;
  // True just for the rows that succeed: an answer that broke off is not saved, even when some of
  // its sentences were told.
  bool saved;
  std::function<void(Rig&)> check = {};
};

// A stream without the closing [DONE], ended the way `end` says: kAnswer finishes the HTTP
// response properly, while kClose and kReset break the connection. Whether the reply counts as
// whole then depends on the chunks, which may or may not contain a finish reason.
StubResponse stopsAfter(std::vector<std::string> chunks, StubResponse::Action end) {
  StubResponse r = eventStream(chunks, 0ms, false);
  r.partsEnd = end;
  return r;
}

TEST(StreamedAnswer, OutcomesTable) {
  // The first row cuts this text at byte 13: six Cyrillic letters of two bytes each and one space,
  // so no character is torn apart. The space at the end is deliberate too: it is trimmed from the
  // told line but must go back to the model untouched.
  const std::string toolText = "Сейчас посмотрю, что вокруг, и пойду за тобой. ";
  const StreamCase rows[] = {
      {"text beside tool calls is told; only the final reply's text is saved",
       [&](Rig& rig) {
         // Two calls whose deltas interleave, with text between them.
         rig.chat.pushStream({contentChunk(toolText.substr(0, 13)), toolCallChunk(1, "c2", "tamiro_action", R"({"action")"),
                              toolCallChunk(0, "c1", "tamiro_action", R"({"action":"lo)"), contentChunk(toolText.substr(13)),
                              toolCallChunk(1, "", "", R"(:"follow"})"), toolCallChunk(0, "", "", R"(ok"})"),
                              finishChunk("tool_calls")});
         // The reply to the second request, after both tools have run. This is the final text and
         // the only one that is saved.
         rig.chat.pushStream(textChunks(kFirst));
       },
       "", {told(std::string(unicode::trimSpace(toolText))), told(kFirst)}, true,
       [&](Rig& rig) {
         // The deltas began with the call numbered 1, yet the calls run by number: "look" with
         // index 0 first, then "follow" with index 1.
         const auto actions = rig.actions();
         ASSERT_EQ(actions.size(), 2u);
         EXPECT_EQ(actions[0].op, "look");
         EXPECT_EQ(actions[1].op, "follow");
         // The assistant message goes back to the model as a whole reply would have carried it.
         const auto second = rig.chat.messages(1);
         // System prompt, question, the assistant message with both calls, and two tool results.
         ASSERT_EQ(second.size(), 5u);
         // The expected message is parsed and then written by the same writer, so that both sides
         // are escaped alike. The content has its two parts joined again, and each call has its
         // own argument pieces put together: "lo" and "ok" give "look".
         EXPECT_EQ(json::write(second[2]),
                   json::write(bj::parse(R"({"role":"assistant","content":")" + toolText + R"(","tool_calls":[)"
                                         R"({"id":"c1","type":"function","function":{"name":"tamiro_action","arguments":"{\"action\":\"look\"}"}},)"
                                         R"({"id":"c2","type":"function","function":{"name":"tamiro_action","arguments":"{\"action\":\"follow\"}"}}]})")));
         // The results follow the order of the calls in the assistant message, c1 before c2,
         // although c2 was the first to appear in the stream.
         EXPECT_EQ(str(second[3], "tool_call_id"), "c1");
         EXPECT_EQ(str(second[4], "tool_call_id"), "c2");
         EXPECT_EQ(readFile(rig.historyFile()), json::encode(std::vector<Message>{{"user", kQuestion}, {"assistant", kFirst}}));
         // Both replies were read to their end, so the second call went over the first's connection.
         EXPECT_EQ(rig.chat.connections(), 1u);
       }},
      {"white space that comes alone still ends a sentence",
       [](Rig& rig) {
         // A full stop at the end of what has arrived does not yet end a sentence. The first one
         // is told once the lone space comes, and the second, with no space after it, once the
         // finish reason shows that the text is complete.
         rig.chat.pushStream({contentChunk(kFirst), contentChunk(" "), contentChunk(kSecond), finishChunk("stop")});
       },
       "", {told(kFirst), told(kSecond)}, true},
      {"another world before the first piece: nothing told",
       [](Rig& rig) {
         // The world is checked when the first piece is ready, before it is told. With the check
         // failing there, neither sentence goes out, although the stream itself is whole.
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
         // The text after the first sentence is still open when the error comes, so "Ещё" is
         // dropped and the answer fails with the server's own message.
         rig.chat.pushStream({contentChunk(kFirst + " Ещё"), R"({"error":{"message":"The server had an error"}})"});
       },
       "The server had an error", {told(kFirst)}, false},
      {"a stream that ends without [DONE] or a finish reason",
       [](Rig& rig) { rig.chat.push(stopsAfter({contentChunk(kFirst + " " + kSecond)}, StubResponse::Action::kAnswer)); },
       kUnfinished, {told(kFirst)}, false},
      {"[DONE] without a finish reason is no whole reply",
       [](Rig& rig) { rig.chat.pushStream({contentChunk(kFirst + " " + kSecond)}); }, kUnfinished, {told(kFirst)}, false},
      {"a finish reason without [DONE] is a whole reply",
       [](Rig& rig) { rig.chat.push(stopsAfter(textChunks(kFirst), StubResponse::Action::kAnswer)); }, "", {told(kFirst)}, true},
      {"malformed data", [](Rig& rig) { rig.chat.pushStream({R"({"choices":[{"delta":{"content":"Прив)"}); }, "*", {}, false},
      {"a stream with nothing but [DONE]", [](Rig& rig) { rig.chat.pushStream({}); }, kEmptyReply, {}, false},
      {"a final reply of white space", [](Rig& rig) { rig.chat.pushStream(textChunks(" \n ")); }, kNoText, {}, false},
      {"tool calls in six streamed replies reach the round limit",
       [](Rig& rig) {
         // Each reply holds one whole call, again at index 0 but under a new id, r0 to r5. Six
         // rounds use up the limit, and the sixth round's action still runs, as it does without
         // streaming.
         for (int i = 0; i < 6; ++i)
           rig.chat.pushStream({toolCallChunk(0, "r" + std::to_string(i), "tamiro_action", actionArguments("look")),
                                finishChunk("tool_calls")});
       },
       kRoundLimit, {}, false, [](Rig& rig) { EXPECT_EQ(rig.actions().size(), 6u); }},
  };
  // Every row supplies a script, so it is called without a test; `check` is optional and is tested
  // below.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh rig for each row: told lines, queued replies and the saved history all start out
    // empty.
    StreamRig rig;
    row.script(rig);
    const Status st = rig.ask(kQuestion);
    if (row.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().text;
    } else {
      // An ASSERT, so that the error is not read from an answer that succeeded. It leaves the
      // whole test, and the rows after it are then not tried.
      ASSERT_FALSE(st.ok());
      // The wording of these errors comes from the transport or the JSON reader, so it is not
      // pinned. They must still differ from the program's own texts; a broken connection, for one,
      // must not pass for an unfinished reply.
      if (row.error == "*") {
        EXPECT_FALSE(st.error().text.empty());
        for (const char* fixed : {kUnfinished, kEmptyReply, kNoText, kWorldChanged}) EXPECT_NE(st.error().text, fixed);
      } else {
        EXPECT_EQ(st.error().text, row.error);
      }
    }
    // Compared in full and in order, so a sentence told twice or an unfinished one told by mistake
    // fails the row.
    EXPECT_EQ(rig.told(), row.told);
    EXPECT_EQ(rig.historySaved(), row.saved);
    // No way of ending a stream may leave the app marked as busy.
    EXPECT_FALSE(busyNow(rig.app()));
    if (row.check) row.check(rig);
  }
}

// What servers send, replayed byte for byte (trimmed to the members that matter and a few that
// do not): each row one server's style, the lines the player must be told and the actions the
// world must receive, in order. A reply with calls is followed by a plain streamed answer.
struct ServerShape {
  // One server's reply and what must come of it. Members left out at the end of a row stand for an
  // answer that succeeds and arrives as an event stream.
  const char* server;
  // The response body as it goes over the wire, blank lines included, since a blank line is what
  // ends an event. One row leaves it out after [DONE]: the finish reason has come by then, so the
  // reply is whole all the same.
  std::string bytes;
  std::vector<std::string> told;     // of the first reply; a row with actions adds kThird
  // The names of the actions, in the order the world must receive them. A row that lists some
  // needs a second reply from the model, which the loop adds.
  std::vector<std::string> actions;
  std::string error = {};            // empty: the answer succeeds and is saved
  // One row sets this to "application/json": the server ignored the request to stream and sent one
  // whole object, whose text must still be told by sentences.
  std::string contentType = "text/event-stream";
};

// The rows fix what the reader has to tolerate: empty choices, a choice without delta, null or
// empty content, comment lines, and unknown members at several levels. Reasoning must not be told,
// whether it comes in a member of its own or as a "thinking" part beside the "text" parts. An
// `error:` field counts as a failure even though [DONE] follows it.
TEST(StreamedAnswer, ServerShapesTable) {
  // The rows with calls disagree on what marks a new one. Some send no index at all. One gives
  // index 0 to two calls that differ in id and each have a name, and these must stay two. Another
  // changes the id on every piece but leaves the name empty, and those pieces must be joined by
  // index. Neither the index nor the id is enough alone. Two of these rows finish with "stop", so
  // the finish reason cannot decide whether the calls run.
  const std::vector<std::string> both = {"look", "follow"};
  // The same two sentences for most rows without calls, whether they come in one chunk or two, so
  // these rows differ only in the wrapping around the text.
  const std::vector<std::string> text = {told(kFirst), told(kSecond)};
  const ServerShape rows[] = {
      {"OpenAI: obfuscation, a usage chunk without choices",
       R"sse(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"gpt-4o","choices":[{"index":0,"delta":{"role":"assistant","content":"","refusal":null},"logprobs":null,"finish_reason":null}],"usage":null,"obfuscation":"f1x"}

data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"gpt-4o","choices":[{"index":0,"delta":{"content":"Вокруг тебя лес, и солнце уже садится за холмы. "},"logprobs":null,"finish_reason":null}],"usage":null,"obfuscation":"Qz"}

data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"gpt-4o","choices":[{"index":0,"delta":{"content":"Справа течёт река, а за ней видна деревня жителей."},"logprobs":null,"finish_reason":null}],"usage":null,"obfuscation":"a"}

data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"gpt-4o","choices":[{"index":0,"delta":{},"logprobs":null,"finish_reason":"stop"}],"usage":null,"obfuscation":"k9"}

data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"gpt-4o","choices":[],"usage":{"prompt_tokens":9,"completion_tokens":20,"total_tokens":29},"obfuscation":"Xw"}

data: [DONE]

)sse",
       text, {}},
      {"OpenAI: two calls at once, numbered",
       R"sse(data: {"id":"chatcmpl-2","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"role":"assistant","content":null,"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"tamiro_action","arguments":""}}]},"finish_reason":null}]}

data: {"id":"chatcmpl-2","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"action\":\"look\","}}]},"finish_reason":null}]}

data: {"id":"chatcmpl-2","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"arguments\":{}}"}}]},"finish_reason":null}]}

data: {"id":"chatcmpl-2","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"call_b","type":"function","function":{"name":"tamiro_action","arguments":""}}]},"finish_reason":null}]}

data: {"id":"chatcmpl-2","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"function":{"arguments":"{\"action\":\"follow\",\"arguments\":{}}"}}]},"finish_reason":null}]}

data: {"id":"chatcmpl-2","object":"chat.completion.chunk","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]}

data: [DONE]

)sse",
       {}, both},
      {"Azure OpenAI: prompt filter results first, a choice without delta last",
       R"sse(data: {"choices":[],"created":0,"id":"","model":"","object":"","prompt_filter_results":[{"prompt_index":0,"content_filter_results":{"hate":{"filtered":false,"severity":"safe"}}}]}

data: {"choices":[{"content_filter_results":{},"delta":{"content":"","refusal":null,"role":"assistant"},"finish_reason":null,"index":0,"logprobs":null}],"created":1,"id":"chatcmpl-3","model":"gpt-4o-2024-08-06","object":"chat.completion.chunk"}

data: {"choices":[{"content_filter_results":{"hate":{"filtered":false,"severity":"safe"}},"delta":{"content":"Вокруг тебя лес, и солнце уже садится за холмы. Справа течёт река, а за ней видна деревня жителей."},"finish_reason":null,"index":0,"logprobs":null}],"created":1,"id":"chatcmpl-3","model":"gpt-4o-2024-08-06","object":"chat.completion.chunk"}

data: {"choices":[{"content_filter_results":{},"delta":{},"finish_reason":"stop","index":0,"logprobs":null}],"created":1,"id":"chatcmpl-3","model":"gpt-4o-2024-08-06","object":"chat.completion.chunk"}

data: {"choices":[{"content_filter_offsets":{"check_offset":0,"start_offset":0,"end_offset":120},"content_filter_results":{"hate":{"filtered":false,"severity":"safe"}},"finish_reason":null,"index":0}],"created":0,"id":"","model":"","object":""}

data: [DONE]

)sse",
       text, {}},
      {"vLLM: reasoning beside the content, never told",
       R"sse(data: {"id":"chatcmpl-4","object":"chat.completion.chunk","created":1,"model":"Qwen/Qwen3-8B","choices":[{"index":0,"delta":{"role":"assistant","content":""},"logprobs":null,"finish_reason":null}]}

data: {"id":"chatcmpl-4","object":"chat.completion.chunk","created":1,"model":"Qwen/Qwen3-8B","choices":[{"index":0,"delta":{"reasoning_content":"Игрок спрашивает, что вокруг."},"logprobs":null,"finish_reason":null}]}

data: {"id":"chatcmpl-4","object":"chat.completion.chunk","created":1,"model":"Qwen/Qwen3-8B","choices":[{"index":0,"delta":{"reasoning":"Опишу лес.","content":"Вокруг тебя лес, и солнце уже садится за холмы. "},"logprobs":null,"finish_reason":null}]}

data: {"id":"chatcmpl-4","object":"chat.completion.chunk","created":1,"model":"Qwen/Qwen3-8B","choices":[{"index":0,"delta":{"content":"Справа течёт река, а за ней видна деревня жителей."},"logprobs":null,"finish_reason":"stop","stop_reason":null}]}

data: [DONE]

)sse",
       text, {}},
      {"llama.cpp's server: role with null content, timings, [DONE] without its blank line",
       R"sse(data: {"choices":[{"finish_reason":null,"index":0,"delta":{"role":"assistant","content":null}}],"created":1,"id":"chatcmpl-5","model":"gguf","system_fingerprint":"b6000","object":"chat.completion.chunk"}

data: {"choices":[{"finish_reason":null,"index":0,"delta":{"content":"Вокруг тебя лес, и солнце уже садится за холмы. "}}],"created":1,"id":"chatcmpl-5","model":"gguf","system_fingerprint":"b6000","object":"chat.completion.chunk"}

data: {"choices":[{"finish_reason":null,"index":0,"delta":{"content":"Справа течёт река, а за ней видна деревня жителей."}}],"created":1,"id":"chatcmpl-5","model":"gguf","system_fingerprint":"b6000","object":"chat.completion.chunk"}

data: {"choices":[{"finish_reason":"stop","index":0,"delta":{}}],"created":1,"id":"chatcmpl-5","model":"gguf","system_fingerprint":"b6000","object":"chat.completion.chunk","usage":{"completion_tokens":30,"prompt_tokens":9,"total_tokens":39},"timings":{"predicted_n":30}}

data: [DONE]
)sse",
       text, {}},
      {"llama.cpp's server, older builds: a failure as an error field, then [DONE]",
       R"sse(data: {"choices":[{"finish_reason":null,"index":0,"delta":{"content":"Вокруг тебя лес, и солнце уже садится за холмы. Справа"}}],"created":1,"id":"chatcmpl-6","model":"gguf","object":"chat.completion.chunk"}

error: {"code":500,"message":"the request exceeds the available context size","type":"server_error"}

data: [DONE]

)sse",
       {told(kFirst)}, {}, "the request exceeds the available context size"},
      {"llama-cpp-python: spaces in the JSON",
       R"sse(data: {"id": "chatcmpl-7", "object": "chat.completion.chunk", "created": 1, "model": "model.gguf", "choices": [{"index": 0, "delta": {"role": "assistant"}, "logprobs": null, "finish_reason": null}]}

data: {"id": "chatcmpl-7", "object": "chat.completion.chunk", "created": 1, "model": "model.gguf", "choices": [{"index": 0, "delta": {"content": "Вокруг тебя лес, и солнце уже садится за холмы. Справа течёт река, а за ней видна деревня жителей."}, "logprobs": null, "finish_reason": null}]}

data: {"id": "chatcmpl-7", "object": "chat.completion.chunk", "created": 1, "model": "model.gguf", "choices": [{"index": 0, "delta": {}, "logprobs": null, "finish_reason": "stop"}]}

data: [DONE]

)sse",
       text, {}},
      {"Ollama 0.4: whole calls without index, in one delta",
       R"sse(data: {"id":"chatcmpl-466","object":"chat.completion.chunk","created":1,"model":"qwen2.5:7b","system_fingerprint":"fp_ollama","choices":[{"index":0,"delta":{"role":"assistant","content":"","tool_calls":[{"id":"call_k3n2v8ob","type":"function","function":{"name":"tamiro_action","arguments":"{\"action\":\"look\",\"arguments\":{}}"}},{"id":"call_x0d1ymqo","type":"function","function":{"name":"tamiro_action","arguments":"{\"action\":\"follow\",\"arguments\":{}}"}}]},"finish_reason":null}]}

data: {"id":"chatcmpl-466","object":"chat.completion.chunk","created":1,"model":"qwen2.5:7b","system_fingerprint":"fp_ollama","choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":"stop"}]}

data: [DONE]

)sse",
       {}, both},
      {"Ollama 0.20: index 0 for every call, each with its own id",
       R"sse(data: {"id":"chatcmpl-91","object":"chat.completion.chunk","created":1,"model":"qwen2.5-coder:7b","system_fingerprint":"fp_ollama","choices":[{"index":0,"delta":{"role":"assistant","content":"","tool_calls":[{"id":"call_lyywui55","index":0,"type":"function","function":{"name":"tamiro_action","arguments":"{\"action\":\"look\",\"arguments\":{}}"}}]},"finish_reason":null}]}

data: {"id":"chatcmpl-91","object":"chat.completion.chunk","created":1,"model":"qwen2.5-coder:7b","system_fingerprint":"fp_ollama","choices":[{"index":0,"delta":{"role":"assistant","content":"","tool_calls":[{"id":"call_0scw2dos","index":0,"type":"function","function":{"name":"tamiro_action","arguments":"{\"action\":\"follow\",\"arguments\":{}}"}}]},"finish_reason":null}]}

data: {"id":"chatcmpl-91","object":"chat.completion.chunk","created":1,"model":"qwen2.5-coder:7b","system_fingerprint":"fp_ollama","choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":"tool_calls"}]}

data: [DONE]

)sse",
       {}, both},
      {"LM Studio: a new id and an empty name on every piece of a call",
       R"sse(data: {"id":"chatcmpl-l1","object":"chat.completion.chunk","created":1,"model":"qwen2.5-7b-instruct","system_fingerprint":"qwen2.5-7b-instruct","choices":[{"index":0,"delta":{"role":"assistant","tool_calls":[{"index":0,"id":"240911821","type":"function","function":{"name":"tamiro_action","arguments":""}}]},"logprobs":null,"finish_reason":null}]}

data: {"id":"chatcmpl-l1","object":"chat.completion.chunk","created":1,"model":"qwen2.5-7b-instruct","system_fingerprint":"qwen2.5-7b-instruct","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"597486512","type":"function","function":{"name":"","arguments":"{\"action\":\"look\","}}]},"logprobs":null,"finish_reason":null}]}

data: {"id":"chatcmpl-l1","object":"chat.completion.chunk","created":1,"model":"qwen2.5-7b-instruct","system_fingerprint":"qwen2.5-7b-instruct","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"118227369","type":"function","function":{"name":"","arguments":"\"arguments\":{}}"}}]},"logprobs":null,"finish_reason":null}]}

data: {"id":"chatcmpl-l1","object":"chat.completion.chunk","created":1,"model":"qwen2.5-7b-instruct","system_fingerprint":"qwen2.5-7b-instruct","choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"772215420","type":"function","function":{"name":"tamiro_action","arguments":""}}]},"logprobs":null,"finish_reason":null}]}

data: {"id":"chatcmpl-l1","object":"chat.completion.chunk","created":1,"model":"qwen2.5-7b-instruct","system_fingerprint":"qwen2.5-7b-instruct","choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"390117645","type":"function","function":{"name":"","arguments":"{\"action\":\"follow\",\"arguments\":{}}"}}]},"logprobs":null,"finish_reason":null}]}

data: {"id":"chatcmpl-l1","object":"chat.completion.chunk","created":1,"model":"qwen2.5-7b-instruct","system_fingerprint":"qwen2.5-7b-instruct","choices":[{"index":0,"delta":{},"logprobs":null,"finish_reason":"tool_calls"}]}

data: [DONE]

)sse",
       {}, both},
      {"Mistral, reasoning models: content as typed parts",
       R"sse(data: {"id":"m8","object":"chat.completion.chunk","created":1,"model":"magistral-medium-2509","choices":[{"index":0,"delta":{"role":"assistant","content":[{"type":"thinking","thinking":[{"type":"text","text":"Игрок спрашивает, что вокруг."}]}]},"finish_reason":null}]}

data: {"id":"m8","object":"chat.completion.chunk","created":1,"model":"magistral-medium-2509","choices":[{"index":0,"delta":{"content":[{"type":"text","text":"Вокруг тебя лес, и солнце уже садится за холмы. "}]},"finish_reason":null}]}

data: {"id":"m8","object":"chat.completion.chunk","created":1,"model":"magistral-medium-2509","choices":[{"index":0,"delta":{"content":"Справа течёт река, а за ней видна деревня жителей."},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"total_tokens":60,"completion_tokens":51}}

data: [DONE]

)sse",
       text, {}},
      {"a server that does not stream, content as typed parts (Mistral's whole reply)",
       R"sse({"id":"m9","object":"chat.completion","model":"magistral-medium-2509","choices":[{"index":0,"message":{"role":"assistant","tool_calls":null,"content":[{"type":"thinking","thinking":[{"type":"text","text":"Опишу лес."}]},{"type":"text","text":"Вокруг тебя лес, и солнце уже садится за холмы. Справа течёт река, а за ней видна деревня жителей."}]},"finish_reason":"stop"}]})sse",
       text, {}, "", "application/json"},
      {"Groq: x_groq on the first and the last chunk",
       R"sse(data: {"id":"chatcmpl-g","object":"chat.completion.chunk","created":1,"model":"llama-3.3-70b-versatile","system_fingerprint":"fp_1","choices":[{"index":0,"delta":{"role":"assistant","content":""},"logprobs":null,"finish_reason":null}],"x_groq":{"id":"req_01"}}

data: {"id":"chatcmpl-g","object":"chat.completion.chunk","created":1,"model":"llama-3.3-70b-versatile","system_fingerprint":"fp_1","choices":[{"index":0,"delta":{"content":"Вокруг тебя лес, и солнце уже садится за холмы. Справа течёт река, а за ней видна деревня жителей."},"logprobs":null,"finish_reason":null}]}

data: {"id":"chatcmpl-g","object":"chat.completion.chunk","created":1,"model":"llama-3.3-70b-versatile","system_fingerprint":"fp_1","choices":[{"index":0,"delta":{},"logprobs":null,"finish_reason":"stop"}],"x_groq":{"id":"req_01","usage":{"queue_time":0.01,"prompt_tokens":9,"completion_tokens":30,"total_tokens":39}}}

data: [DONE]

)sse",
       text, {}},
      {"DeepSeek: keep-alive comments, reasoning_content",
       R"sse(: keep-alive

: keep-alive

data: {"id":"d1","object":"chat.completion.chunk","created":1,"model":"deepseek-reasoner","system_fingerprint":"fp_1","choices":[{"index":0,"delta":{"role":"assistant","content":null,"reasoning_content":""},"logprobs":null,"finish_reason":null}]}

data: {"id":"d1","object":"chat.completion.chunk","created":1,"model":"deepseek-reasoner","system_fingerprint":"fp_1","choices":[{"index":0,"delta":{"content":null,"reasoning_content":"Нужно описать окрестности."},"logprobs":null,"finish_reason":null}]}

data: {"id":"d1","object":"chat.completion.chunk","created":1,"model":"deepseek-reasoner","system_fingerprint":"fp_1","choices":[{"index":0,"delta":{"content":"Вокруг тебя лес, и солнце уже садится за холмы. Справа течёт река, а за ней видна деревня жителей.","reasoning_content":null},"logprobs":null,"finish_reason":null}]}

data: {"id":"d1","object":"chat.completion.chunk","created":1,"model":"deepseek-reasoner","system_fingerprint":"fp_1","choices":[{"index":0,"delta":{"content":"","reasoning_content":null},"logprobs":null,"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":40,"total_tokens":49}}

data: [DONE]

)sse",
       text, {}},
      {"OpenRouter: processing comments, reasoning, usage on the finish chunk",
       R"sse(: OPENROUTER PROCESSING

data: {"id":"gen-1","provider":"Together","model":"deepseek/deepseek-r1","object":"chat.completion.chunk","created":1,"choices":[{"index":0,"delta":{"role":"assistant","content":"","reasoning":"Думаю."},"finish_reason":null,"native_finish_reason":null,"logprobs":null}]}

: OPENROUTER PROCESSING

data: {"id":"gen-1","provider":"Together","model":"deepseek/deepseek-r1","object":"chat.completion.chunk","created":1,"choices":[{"index":0,"delta":{"role":"assistant","content":"Вокруг тебя лес, и солнце уже садится за холмы. Справа течёт река, а за ней видна деревня жителей.","reasoning":null},"finish_reason":null,"native_finish_reason":null,"logprobs":null}]}

data: {"id":"gen-1","provider":"Together","model":"deepseek/deepseek-r1","object":"chat.completion.chunk","created":1,"choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":"stop","native_finish_reason":"stop","logprobs":null}],"usage":{"prompt_tokens":9,"completion_tokens":40,"total_tokens":49}}

data: [DONE]

)sse",
       text, {}},
      {"Gemini's compatible endpoint: whole calls without index, one chunk each",
       R"sse(data: {"choices":[{"delta":{"role":"assistant","tool_calls":[{"function":{"arguments":"{\"action\":\"look\",\"arguments\":{}}","name":"tamiro_action"},"id":"function-call-1","type":"function"}]},"index":0}],"created":1,"id":"g1","model":"gemini-2.5-flash","object":"chat.completion.chunk"}

data: {"choices":[{"delta":{"role":"assistant","tool_calls":[{"function":{"arguments":"{\"action\":\"follow\",\"arguments\":{}}","name":"tamiro_action"},"id":"function-call-2","type":"function"}]},"index":0}],"created":1,"id":"g1","model":"gemini-2.5-flash","object":"chat.completion.chunk"}

data: {"choices":[{"delta":{"role":"assistant"},"finish_reason":"stop","index":0}],"created":1,"id":"g1","model":"gemini-2.5-flash","object":"chat.completion.chunk","usage":{"completion_tokens":20,"prompt_tokens":9,"total_tokens":29}}

data: [DONE]

)sse",
       {}, both},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.server);
    StreamRig rig;
    // Pushed before the follow-up below, because replies are served in the order they were queued
    // and this one has to answer the first request.
    rig.chat.push(recordedStream(row.bytes, 29, row.contentType));
    std::vector<std::string> expected = row.told;
    // After the calls have run, their results go back to the model, so a second reply has to be
    // ready. Its sentence is the only line told in these rows, as their first reply carries no
    // text.
    if (!row.actions.empty()) {
      rig.chat.pushStream(textChunks(kThird));
      expected.push_back(told(kThird));
    }
    const Status st = rig.ask(kQuestion);
    // The message after << is built only when the check fails, so error() is not read from an
    // answer that succeeded. In the other branch a success turns into an empty text, which cannot
    // equal the expected error.
    if (row.error.empty()) EXPECT_TRUE(st.ok()) << st.error().text;
    else EXPECT_EQ(st.ok() ? "" : st.error().text, row.error);
    EXPECT_EQ(rig.told(), expected);
    // Only the names are compared. A call split in two, two calls merged into one, or a wrong
    // order would each give another list.
    std::vector<std::string> actions;
    for (const auto& a : rig.actions()) actions.push_back(a.op);
    EXPECT_EQ(actions, row.actions);
    // The row that fails after its first sentence must leave no history, although the player has
    // seen that sentence.
    EXPECT_EQ(rig.historySaved(), row.error.empty());
    if (row.error.empty()) {
      // Without calls the first reply is the final one, and its two sentences are saved with the
      // space between them. With calls the final text is the second reply, so kThird alone is
      // saved.
      const std::string saved = row.actions.empty() ? kFirst + " " + kSecond : kThird;
      EXPECT_EQ(readFile(rig.historyFile()), json::encode(std::vector<Message>{{"user", kQuestion}, {"assistant", saved}}));
    }
    EXPECT_FALSE(busyNow(rig.app()));
  }
}

// Through the worker, as the player sees it: the error once after the pieces told, then the next
// question answered as usual.
TEST(StreamedAnswer, FailureAfterPiecesIsToldOnceAndServingGoesOn) {
  StreamRig rig;
  // The first sentence and the space after it arrive, then 20 characters of the second, then the
  // connection is reset. The first is told by then; the rest must never be.
  rig.chat.push(stopsAfter(unfinished(kFirst + " " + std::string(unicode::firstCodePoints(kSecond, 20)), 6),
                           StubResponse::Action::kReset));
  // Meant for the second question. The broken reply is not asked for again; if it were, this one
  // would go to the first question and the lines below would not match.
  rig.chat.pushStream(textChunks(kThird));

  // Both questions are sent at once, so the second waits in the queue while the first one fails.
  rig.c.game->chat("Тамиро, что там?");
  rig.c.game->chat("Тамиро, а теперь?");
  ASSERT_TRUE(rig.c.game->waitForTell(told(kThird), 10s));
  const auto lines = rig.told();
  // Exactly three lines: the piece, one error, the next answer. Asserted because each is indexed
  // below.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], told(kFirst));
  // The wording comes from the transport, so only the name in front is checked, together with the
  // fact that the line is not the second sentence.
  EXPECT_TRUE(lines[1].starts_with("Тамиро: ")) << lines[1];
  EXPECT_NE(lines[1], told(kSecond));
  // The log must hold the very text that was told. size() counts bytes, 14 for this prefix, which
  // is what substr() needs to cut the name off cleanly.
  EXPECT_TRUE(rig.c.log.contains("dialogue: " + lines[1].substr(std::string("Тамиро: ").size())));
  EXPECT_EQ(lines[2], told(kThird));
  // Only the answered question is in the history, saved once its reply has ended.
  ASSERT_TRUE(eventually([&] { return rig.historySaved(); }));
  // The failed question is missing altogether, its user message included. The one that was
  // answered is stored without the name it was addressed with.
  EXPECT_EQ(readFile(rig.historyFile()), json::encode(std::vector<Message>{{"user", "а теперь?"}, {"assistant", kThird}}));
}

}  // namespace
}  // namespace tamiro::test
