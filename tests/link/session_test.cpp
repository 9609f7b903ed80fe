// The game link over real sockets: admission, commands and their responses, the reader loop's
// limits and its end.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "link/session.hpp"
#include "support/connected.hpp"
#include "support/game.hpp"
#include "support/service.hpp"

namespace tamiro::test {
namespace {

// The same endpoint is asked before, during and after a connection, so the flag is seen going up
// and coming down again. POST is answered like GET.
TEST(Admission, HealthReportsTheConnection) {
  Service service;
  auto health = httpGet(service.port(), "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"connected\":false,\"version\":\"0.3.1\"}\n");
  EXPECT_EQ(health.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(httpGet(service.port(), "/health", "POST").status, 200);

  LogCapture log;
  auto game = GameClient::connect(service.port());
  ASSERT_TRUE(game.ok());
  // A successful connect() only means the game was admitted, and start-up still goes on after it.
  // The log line marks the point where the session is ready.
  ASSERT_TRUE(log.waitFor("Minecraft connected; chat subscribed"));
  EXPECT_EQ(httpGet(service.port(), "/health").body, "{\"connected\":true,\"version\":\"0.3.1\"}\n");
  (*game)->disconnect();
  // The service notices the disconnect in its own time, so health is asked only after the
  // session's end is logged.
  ASSERT_TRUE(log.waitFor("Minecraft disconnected"));
  EXPECT_EQ(httpGet(service.port(), "/health").body, "{\"connected\":false,\"version\":\"0.3.1\"}\n");
}

// Refusals are plain HTTP answers given in place of the upgrade, which is why the client's error
// holds a status and a body.
TEST(Admission, RefusesBrowsersSecondClientsAndUnknownPaths) {
  Service service;
  GameClient::Options browser;
  browser.origin = "https://example.com";
  auto refused = GameClient::connect(service.port(), browser);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "HTTP 403: Browser origins are not allowed\n");

  Connected first;  // its own service; use `service` for the 409 below
  // This game is accepted although another one is already connected to the service inside "first".
  // The limit of one game counts per service, not per process.
  auto one = GameClient::connect(service.port());
  ASSERT_TRUE(one.ok());
  auto two = GameClient::connect(service.port());
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().text, "HTTP 409: Minecraft already connected\n");
  // Turning the second client away must leave the first one's link open.
  EXPECT_FALSE((*one)->closed());

  EXPECT_EQ(httpGet(service.port(), "/other").status, 404);
  // The earlier service already has a game, so its refusal could be the 409. A service without one
  // leaves the missing upgrade as the only reason to refuse.
  Service fresh;
  EXPECT_EQ(httpGet(fresh.port(), "/ws").status, 400);  // not an upgrade
}

TEST(Admission, SubprotocolOnlyWhenOffered) {
  Connected plain;
  EXPECT_EQ(plain.game->subprotocol(), "");
  EXPECT_TRUE(plain.log.contains("Minecraft handshake: subprotocol=\"\""));
  EXPECT_FALSE(plain.game->encrypted());
  // The subscription is sent during start-up and may not have arrived yet, so the test waits for
  // it before indexing the list.
  ASSERT_TRUE(plain.game->waitFor([&] { return plain.game->subscriptions().size() == 1; }));
  EXPECT_EQ(plain.game->subscriptions()[0], R"({"eventName":"PlayerMessage"})");
}

// Both commands are outstanding together and are answered in reverse, so only the request id can
// pair them up. The status of 1 on the first also shows that a positive code is not an error.
TEST(Commands, ResponsesFindTheirCommandsInAnyOrder) {
  Connected c;
  auto first = std::async(std::launch::async, [&] { return c.command("say one"); });
  // Taking the first command before the second is started fixes their order. Two threads launched
  // together could send them either way round.
  auto a = c.game->nextCommand();
  auto second = std::async(std::launch::async, [&] { return c.command("say two"); });
  auto b = c.game->nextCommand();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->line, "say one");
  EXPECT_EQ(b->line, "say two");
  c.game->respond(b->id, R"({"statusCode":0,"which":"two"})");
  c.game->respond(a->id, R"({"statusCode":1,"which":"one"})");
  auto ra = first.get(), rb = second.get();
  ASSERT_TRUE(ra.ok() && rb.ok());
  EXPECT_EQ(*ra, R"({"statusCode":1,"which":"one"})");
  EXPECT_EQ(*rb, R"({"statusCode":0,"which":"two"})");
}

// A negative statusCode makes the command fail with its statusMessage. In the other cases the body
// is handed back unchanged as text, even when it is not an object or is absent.
TEST(Commands, StatusAndBodyRules) {
  Connected c;
  // The result field holds the returned body when ok is true and the error text when it is false.
  struct Case {
    std::string purpose, body;
    bool ok;
    std::string result;
  };
  const Case cases[] = {
      {"commandResponse", R"({"statusCode":-2147483648,"statusMessage":"Syntax error"})", false, "Minecraft: Syntax error"},
      {"error", R"({"statusCode":-1,"statusMessage":"No targets"})", false, "Minecraft: No targets"},
      {"commandResponse", R"({"statusCode":0,"extra":[1,2]})", true, R"({"statusCode":0,"extra":[1,2]})"},
      {"commandResponse", R"("not an object")", true, R"("not an object")"},
      {"commandResponse", "", true, ""},
      // Text frames whose payload is not UTF-8 are read like any other.
      {"commandResponse", "{\"statusCode\":-1,\"statusMessage\":\"bad \xff\"}", false, "Minecraft: bad \xff"},
  };
  for (const auto& k : cases) {
    auto pending = std::async(std::launch::async, [&] { return c.command("testfor @a"); });
    auto cmd = c.game->nextCommand();
    ASSERT_TRUE(cmd);
    // An empty body in the table means a packet with no body member at all. It is written by hand
    // with the command's own id, so that it still finds its command.
    if (k.body.empty()) {
      c.game->sendRaw(R"({"header":{"requestId":")" + cmd->id + R"(","messagePurpose":"commandResponse"}})");
    } else {
      c.game->respond(cmd->id, k.body, k.purpose);
    }
    auto r = pending.get();
    EXPECT_EQ(r.ok(), k.ok) << k.body;
    EXPECT_EQ(r.ok() ? *r : r.error().text, k.result) << k.body;
  }
  // Failed commands are ordinary results. After all the cases the same link is still open, unlike
  // after a timeout or an invalid packet.
  EXPECT_FALSE(c.game->closed());
}

// Stray packets go in first and a normal command follows, so its answer proves that the reader
// passed over them and carried on.
TEST(Commands, UnknownDuplicateAndOtherPurposesAreIgnored) {
  Connected c;
  c.game->respond("no-such-id", R"({"statusCode":0})");
  c.game->sendRaw(R"({"header":{"requestId":"x","messagePurpose":"subscribe"},"body":{}})");
  c.game->sendRaw(R"({"header":{"requestId":"x","messagePurpose":"commandRequest"},"body":{}})", true);
  auto pending = std::async(std::launch::async, [&] { return c.command("list"); });
  auto cmd = c.game->nextCommand();
  ASSERT_TRUE(cmd);
  c.game->respond(cmd->id, R"({"statusCode":0,"n":1})");
  // The first answer settles the command, so this second one with the same id finds nobody
  // waiting. The caller must see n as 1, not 2.
  c.game->respond(cmd->id, R"({"statusCode":0,"n":2})");
  EXPECT_EQ(*pending.get(), R"({"statusCode":0,"n":1})");
  EXPECT_TRUE(c.idle());
}

// A scriptevent is logged with its second word, the other commands with their first word only,
// each with the length of the whole line. The name getlocalplayername is 18 letters long, hence
// its 18 bytes.
TEST(Commands, LogShowsOnlyTheFirstWords) {
  Connected c;
  const std::string bridge = "scriptevent tamiro:bridge {\"secret\":1}";
  // This must be the exact line that c.tell("secret") sends, because its length is used to build
  // the expected log entry.
  const std::string tell = "tellraw @s {\"rawtext\":[{\"text\":\"secret\"}]}";
  auto a = std::async(std::launch::async, [&] { return c.command(bridge); });
  auto cmd = c.game->nextCommand();
  ASSERT_TRUE(cmd);
  c.game->respond(cmd->id, R"({"statusCode":0})");
  ASSERT_TRUE(a.get().ok());
  c.tell("secret");
  EXPECT_TRUE(c.log.contains("Command: scriptevent tamiro:bridge (" + std::to_string(bridge.size()) + " bytes)"));
  EXPECT_TRUE(c.log.contains("Command: tellraw (" + std::to_string(tell.size()) + " bytes)"));
  EXPECT_TRUE(c.log.contains("Command: getlocalplayername (18 bytes)"));
  for (const auto& line : c.log.lines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST(Reader, InvalidPacketEndsTheSession) {
  Connected c;
  auto waiting = std::async(std::launch::async, [&] { return c.command("list"); });
  // The command has to reach the game before the bad packet is sent. Only then is it certain that
  // a waiting command is ended by the session's end.
  ASSERT_TRUE(c.game->nextCommand());
  c.game->sendRaw("not json");
  ASSERT_TRUE(c.game->waitClosed());
  auto r = waiting.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "context canceled");
  ASSERT_TRUE(c.log.waitFor("Minecraft disconnected"));
  // The packet "not json" has 8 bytes. The expected prefix is 56 characters long, so a length over
  // 57 demands that some error text follows it, without fixing the wording.
  bool logged = false;
  for (const auto& l : c.log.lines())
    logged |= l.starts_with("Invalid Minecraft packet: bytes=8 encrypted=false error=") && l.size() > 57;
  EXPECT_TRUE(logged);
  EXPECT_FALSE(c.service.connected());
}

// This is valid JSON, but the header is a number and not an object. It ends the session just as
// unreadable text does.
TEST(Reader, WrongHeaderTypeIsAnInvalidPacket) {
  Connected c;
  c.game->sendRaw(R"({"header":5,"body":{}})");
  ASSERT_TRUE(c.game->waitClosed());
  EXPECT_TRUE(c.log.waitFor("Minecraft disconnected"));
}

TEST(Reader, MessageSizeLimit) {
  Connected c;
  // Exactly 1 MiB is read; one byte more ends the session.
  std::string fits = R"({"header":{"messagePurpose":"other"},"body":")";
  // The opening part is 45 bytes and the closing quote and brace are 2. The filler is therefore
  // 1048576 - 45 - 2 = 1048529 letters, which brings the message to the limit exactly.
  fits += std::string(kMaxMessageBytes - fits.size() - 2, 'a') + "\"}";
  ASSERT_EQ(fits.size(), kMaxMessageBytes);
  c.game->sendRaw(fits);
  // A packet with an unknown purpose gets no answer, so a command that still works is the evidence
  // that the large message was read and passed over.
  auto alive = std::async(std::launch::async, [&] { return c.command("list"); });
  auto cmd = c.game->nextCommand();
  ASSERT_TRUE(cmd);
  c.game->respond(cmd->id, "{}");
  EXPECT_TRUE(alive.get().ok());

  // A trailing space is harmless in JSON, so the size alone can be what ends the session.
  c.game->sendRaw(fits + " ");
  EXPECT_TRUE(c.game->waitClosed());
  EXPECT_TRUE(c.log.waitFor("Minecraft disconnected"));
}

// The command limit is cut to 300 ms to keep the test short. A command without an answer costs the
// whole session, and the error names just the first word, "weather" of "weather clear".
TEST(Reader, CommandTimeoutEndsTheSessionAndFreesTheSlot) {
  Limits limits;
  limits.link.command = 300ms;
  Connected c({}, {}, limits);
  const auto started = std::chrono::steady_clock::now();
  auto r = c.command("weather clear");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "Minecraft command timed out: weather");
  // Only the lower bound is checked, since a busy machine may take longer but the command must not
  // give up early.
  EXPECT_GE(std::chrono::steady_clock::now() - started, limits.link.command);
  EXPECT_TRUE(c.game->waitClosed());
  ASSERT_TRUE(c.log.waitFor("Minecraft disconnected"));
  EXPECT_EQ(httpGet(c.service.port(), "/health").body, "{\"connected\":false,\"version\":\"0.3.1\"}\n");
  auto again = GameClient::connect(c.service.port());
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(c.log.waitFor("Minecraft connected; chat subscribed"));
}

// The game goes away with a command outstanding. The caller must be released with "context
// canceled", the same error as after an invalid packet, and not be left waiting for the timeout.
TEST(Reader, VanishingClientEndsWaitingCommands) {
  Connected c;
  auto waiting = std::async(std::launch::async, [&] { return c.command("list"); });
  ASSERT_TRUE(c.game->nextCommand());
  c.game->disconnect();
  auto r = waiting.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "context canceled");
  EXPECT_TRUE(c.log.waitFor("Minecraft disconnected"));
  EXPECT_FALSE(c.service.connected());
}

}  // namespace
}  // namespace tamiro::test
