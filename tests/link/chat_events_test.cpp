// The chat-event handler on its own: which events become questions, which become replies.
// The session is never connected and its loop never runs: only the handler is exercised.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "app/app.hpp"
#include "dialogue/addressing.hpp"
#include "bridge/addon_reply.hpp"
#include "link/session.hpp"
#include "support/session_probe.hpp"

namespace tamiro {
namespace {

// One case of the table: a raw packet goes in, and both outcomes are compared. An empty question
// or reply is therefore an assertion too: nothing may have come out that way. The last two fields
// have defaults, so most rows leave them out and run for the player Steve with no form of address
// required.
struct Row {
  const char* name;
  std::string packet;
  std::optional<std::string> question;  // what reaches the queue
  std::optional<std::string> reply;     // what is handed on as the add-on's reply
  bool requireAddress = false;
  std::string player = "Steve";
};

// The body is pasted in as it stands, so it must already be JSON text. The header's event name is
// pasted between quotes without escaping, so it must not contain a quote or a backslash itself.
std::string event(const std::string& body, const std::string& headerEvent = "PlayerMessage") {
  return R"({"header":{"messagePurpose":"event","requestId":"e","eventName":")" + headerEvent +
         R"("},"body":)" + body + "}";
}

// All three values go through json::quote, because a message may itself be JSON. The quotes in a
// tagged reply such as {"id":"r1","ok":true} must arrive as characters of the string and not end
// it early.
std::string chat(const std::string& message, const std::string& sender = "Steve", const std::string& type = "chat") {
  return event(R"({"message":)" + json::quote(message) + R"(,"sender":)" + json::quote(sender) + R"(,"type":)" +
               json::quote(type) + "}");
}

TEST(ChatEvents, Table) {
  const std::string tagged = R"([tamiro-rpc]{"id":"r1","ok":true})";
  // The sender is empty and the type is "tell", so these rows can only yield a reply. The tag has
  // to be found inside the rich text, which travels as a quoted string in the message.
  const auto richTell = [](const std::string& rich) { return chat(rich, "", "tell"); };
  const Row rows[] = {
      {"body event name wins over the header",
       event(R"({"eventName":"PlayerMessage","message":"привет","sender":"Steve","type":"chat"})", "Other"),
       "привет", std::nullopt},
      {"header event name when the body has none", chat("привет"), "привет", std::nullopt},
      {"another body event name is ignored",
       event(R"({"eventName":"PlayerJoin","message":"привет","sender":"Steve","type":"chat"})"), std::nullopt,
       std::nullopt},
      {"properties give message and sender",
       event(R"({"type":"chat","properties":{"Message":"hi","Sender":"Steve"}})"), "hi", std::nullopt},
      {"properties from another sender",
       event(R"({"type":"chat","message":"x","sender":"Steve","properties":{"Message":"hi","Sender":"Alex"}})"),
       std::nullopt, std::nullopt},
      {"a number in properties falls back to the body's message and sender",
       event(R"({"type":"chat","message":"x","sender":"Steve","properties":{"Message":5,"Sender":"Alex"}})"), "x",
       std::nullopt},
      {"property names match exactly",
       event(R"({"type":"chat","message":"x","sender":"Steve","properties":{"message":"y","SENDER":"Steve"}})"),
       "x", std::nullopt},
      {"another player", chat("привет", "Alex"), std::nullopt, std::nullopt},
      {"a tell is no question", chat("привет", "Steve", "tell"), std::nullopt, std::nullopt},
      {"no player name yet", chat("привет"), std::nullopt, std::nullopt, false, ""},
      {"commands are no questions", chat("/help"), std::nullopt, std::nullopt},
      {"address required and missing", chat("привет"), std::nullopt, std::nullopt, true},
      {"address required and given", chat("Тамиро, привет"), "привет", std::nullopt, true},
      {"tagged chat from anyone is a reply", chat(tagged, "Alex"), std::nullopt, R"({"id":"r1","ok":true})"},
      {"tagged chat from the player is a reply, not a question", chat(tagged), std::nullopt,
       R"({"id":"r1","ok":true})"},
      // Which request a reply belongs to is the bridge's to decide; whatever is tagged goes there.
      {"tagged reply for another request", chat(R"([tamiro-rpc]{"id":"nobody"})"), std::nullopt,
       R"({"id":"nobody"})"},
      {"tagged text without an id object", chat("[tamiro-rpc]not json"), std::nullopt, "not json"},
      {"rich-text tell with the tag in an element",
       richTell(R"({"rawtext":[{"text":)" + json::quote(tagged) + "}]}"), std::nullopt, R"({"id":"r1","ok":true})"},
      {"rich-text tell with the tag inside with.rawtext",
       richTell(R"({"rawtext":[{"text":"<Addon> ","with":{"rawtext":[{"text":)" + json::quote(tagged) + "}]}}]}"),
       std::nullopt, R"({"id":"r1","ok":true})"},
      {"text after the tagged part stays on the reply (and spoils it for the bridge)",
       richTell(R"({"rawtext":[{"text":"a","with":{"rawtext":[{"text":)" + json::quote(tagged) +
                R"(}]}},{"text":"tail"}]})"),
       std::nullopt, R"({"id":"r1","ok":true}tail)"},
      {"rich text without a tag is plain text", richTell(R"({"rawtext":[{"text":"A"},{"text":"B"}]})"),
       std::nullopt, std::nullopt},
      {"an event without a body", R"({"header":{"messagePurpose":"event","eventName":"PlayerMessage"}})",
       std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    // Each row gets its own loop and session, so a player name or handler from one row cannot
    // affect the next. The loop is declared before the session because the session's stream refers
    // to it.
    boost::asio::io_context ioc;
    std::optional<std::string> question, reply;
    auto session = std::make_shared<Session>(Session::Stream(ioc), "");
    // Sorted as the companion sorts them: the add-on's replies, then the player's questions.
    session->start({.chat = [&](ChatLine line) {
      // The assignment is also the test: a tagged line is stored as the reply and ends the
      // handler. That early return is why tagged chat from Steve himself leaves the question
      // empty.
      if ((reply = addonReply(line))) return;
      // With an address required, "Тамиро, привет" yields "привет", while a bare "привет" yields
      // nothing. A line from anyone but the row's player never gets as far as chatQuestion.
      if (line.saidBy(row.player)) question = chatQuestion(line.text, row.requireAddress);
    }});
    // No game is there to answer getlocalplayername, so the probe sets the name directly, before
    // the packet is heard.
    SessionProbe::setPlayerName(*session, row.player);
    auto packet = decodePacket(row.packet);
    // A packet that fails to decode stops the test here. Otherwise the rows that expect nothing
    // could not be told from packets that never reached the handler.
    ASSERT_TRUE(packet.ok()) << row.name;
    SessionProbe::hear(*session, *packet);
    EXPECT_EQ(question, row.question) << row.name;
    EXPECT_EQ(reply, row.reply) << row.name;
  }
}

// Nothing takes questions while five arrive, so the queue fills at four. The pops then return q0
// to q3 in order, which shows that the newcomer q4 is dropped and no older question is pushed out.
TEST(ChatEvents, AFullQueueDropsTheQuestion) {
  boost::asio::io_context ioc;
  App app;
  auto session = std::make_shared<Session>(Session::Stream(ioc), "");
  auto companion = std::make_shared<Companion>(session, app.dialogue());
  // Here the companion's own handlers are used in place of a lambda, so the lines pass through its
  // sorting into its queue.
  session->start(companion->handlers());
  SessionProbe::setPlayerName(*session, "Steve");
  for (int i = 0; i < 5; ++i) SessionProbe::hear(*session, *decodePacket(chat("q" + std::to_string(i))));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(companion->questions().tryPop(), "q" + std::to_string(i));
  EXPECT_EQ(companion->questions().tryPop(), std::nullopt);
  // End the session, which lets its companion go, and let what was started run out.
  session->cancel();
  // The call returns as soon as the loop has no work left. Five seconds is only the upper bound.
  ioc.run_for(std::chrono::seconds(5));
}

}  // namespace
}  // namespace tamiro
