// The answer loop over real sockets: a stand-in game with the stand-in world add-on inside it,
// the service in-process, and a stand-in chat-completion service reached over real HTTP.
#include "dialogue/answer.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dialogue/chat_request.hpp"
#include "dialogue/history.hpp"
#include "dialogue/prompt.hpp"
#include "support/addon.hpp"
#include "support/chat_stub.hpp"
#include "support/connected.hpp"
#include "support/http_stub.hpp"
#include "util/json.hpp"

#include "answer_rig.hpp"

namespace tamiro::test {
namespace {

// ---------------------------------------------------------------------------------------------

TEST(Answer, ChatLineToToolCallToReplyEndToEnd) {
  Rig rig;
  std::mutex mu;
  std::vector<bool> busyDuringCalls;
  // This runs while the test body goes on, so both take `mu` before they touch the vector. It
  // notes whether the app counts as busy at the moment each model request arrives; the two samples
  // are compared near the end of the test.
  rig.chat.observe([&](const StubRequest&) {
    std::lock_guard lock(mu);
    busyDuringCalls.push_back(busyNow(rig.app()));
  });

  // Long enough that the bridge request has to go in chunks.
  bj::array blocks;
  // The blocks differ only in y, 0 to 11, and make the arguments long enough for the later check
  // that the request took more than one chunk. The keys stand in byte order, the order the
  // program's own writer gives, because the arguments the add-on received are compared byte for
  // byte with this text.
  for (int y = 0; y < 12; ++y) blocks.push_back(bj::object{{"block", "minecraft:stone"}, {"x", 1}, {"y", y}, {"z", -2}});
  const std::string buildArgs = json::write(bj::object{{"blocks", std::move(blocks)}});
  const std::string callArguments = actionArguments("build", buildArgs);
  // Both replies are queued before the question goes out, since the worker may ask the model at
  // once. They are served in the order pushed: the tool call answers the first request, the text
  // the second.
  rig.chat.pushTools({{"call_1", callArguments}});
  // The spaces in front and the line break behind must be gone both from the told line and from
  // the history.
  rig.chat.pushText("  Готово, башня стоит!\n");

  // The name and the comma are an address, not part of the question: the model and the history
  // both get "построй башню".
  rig.c.game->chat("Тамиро, построй башню");
  // What follows is read without further waiting, the history file included, so the test also
  // relies on the answer being saved before it is told.
  ASSERT_TRUE(rig.c.game->waitForTell("Тамиро: Готово, башня стоит!", 10s));

  // The add-on saw: the first context, the action with the first context's world id, the
  // second context.
  const auto requests = rig.addon.requests();
  // An ASSERT, because the lines below index these three requests.
  ASSERT_EQ(rig.ops(), (std::vector<std::string>{"context", "build", "context"}));
  EXPECT_EQ(requests[0].args, "{}");
  // No world is known yet when the first context is asked for, so it carries no world id. The
  // second context carries none either: it asks afresh which world is loaded, and its reply is
  // then held against the first one's.
  EXPECT_EQ(requests[0].worldId, "");
  EXPECT_EQ(requests[0].player, kPlayer);
  const BridgeRequest& build = requests[1];
  EXPECT_EQ(build.args, buildArgs);
  EXPECT_EQ(build.worldId, kWorld);
  EXPECT_EQ(build.player, kPlayer);
  EXPECT_GT(build.chunks.size(), 1u);
  ASSERT_FALSE(build.lines.empty());
  EXPECT_TRUE(build.lines[0].starts_with("scriptevent tamiro:chunk "));
  EXPECT_EQ(requests[2].worldId, "");
  EXPECT_TRUE(rig.addon.problems().empty());

  // Two model calls over HTTP, each with the five keys in byte order.
  const auto bodies = rig.chat.bodies();
  // One call that led to the tool round and one that brought the final text. The count is asserted
  // because bodies[1] is searched further down.
  ASSERT_EQ(bodies.size(), 2u);
  for (const auto& body : bodies) {
    const auto v = bj::parse(body);
    EXPECT_EQ(keys(v), (std::vector<std::string>{"messages", "model", "stream", "tool_choice", "tools"}));
    EXPECT_EQ(str(v, "model"), kModel);
    EXPECT_EQ(v.at("stream"), bj::value(false));
    EXPECT_EQ(str(v, "tool_choice"), "auto");
    const auto& tools = v.at("tools").as_array();
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(str(tools[0].at("function"), "name"), "tamiro_action");
    const auto& names = tools[0].at("function").at("parameters").at("properties").at("action").at("enum").as_array();
    // Asserted before the loop, which indexes both lists with the same i.
    ASSERT_EQ(names.size(), actions.size());
    for (std::size_t i = 0; i < actions.size(); ++i) EXPECT_EQ(names[i].as_string(), actions[i]);
    // The loop compares with `actions`, so an entry renamed there and in the schema together would
    // pass it. Naming the two ends pins part of the list itself.
    EXPECT_EQ(names.front().as_string(), "context");
    EXPECT_EQ(names.back().as_string(), "apologize");
  }
  for (const auto& r : rig.chat.requests()) {
    EXPECT_EQ(r.target, ChatStub::kPath);
    // values() gives a list, so a header sent twice fails here just as a missing or wrong one
    // does.
    EXPECT_EQ(r.values("Authorization"), std::vector<std::string>{"Bearer test-key"});
    EXPECT_EQ(r.values("Content-Type"), std::vector<std::string>{"application/json"});
  }

  // First call: the system prompt with the raw context, then the question.
  const auto first = rig.chat.messages(0);
  // There is no history yet, so nothing stands between the system prompt and the question.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(str(first[0], "role"), "system");
  const std::string prompt = str(first[0], "content");
  EXPECT_TRUE(prompt.starts_with("Ты Тамиро, живой шар-компаньон в Minecraft.")) << prompt;
  // The context goes into the prompt as the raw reply, request id and all, so the expected text is
  // rebuilt with the id that the add-on recorded for its first request.
  EXPECT_TRUE(prompt.ends_with(WorldAddon::contextReply(requests[0].id, kWorld) +
                               " Имя: Тамиро. Характер: " + kPersonality))
      << prompt;
  EXPECT_EQ(keys(first[1]), (std::vector<std::string>{"role", "content"}));
  EXPECT_EQ(str(first[1], "content"), "построй башню");

  // Second call: the assistant message as received, its null content written as "", and the
  // tool message with the call's id and the add-on's raw reply.
  const auto second = rig.chat.messages(1);
  // System prompt, question, the assistant message with the call, and one tool result: the second
  // request repeats the first and adds what happened since.
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(keys(second[2]), (std::vector<std::string>{"role", "content", "tool_calls"}));
  EXPECT_EQ(str(second[2], "role"), "assistant");
  EXPECT_EQ(str(second[2], "content"), "");
  const auto& call = second[2].at("tool_calls").at(0);
  EXPECT_EQ(keys(call), (std::vector<std::string>{"id", "type", "function"}));
  EXPECT_EQ(str(call, "id"), "call_1");
  EXPECT_EQ(str(call, "type"), "function");
  EXPECT_EQ(str(call.at("function"), "name"), "tamiro_action");
  // The arguments are JSON text inside a JSON string. They go back exactly as the model sent them,
  // without being decoded and written anew.
  EXPECT_EQ(str(call.at("function"), "arguments"), callArguments);
  EXPECT_EQ(keys(second[3]), (std::vector<std::string>{"role", "content", "tool_call_id"}));
  EXPECT_EQ(str(second[3], "role"), "tool");
  EXPECT_EQ(str(second[3], "content"), WorldAddon::okReply(build.id, "build"));
  EXPECT_EQ(str(second[3], "tool_call_id"), "call_1");
  // The message records keep their declared member order on the wire.
  EXPECT_NE(bodies[1].find(R"({"role":"assistant","content":"","tool_calls":[{"id":"call_1","type":"function",)"
                           R"("function":{"name":"tamiro_action","arguments":)"),
            std::string::npos);

  // The history holds only the question and the final text.
  EXPECT_EQ(readFile(rig.historyFile()),
            R"([{"role":"user","content":"построй башню"},{"role":"assistant","content":"Готово, башня стоит!"}])");

  // The reply went out as a tellraw line, after which the answer was over.
  bool sawLine = false;
  // One matching line is enough here; the comparison of told() below is what limits the reply to a
  // single line.
  for (const auto& line : rig.c.game->commandLines())
    sawLine |= line.starts_with("tellraw @s ") && line.find("Тамиро: Готово, башня стоит!") != std::string::npos;
  EXPECT_TRUE(sawLine);
  EXPECT_EQ(rig.told(), std::vector<std::string>{"Тамиро: Готово, башня стоит!"});
  {
    // The same lock the observer takes. Two entries, both true: the app was busy during the call
    // that led to the tool and still busy during the one after it.
    std::lock_guard lock(mu);
    EXPECT_EQ(busyDuringCalls, (std::vector<bool>{true, true}));
  }
  // The worker clears the flag on its way out; the tell is just before that.
  for (int i = 0; i < 500 && busyNow(rig.app()); ++i) std::this_thread::sleep_for(10ms);
  // The loop above gives up after 500 rounds of 10 ms, about 5 seconds, without failing by itself.
  // This line is what reports a flag that stays set.
  EXPECT_FALSE(busyNow(rig.app()));

  // The next question reaches the model over the connection that the first one opened.
  rig.chat.pushText("Стоит и дальше.");
  rig.c.game->chat("Тамиро, а башня?");
  ASSERT_TRUE(rig.c.game->waitForTell("Тамиро: Стоит и дальше.", 10s));
  // Two calls for the first question and one for this one, which needed no tool.
  EXPECT_EQ(rig.chat.bodies().size(), 3u);
  EXPECT_EQ(rig.chat.connections(), 1u);
}

// ---------------------------------------------------------------------------------------------

enum class Outcome { ok, fails };

// One row of the table below. A row fills the members in order and may stop after `check`, in
// which case it asks kQuestion.
struct Row {
  const char* name;
  // Runs before the question is asked, so replies and hooks are in place by then. It may be left
  // empty, as in the row whose question is too long to reach anything.
  std::function<void(Rig&)> script;  // the model's replies and the add-on's behaviour
  Outcome outcome;
  // For a row that fails, an empty text is still a check: the error must say something, and it
  // must not be one of the fixed texts listed in the loop.
  std::string error;                 // the exact text; empty: any text
  std::function<void(Rig&)> check;   // what else must hold afterwards
  std::string question = kQuestion;
};


// The rows call ask() and look at the Status it returns. A failure found this way is not told to
// the player, which is why some failing rows expect told() to be empty; telling the error is the
// worker's step, covered by the next test.
TEST(Answer, OutcomesTable) {
  // "я" takes two bytes in UTF-8, so this is 4000 bytes long. A limit counted in bytes would turn
  // the question down, and the first row would fail.
  const std::string twoThousand = repeat("я", 2000);
  const Row rows[] = {
      {"a question of 2000 characters is answered",
       [](Rig& rig) { rig.chat.pushText("Ок"); }, Outcome::ok, "",
       [&](Rig& rig) {
         // Index 1 is the question, after the system prompt. It must arrive whole, not cut to some
         // shorter length.
         EXPECT_EQ(str(rig.chat.messages(0).at(1), "content"), twoThousand);
         EXPECT_EQ(rig.told(), std::vector<std::string>{"Тамиро: Ок"});
       },
       twoThousand},
      {"a question of 2001 characters fails before any bridge request", {}, Outcome::fails, kTooLong,
       [](Rig& rig) {
         // The length is checked before anything else happens: not even the first context is asked
         // for.
         EXPECT_TRUE(rig.addon.requests().empty());
         EXPECT_TRUE(rig.chat.bodies().empty());
       },
       twoThousand + "я"},
      {"a context without a world id",
       [](Rig& rig) { nthContext(rig, 1, [](const std::string& id) { return R"({"id":")" + id + R"(","result":{"karma":3}})"; }); },
       Outcome::fails, kNoWorldID, [](Rig& rig) { EXPECT_TRUE(rig.chat.bodies().empty()); }},
      {"a context with an empty world id",
       [](Rig& rig) { nthContext(rig, 1, [](const std::string& id) { return WorldAddon::contextReply(id, ""); }); },
       Outcome::fails, kNoWorldID, [](Rig& rig) { EXPECT_TRUE(rig.chat.bodies().empty()); }},
      {"a context whose world id is not a string",
       [](Rig& rig) { nthContext(rig, 1, [](const std::string& id) { return R"({"id":")" + id + R"(","result":{"world_id":7}})"; }); },
       Outcome::fails, "", [](Rig& rig) { EXPECT_TRUE(rig.chat.bodies().empty()); }},
      {"a failing context request",
       [](Rig& rig) { nthContext(rig, 1, [](const std::string& id) { return WorldAddon::errorReply(id, "Аддон спит"); }); },
       Outcome::fails, "Аддон спит", [](Rig& rig) { EXPECT_TRUE(rig.chat.bodies().empty()); }},
      {"six tool rounds: six calls, the sixth round's tools still run, nothing saved",
       [](Rig& rig) {
         // Seven replies for a limit of six. If the loop ran one round too many it would find a
         // reply waiting, and the counts below would show seven calls instead of six.
         for (int i = 0; i < 7; ++i) rig.chat.pushTools({{"r" + std::to_string(i), actionArguments("look")}});
       },
       Outcome::fails, kRoundLimit,
       [](Rig& rig) {
         EXPECT_EQ(rig.chat.bodies().size(), 6u);
         // One context and six actions. There is no second context, because that check belongs to
         // a final text and none ever came.
         EXPECT_EQ(rig.ops(), (std::vector<std::string>{"context", "look", "look", "look", "look", "look", "look"}));
         EXPECT_FALSE(rig.historySaved());
         EXPECT_TRUE(rig.told().empty());
       }},
      {"a reply with empty choices", [](Rig& rig) { rig.chat.pushBody(noChoicesReply()); }, Outcome::fails,
       kEmptyReply, {}},
      {"a reply without choices", [](Rig& rig) { rig.chat.pushBody(R"({"id":"x","object":"chat.completion"})"); },
       Outcome::fails, kEmptyReply, {}},
      {"a reply that is not JSON", [](Rig& rig) { rig.chat.pushBody("<html>busy</html>"); }, Outcome::fails, "",
       [](Rig& rig) { EXPECT_EQ(rig.ops(), std::vector<std::string>{"context"}); }},
      {"a blank final text",
       [](Rig& rig) { rig.chat.pushText(" \n\t\u3000\u00a0"); }, Outcome::fails, kNoText,
       [](Rig& rig) {
         // The text held U+3000 and U+00A0 besides ASCII white space, so the trimming that finds
         // it blank has to know Unicode spaces as well.
         EXPECT_EQ(rig.ops(), std::vector<std::string>{"context"});  // no second context
         EXPECT_FALSE(rig.historySaved());
       }},
      {"a null final text",
       [](Rig& rig) { rig.chat.pushBody(R"({"choices":[{"message":{"role":"assistant","content":null}}]})"); },
       Outcome::fails, kNoText, {}},
      {"a long final text is cut to 1800 characters",
       [](Rig& rig) { rig.chat.pushText("\n" + repeat("ю", 1801) + " "); }, Outcome::ok, "",
       [](Rig& rig) {
         // The reply is a line break, 1801 letters and a space. Trimming has to come before
         // cutting: cut first, the line break would use up one of the 1800 places and only 1799
         // letters would be left.
         const std::string cut = repeat("ю", 1800);
         // The name in front does not count towards the 1800.
         EXPECT_EQ(rig.told(), std::vector<std::string>{"Тамиро: " + cut});
         // The quote and brackets after the text close both the message and the array, so the
         // match also proves that the saved answer ends right after the 1800th letter.
         EXPECT_NE(readFile(rig.historyFile()).find(R"({"role":"assistant","content":")" + cut + "\"}]"),
                   std::string::npos);
       }},
      {"the world changed while the model was answering",
       [](Rig& rig) {
         // The action runs in the first world. Only the context asked for after the final text
         // reports "world-2", so the change is found when the reply is about to be told.
         rig.chat.pushTools({{"c1", actionArguments("follow")}});
         rig.chat.pushText("Иду за тобой.");
         nthContext(rig, 2, [](const std::string& id) { return WorldAddon::contextReply(id, "world-2"); });
       },
       Outcome::fails, kWorldChanged,
       [](Rig& rig) {
         EXPECT_EQ(rig.ops(), (std::vector<std::string>{"context", "follow", "context"}));  // the action stays done
         EXPECT_FALSE(rig.historySaved());
         EXPECT_TRUE(rig.told().empty());
       }},
      {"a second context that does not decode counts as another world",
       [](Rig& rig) {
         rig.chat.pushText("Привет!");
         nthContext(rig, 2, [](const std::string& id) { return R"({"id":")" + id + R"(","result":{"world_id":1}})"; });
       },
       Outcome::fails, kWorldChanged, [](Rig& rig) { EXPECT_FALSE(rig.historySaved()); }},
      {"a failing second context request",
       [](Rig& rig) {
         // Compare the row before: a context that arrives but does not decode counts as another
         // world, while a request that fails outright hands on the add-on's own error text.
         rig.chat.pushText("Привет!");
         nthContext(rig, 2, [](const std::string& id) { return WorldAddon::errorReply(id, "мир выгружен"); });
       },
       Outcome::fails, "мир выгружен", [](Rig& rig) { EXPECT_FALSE(rig.historySaved()); }},
      {"a failing bridge request inside a tool call goes to the model; calls run in order",
       [](Rig& rig) {
         // Two calls in one reply, the first of which fails. The second must still run, and both
         // results must go back under their own ids.
         rig.chat.pushTools({{"g", actionArguments("give", R"({"count":1,"item":"minecraft:dirt"})")},
                             {"l", actionArguments("look")}},
                            "Сейчас посмотрю.");
         rig.chat.pushText("Не вышло дать землю.");
         // Only the reply to "give" is replaced. Other requests, both contexts and "look" among
         // them, keep the reply the add-on gives by default.
         rig.addon.onRequest([](const BridgeRequest& r, Reply& reply) {
           if (r.op == "give") reply.body = WorldAddon::errorReply(r.id, "нет места <в> инвентаре");
         });
       },
       Outcome::ok, "",
       [](Rig& rig) {
         const auto actions = rig.actions();
         ASSERT_EQ(actions.size(), 2u);
         EXPECT_EQ(actions[0].op, "give");
         EXPECT_EQ(actions[0].args, R"({"count":1,"item":"minecraft:dirt"})");
         EXPECT_EQ(actions[1].op, "look");
         // Index 1 is the second model request, the one that carries the results of the first
         // reply's calls.
         const auto tools = rig.toolMessages(1);
         ASSERT_EQ(tools.size(), 2u);
         // Written by the program's JSON writer, so "<" and ">" are escaped.
         EXPECT_EQ(str(tools[0], "content"), R"({"error":"нет места \u003cв\u003e инвентаре"})");
         EXPECT_EQ(str(tools[0], "tool_call_id"), "g");
         EXPECT_EQ(str(tools[1], "content"), WorldAddon::okReply(actions[1].id, "look"));
         EXPECT_EQ(str(tools[1], "tool_call_id"), "l");
         // The text that came with the tool calls is only for the model.
         EXPECT_EQ(str(rig.chat.messages(1).at(2), "content"), "Сейчас посмотрю.");
         EXPECT_EQ(rig.told(), std::vector<std::string>{"Тамиро: Не вышло дать землю."});
       }},
      {"another tool name and arguments that do not decode get the invalid-tool result",
       [](Rig& rig) {
         // Eleven calls in one reply, told apart by ids a to k. The first seven must be refused
         // without reaching the add-on; the last four, h to k, decode and are sent on.
         rig.chat.pushTools({
             {"a", actionArguments("look"), "other_tool"},
             {"b", "not json"},
             {"c", "[1,2]"},
             {"d", R"({"action":5})"},
             {"e", R"({"action":"give","arguments":[1]})"},
             {"f", R"({"action":"give","arguments":"x"})"},
             {"g", R"({"action":"give"} {})"},
             {"h", R"({"action":"look"})"},
             {"i", "null"},
             {"j", R"({"action":null,"arguments":null,"extra":1})"},
             {"k", R"({"ACTION":"not_in_catalogue","arguments":{"b":[true],"a":"<&>"}})"},
         });
         rig.chat.pushText("Хм.");
       },
       Outcome::ok, "",
       [](Rig& rig) {
         // The results are collected in message order, so the comparison below also proves that
         // refused and executed calls keep the places the model gave them.
         const auto tools = rig.toolMessages(1);
         std::vector<std::string> contents;
         for (const auto& t : tools) contents.push_back(str(t, "content"));
         const auto actions = rig.actions();
         // Four requests for h, i, j and k, in that order. Asserted because the expected texts
         // below are built from their ids.
         ASSERT_EQ(actions.size(), 4u);
         // What decodes is passed on without a look at the catalogue. A bare null and a null
         // action both give the empty name, and "ACTION" is accepted for "action", so
         // "not_in_catalogue" reaches the add-on, which is left to judge it.
         const std::vector<std::string> expected = {
             kInvalidTool, kInvalidTool, kInvalidTool, kInvalidTool, kInvalidTool, kInvalidTool, kInvalidTool,
             WorldAddon::okReply(actions[0].id, "look"), WorldAddon::okReply(actions[1].id, ""),
             WorldAddon::okReply(actions[2].id, ""), WorldAddon::okReply(actions[3].id, "not_in_catalogue")};
         EXPECT_EQ(contents, expected);
         // Arguments that are missing or null are sent as the text null, not as an empty object.
         EXPECT_EQ(actions[0].args, "null");
         EXPECT_EQ(actions[1].op, "");
         EXPECT_EQ(actions[1].args, "null");
         EXPECT_EQ(actions[2].args, "null");
         // The model wrote "b" before "a" and plain "<&>". The program's writer puts the keys in
         // byte order and escapes the three characters.
         EXPECT_EQ(actions[3].args, R"({"a":"\u003c\u0026\u003e","b":[true]})");
         for (const auto& a : actions) EXPECT_EQ(a.worldId, kWorld);
       }},
      {"the session ends during a tool call",
       [](Rig& rig) {
         // The second reply must stay in the queue: once the session has ended during the tool
         // call, the model is not asked again.
         rig.chat.pushTools({{"s", actionArguments("stay")}});
         rig.chat.pushText("не должно дойти");
         // Weak: the add-on outlives the service, and a session must not outlive its network.
         std::weak_ptr<Session> weak = rig.c.session;
         // Only "stay" ends the session, so the first context still gets through and the end falls
         // in the middle of the tool call.
         rig.addon.onRequest([weak](const BridgeRequest& r, Reply&) {
           if (auto session = weak.lock(); session && r.op == "stay") session->cancel();
         });
       },
       Outcome::fails, kCanceled,
       [](Rig& rig) { EXPECT_EQ(rig.chat.bodies().size(), 1u); }},
      {"the clear command removes the history without asking the model",
       [](Rig& rig) { writeFile(rig.historyFile(), R"([{"role":"user","content":"старое"}])"); }, Outcome::ok, "",
       [](Rig& rig) {
         // The file was written before the question, so its absence now shows that it was removed
         // and not merely that nothing had been saved.
         EXPECT_FALSE(rig.historySaved());
         EXPECT_TRUE(rig.chat.bodies().empty());
         EXPECT_EQ(rig.told(), std::vector<std::string>{std::string(kHistoryClearedText)});
       },
       std::string(kClearHistoryCommand)},
      {"the clear command with a capital letter is an ordinary question",
       [](Rig& rig) { rig.chat.pushText("Хорошо."); }, Outcome::ok, "",
       [](Rig& rig) {
         // The command is matched with its letter case. With a capital letter it goes to the model
         // and is saved like other questions.
         EXPECT_EQ(str(rig.chat.messages(0).at(1), "content"), "Очисти историю");
         EXPECT_TRUE(rig.historySaved());
       },
       "Очисти историю"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new rig for each row, so that queued replies, recorded requests and the history file
    // cannot leak from one row into the next.
    Rig rig;
    if (row.script) row.script(rig);
    const Status st = rig.ask(row.question);
    EXPECT_EQ(st.ok(), row.outcome == Outcome::ok) << (st.ok() ? "" : st.error().text);
    if (!st.ok() && !row.error.empty()) {
      EXPECT_EQ(st.error().text, row.error);
    }
    // These rows have errors whose wording comes from elsewhere, such as a JSON reader. Ruling out
    // the fixed texts still tells the cases apart: a world id of 7 must fail as a decoding error,
    // not as a missing world id.
    if (!st.ok() && row.error.empty()) {
      EXPECT_FALSE(st.error().text.empty());
      for (const char* fixed : {kTooLong, kNoWorldID, kRoundLimit, kEmptyReply, kNoText, kWorldChanged})
        EXPECT_NE(st.error().text, fixed);
    }
    // The flag must be down again after a failure just as after an answer.
    EXPECT_FALSE(busyNow(rig.app()));
    if (row.check) row.check(rig);
  }
}

// ---------------------------------------------------------------------------------------------

TEST(Answer, WorkerReportsErrorsAndIgnoresLinesThatAreNoQuestions) {
  Rig rig;
  // The first model call fails and the second succeeds, which shows that one failed question does
  // not stop the worker from serving the next.
  rig.chat.push(StubResponse::text(503, R"({"error":{"message":"overloaded"}})", "application/json"));
  rig.chat.pushText("Привет, Стив!");
  const std::string modelError = "API 127.0.0.1:" + std::to_string(rig.chat.port()) + ": HTTP 503";

  auto& game = *rig.c.game;
  // Six lines, three of them questions: this one, which is too long, and the last two. The three
  // between them come from another player, are a whisper, or are an add-on reply with an id nobody
  // waits for, and must leave no trace.
  game.chat(repeat("я", 2001));
  game.chat("Тамиро, привет", "Alex");
  game.chat("Тамиро, привет", kPlayer, "tell");
  game.chat(R"([tamiro-rpc]{"id":"nobody","result":{"world_id":"x"}})");
  game.chat("Тамиро, первый");
  game.chat("Тамиро, второй");
  // Questions are served in order, so once the last answer is told the earlier ones are finished
  // too and the lists below are complete.
  ASSERT_TRUE(game.waitForTell("Тамиро: Привет, Стив!", 10s));

  // The complete list in order. The overlong question is reported with no model call behind it,
  // and the HTTP error names the host, the port and the status but not the response body.
  EXPECT_EQ(rig.told(), (std::vector<std::string>{"Тамиро: сообщение слишком длинное", "Тамиро: " + modelError,
                                                  "Тамиро: Привет, Стив!"}));
  EXPECT_TRUE(rig.c.log.contains("dialogue: сообщение слишком длинное"));
  EXPECT_TRUE(rig.c.log.contains("dialogue: " + modelError));
  // Only the two questions reached the model, in the order asked.
  const auto bodies = rig.chat.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(str(rig.chat.messages(0).at(1), "content"), "первый");
  EXPECT_EQ(str(rig.chat.messages(1).at(1), "content"), "второй");
}

// Questions still queued when the game goes are dropped: the answer under way runs into the
// session's end, and nothing queued after it reaches the model or opens the microphone.
TEST(Answer, QueuedQuestionsDieWithTheSession) {
  Rig rig;
  rig.chat.pushText("первый ответ");
  std::promise<void> gone;
  // A shared_future can be copied into the callback and waited on by several calls, which a plain
  // future does not allow.
  std::shared_future<void> gameGone = gone.get_future().share();
  rig.chat.observe([gameGone](const StubRequest&) { gameGone.wait(); });  // the model thinks on

  auto& game = *rig.c.game;
  game.chat("Тамиро, первый");
  // The first question must be with the model before the others are sent, so that they are sure to
  // be waiting in the queue when the game goes.
  ASSERT_TRUE(rig.chat.waitForCalls(1));
  game.chat("Тамиро, второй");
  game.chat("микрофон");
  game.chat("Тамиро, третий");
  game.disconnect();  // after the three lines, on the same stream
  // The model is released only after the session has seen the disconnect. Released earlier, the
  // first answer could still succeed and the test would prove nothing.
  ASSERT_TRUE(rig.c.log.waitFor("Minecraft disconnected"));
  gone.set_value();

  // The worker has ended once nothing holds the session any more.
  std::weak_ptr<Session> session = rig.c.session;
  // The test lets go of its own pointers, so the weak pointer expires only when the worker has
  // dropped its hold too.
  rig.c.session.reset();
  rig.c.companion.reset();
  ASSERT_TRUE(eventually([&] { return session.expired(); })) << "the worker still runs";

  EXPECT_EQ(rig.chat.bodies().size(), 1u);
  std::vector<std::string> failures;
  for (const auto& l : rig.c.log.lines())
    if (l.starts_with("dialogue: ")) failures.push_back(l);
  // One failure, from the answer under way. The queued questions go silently, without an error
  // line of their own.
  EXPECT_EQ(failures, std::vector<std::string>{"dialogue: context canceled"});
  // The listen command's first step would have been this chat line.
  const std::string listening = R"(tellraw @s {"rawtext":[{"text":"Тамиро: слушаю 6 секунд."}]})";
  // The log gives a command's kind and its length in bytes, not its text, so the exact line is
  // built above just to learn its size.
  EXPECT_FALSE(rig.c.log.contains("Command: tellraw (" + std::to_string(listening.size()) + " bytes)"));
  EXPECT_FALSE(busyNow(rig.app()));
}

// Twenty-five messages are stored, m1 to m25. The newest twenty, m6 to m25, are shown to the
// model; with the new question and its answer added, twenty-two are saved and m1 to m5 are gone.
TEST(Answer, HistoryShowsTheLastTwentyAndKeepsTwentyTwo) {
  Rig rig;
  bj::array stored;
  for (int i = 1; i <= 25; ++i)
    stored.push_back(bj::object{{"role", i % 2 == 1 ? "user" : "assistant"}, {"content", "m" + std::to_string(i)}});
  writeFile(rig.historyFile(), json::write(stored));
  rig.chat.pushText("ответ");

  rig.c.game->chat("вопрос");
  ASSERT_TRUE(rig.c.game->waitForTell("Тамиро: ответ", 10s));

  const auto shown = rig.chat.messages(0);
  ASSERT_EQ(shown.size(), 22u);  // system, 20 stored, the question
  // Index 0 is the system prompt, so stored message i stands at 1 + i: m6 at index 1, m25 at index
  // 20.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(str(shown[1 + i], "content"), "m" + std::to_string(6 + i));
  EXPECT_EQ(str(shown[21], "role"), "user");
  EXPECT_EQ(str(shown[21], "content"), "вопрос");

  const auto saved = bj::parse(readFile(rig.historyFile())).as_array();
  ASSERT_EQ(saved.size(), 22u);
  EXPECT_EQ(str(saved[0], "content"), "m6");
  EXPECT_EQ(str(saved[19], "content"), "m25");
  EXPECT_EQ(str(saved[20], "content"), "вопрос");
  EXPECT_EQ(str(saved[21], "role"), "assistant");
  EXPECT_EQ(str(saved[21], "content"), "ответ");
}

TEST(Answer, FailingSynthesisComesAfterTheReply) {
  // Made before the rig because its port goes into the configuration. Being declared first it is
  // also destroyed last, so it is there for as long as the rig may call it.
  HttpStub tts([](const StubRequest&) { return StubResponse::text(500, R"({"error":"no voice"})"); });
  Rig rig([&](Config& cfg) {
    cfg.voiceEnabled = true;
    cfg.ttsURL = tts.url("/v1/audio/speech");
  });
  rig.chat.pushText("Слышишь меня?");
  const std::string ttsError = "API 127.0.0.1:" + std::to_string(tts.port()) + ": HTTP 500";

  rig.c.game->chat("скажи что-нибудь");
  ASSERT_TRUE(rig.c.game->waitForTell("Тамиро: " + ttsError, 10s));
  // The text is told first and stays told; the failed synthesis only adds a second line.
  EXPECT_EQ(rig.told(), (std::vector<std::string>{"Тамиро: Слышишь меня?", "Тамиро: " + ttsError}));
  EXPECT_TRUE(rig.c.log.contains("dialogue: " + ttsError));
  EXPECT_TRUE(rig.historySaved());
  // One request in all: the failed one is not tried again, and the error line itself is not sent
  // to be spoken.
  ASSERT_EQ(tts.requests().size(), 1u);
  EXPECT_NE(tts.requests()[0].body.find(R"("input":"Слышишь меня?")"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------

TEST(ToolArguments, DecodingTable) {
  // For a row with ok false the last two members mean nothing and are not compared.
  struct Case {
    std::string text;
    bool ok;
    std::string action;
    std::string arguments;  // compact JSON of the decoded value
  };
  // An object or null is accepted at the top, and unknown keys are passed over. What fails is a
  // wrong type, text after the closing brace, or no JSON at all. A missing action is no error here
  // and gives an empty name.
  const Case cases[] = {
      {R"({"action":"give","arguments":{"item":"x","count":2}})", true, "give", R"({"count":2,"item":"x"})"},
      {R"({"action":"look"})", true, "look", "null"},
      {R"({"action":"look","arguments":null})", true, "look", "null"},
      {R"({"arguments":{}})", true, "", "{}"},
      {"null", true, "", "null"},
      {" {\"Action\":\"stay\"} ", true, "stay", "null"},  // letter case of keys, white space
      {R"({"action":"a","other":[1]})", true, "a", "null"},
      {"", false, "", ""},
      {"not json", false, "", ""},
      {"[]", false, "", ""},
      {R"("look")", false, "", ""},
      {R"({"action":1})", false, "", ""},
      {R"({"action":"a","arguments":[]})", false, "", ""},
      {R"({"action":"a","arguments":0})", false, "", ""},
      {R"({"action":"a"}x)", false, "", ""},
  };
  for (const auto& c : cases) {
    auto r = decodeToolArguments(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    // A mismatch has been reported by the line above. The value is read only when decoding
    // succeeded and was meant to.
    if (!r.ok() || !c.ok) continue;
    EXPECT_EQ(r->action, c.action) << c.text;
    EXPECT_EQ(json::write(r->arguments), c.arguments) << c.text;
  }
}

}  // namespace
}  // namespace tamiro::test
