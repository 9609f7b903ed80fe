// The chat-event handler on its own: which events become questions, which become replies.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "app/app.hpp"
#include "link/session.hpp"

namespace tamiro {
namespace {

struct Row {
  const char* name;
  std::string packet;
  std::optional<std::string> question;  // what reaches the queue
  std::optional<std::string> reply;     // what reaches the reply slot of request "r1"
  bool requireAddress = false;
  std::string player = "Steve";
};

std::string event(const std::string& body, const std::string& headerEvent = "PlayerMessage") {
  return R"({"header":{"messagePurpose":"event","requestId":"e","eventName":")" + headerEvent +
         R"("},"body":)" + body + "}";
}

std::string chat(const std::string& message, const std::string& sender = "Steve", const std::string& type = "chat") {
  return event(R"({"message":)" + json::quote(message) + R"(,"sender":)" + json::quote(sender) + R"(,"type":)" +
               json::quote(type) + "}");
}

TEST(ChatEvents, Table) {
  const std::string tagged = R"([tamiro-rpc]{"id":"r1","ok":true})";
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
      {"tagged reply for nobody is dropped", chat(R"([tamiro-rpc]{"id":"nobody"})"), std::nullopt, std::nullopt},
      {"tagged text without an id object is ignored", chat("[tamiro-rpc]not json"), std::nullopt, std::nullopt},
      {"tagged id of the wrong type is ignored", chat(R"([tamiro-rpc]{"id":1})"), std::nullopt, std::nullopt},
      {"rich-text tell with the tag in an element",
       richTell(R"({"rawtext":[{"text":)" + json::quote(tagged) + "}]}"), std::nullopt, R"({"id":"r1","ok":true})"},
      {"rich-text tell with the tag inside with.rawtext",
       richTell(R"({"rawtext":[{"text":"<Addon> ","with":{"rawtext":[{"text":)" + json::quote(tagged) + "}]}}]}"),
       std::nullopt, R"({"id":"r1","ok":true})"},
      {"text after the tagged part spoils the reply",
       richTell(R"({"rawtext":[{"text":"a","with":{"rawtext":[{"text":)" + json::quote(tagged) +
                R"(}]}},{"text":"tail"}]})"),
       std::nullopt, std::nullopt},
      {"rich text without a tag is plain text", richTell(R"({"rawtext":[{"text":"A"},{"text":"B"}]})"),
       std::nullopt, std::nullopt},
      {"an event without a body", R"({"header":{"messagePurpose":"event","eventName":"PlayerMessage"}})",
       std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    boost::asio::io_context ioc;
    App app;
    app.cfg.requireAddress = row.requireAddress;
    auto session = std::make_shared<Session>(app, Session::Stream(ioc), "");
    auto slot = std::make_shared<Mailbox>();
    {
      std::lock_guard lock(session->mu);
      session->name = row.player;
      session->replies["r1"] = slot;
    }
    auto packet = decodePacket(row.packet);
    ASSERT_TRUE(packet.ok()) << row.name;
    session->handleEvent(*packet);

    std::stop_source done;
    done.request_stop();
    EXPECT_EQ(session->queue.pop(done.get_token()), row.question) << row.name;
    std::string reply;
    const bool got = slot->take(done.get_token(), std::chrono::steady_clock::now(), reply) == Mailbox::Outcome::value;
    EXPECT_EQ(got ? std::optional(reply) : std::nullopt, row.reply) << row.name;
  }
}

TEST(ChatEvents, AFullQueueDropsTheQuestion) {
  boost::asio::io_context ioc;
  App app;
  auto session = std::make_shared<Session>(app, Session::Stream(ioc), "");
  session->name = "Steve";
  for (int i = 0; i < 5; ++i) session->handleEvent(*decodePacket(chat("q" + std::to_string(i))));
  std::stop_source done;
  done.request_stop();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(session->queue.pop(done.get_token()), "q" + std::to_string(i));
  EXPECT_EQ(session->queue.pop(done.get_token()), std::nullopt);
  session->cancel();  // ends the task that tries to tell the player to wait
  app.tasks.stopAndJoin();
}

}  // namespace
}  // namespace tamiro
