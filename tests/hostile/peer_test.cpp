// Hostile or broken peers on the local endpoint, over real sockets: a game that floods the
// link, sends messages at the size limit, stops reading, or trickles its request headers;
// crowds of game clients at once; and an add-on whose replies come in floods. After each the
// service must have survived whole (aftermath.hpp).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/endpoint.hpp"
#include "bridge/world_request.hpp"
#include "hostile/aftermath.hpp"
#include "link/session.hpp"
#include "support/addon.hpp"
#include "support/chat_stub.hpp"
#include "support/connected.hpp"
#include "util/ids.hpp"
#include "util/json.hpp"

namespace tamiro::test {
namespace {

namespace bj = boost::json;

constexpr std::size_t kFlood = 10000;
constexpr const char* kWaitText = "Тамиро: подожди, я ещё отвечаю.";
// Far more than the service, the stand-ins and the test need, far fewer than a flood's lines.
constexpr std::size_t kFewThreads = 64;
constexpr const char* kAlreadyConnected = "HTTP 409: Minecraft already connected\n";

// A PlayerMessage event as the game sends it.
std::string chatEvent(const std::string& message, const std::string& sender) {
  return R"({"header":{"eventName":"PlayerMessage","messagePurpose":"event","requestId":")" + newID() +
         R"(","version":1},"body":{"message":)" + json::quote(message) + R"(,"sender":)" + json::quote(sender) +
         R"(,"type":"chat"}})";
}

// The most threads this process had at any one time while `during` ran.
std::size_t peakThreads(const std::function<void()>& during) {
  std::atomic<std::size_t> peak{0};
  std::jthread watcher([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::size_t n = 0;
      for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
      peak = std::max(peak.load(), n);
      std::this_thread::sleep_for(1ms);
    }
  });
  during();
  watcher.request_stop();
  watcher.join();
  return peak;
}

// Runs one command through the session; the test plays the game's part in answering it.
void expectCommandWorks(Connected& c) {
  auto pending = std::async(std::launch::async, [&] { return c.command("list"); });
  auto cmd = c.game->nextCommand(30s);
  ASSERT_TRUE(cmd) << "the command never reached the game";
  EXPECT_EQ(cmd->line, "list");
  c.game->respond(cmd->id, R"({"statusCode":0,"players":"Steve"})");
  auto r = pending.get();
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(*r, R"({"statusCode":0,"players":"Steve"})");
}

// The game goes; everything of its session must go with it, and a new game must be welcome.
void expectCleanEnd(Connected& c, const PlantedHistory& history) {
  std::weak_ptr<Session> weak = c.session;
  c.session.reset();
  c.companion.reset();
  c.game->disconnect();
  EXPECT_TRUE(released(weak)) << "a task still holds the session";
  EXPECT_TRUE(history.intact());
  expectAdmitsNewGame(c.service);
}

// ---- 1. Floods

TEST(Flood, TenThousandEventsAreReadInOrderAndTheSessionGoesOn) {
  Connected c;
  PlantedHistory history(c.service);
  // Chat of other players, the player's own whispers, and events nobody subscribed to: all
  // read and dropped, none of them a question.
  for (std::size_t i = 0; i < kFlood; ++i) {
    switch (i % 3) {
      case 0:
        c.game->sendRaw(chatEvent("привет " + std::to_string(i), "Alex"));
        break;
      case 1:
        c.game->chat("шёпот " + std::to_string(i), "Steve", "whisper");
        break;
      default:
        c.game->sendEvent(R"({"item":"minecraft:stick"})", "ItemUsed");
    }
  }
  // The command's response travels behind the flood on the same connection, so its arrival
  // means that every event before it has been read.
  expectCommandWorks(c);
  EXPECT_EQ(c.game->tells(), std::vector<std::string>{kGreeting});
  EXPECT_FALSE(c.game->closed());
  expectCleanEnd(c, history);
}

TEST(Flood, QuestionsBeyondTheQueueAreTurnedAwayAndTheNextOneIsAnswered) {
  ChatStub chat;
  // A model that repeats the question, so that every answer says which question it was for.
  chat.fallback([](const StubRequest& r) {
    const auto messages = bj::parse(r.body).at("messages").as_array();
    return StubResponse::text(200, textReply("эхо: " + std::string(messages.back().at("content").as_string())),
                              "application/json");
  });
  WorldAddon addon;
  Connected c(addon, {}, [&](Config& cfg) { cfg.llmURL = chat.url(); });
  PlantedHistory history(c.service);

  const std::size_t peak = peakThreads([&] {
    for (std::size_t i = 0; i < kFlood; ++i) c.game->chat("вопрос " + std::to_string(i));
    // Every question gets exactly one line: its answer or the request to wait.
    EXPECT_TRUE(c.game->waitFor([&] { return c.game->tells().size() == 1 + kFlood; }, 240s))
        << c.game->tells().size() - 1 << " of " << kFlood << " questions had their line";
  });
  // Turning questions away must not cost a thread each.
  EXPECT_LT(peak, kFewThreads);
  std::size_t answered = 0, lastAnswered = 0;
  const auto lines = c.game->tells();
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line == kWaitText) continue;
    ASSERT_TRUE(line.starts_with("Тамиро: эхо: вопрос ")) << line;
    const std::size_t n = std::stoul(line.substr(std::string("Тамиро: эхо: вопрос ").size()));
    // Questions are answered in the order they were asked.
    if (answered++ > 0) {
      EXPECT_GT(n, lastAnswered);
    }
    lastAnswered = n;
  }
  EXPECT_GE(answered, 1u);

  c.game->chat("последний вопрос");
  EXPECT_TRUE(c.game->waitForTell("Тамиро: эхо: последний вопрос", 30s));
  EXPECT_FALSE(c.game->closed());
  expectCleanEnd(c, history);
}

// ---- 2. The message size limit

TEST(MessageSize, OneMebibyteIsReadAndOneByteMoreEndsTheSession) {
  struct Case {
    std::size_t size;
    bool binary;
    bool survives;
  };
  const Case cases[] = {
      {kMaxMessageBytes, false, true},
      {kMaxMessageBytes, true, true},
      {kMaxMessageBytes + 1, false, false},
      {kMaxMessageBytes + 1, true, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.size) + (k.binary ? " bytes, binary" : " bytes, text"));
    Connected c;
    PlantedHistory history(c.service);
    const std::string skeleton = chatEvent("", "Alex");
    std::string message = chatEvent(std::string(k.size - skeleton.size(), 'a'), "Alex");
    ASSERT_EQ(message.size(), k.size);
    c.game->sendRaw(std::move(message), k.binary);
    if (k.survives) {
      expectCommandWorks(c);
      EXPECT_FALSE(c.game->closed());
    } else {
      EXPECT_TRUE(c.game->waitClosed());
      EXPECT_TRUE(c.log.waitFor("Minecraft disconnected"));
    }
    expectCleanEnd(c, history);
  }
}

// ---- 3. A game that stops reading

TEST(StalledGame, WritesTimeOutAndTheSessionEndsWithEveryCommand) {
  constexpr std::size_t kWriters = 40;
  constexpr std::size_t kTextBytes = 500 * 1024;  // together far more than the socket buffers hold
  Limits limits;
  limits.link.write = 1s;
  Connected c({}, {}, limits);
  PlantedHistory history(c.service);
  c.game->pauseReading();

  const std::string line = R"(tellraw @s {"rawtext":[{"text":")" + std::string(kTextBytes, 'x') + R"("}]})";
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::future<Result<std::string>>> commands;
  for (std::size_t i = 0; i < kWriters; ++i)
    commands.push_back(std::async(std::launch::async, [&] { return c.command(line); }));
  for (auto& f : commands) {
    auto r = f.get();
    ASSERT_FALSE(r.ok()) << "a command succeeded although the game read nothing";
    // The write's own time limit ended it, not the twelve seconds a command may wait.
    EXPECT_NE(r.error().text, "Minecraft command timed out: tellraw");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, limits.link.command);
  EXPECT_TRUE(c.log.waitFor("Minecraft disconnected"));
  EXPECT_FALSE(c.service.connected());
  expectCleanEnd(c, history);
}

// ---- 4. Slow request headers

// A raw TCP client: how long the service lets it take over its request headers.
class SlowClient {
 public:
  explicit SlowClient(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~SlowClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }

  // Sends a whole request and reads its whole response (a /health answer ends with "}\n").
  bool request(const std::string& text) {
    if (::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return false;
    std::string got;
    char buf[4096];
    while (!got.ends_with("}\n")) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Sends `trickle` one byte per `step` (nothing when empty) until the service closes the
  // connection; returns how long that took, or none when it was still open after `limit`.
  std::optional<std::chrono::milliseconds> timeToClose(const std::string& trickle, std::chrono::milliseconds step,
                                                       std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    std::size_t next = 0;
    while (std::chrono::steady_clock::now() - start < limit) {
      if (next < trickle.size() && ::send(fd_, &trickle[next++], 1, MSG_NOSIGNAL) != 1) break;  // reset
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(step.count())) <= 0) continue;
      char buf[256];
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) break;  // end of stream or reset
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (took >= limit) return std::nullopt;
    return took;
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST(SlowClient, RequestHeadersAreCutAtTheHeaderTimeoutWhileGamesAreStillAdmitted) {
  // The service's clock starts a little before the client's (at accept, or when its response
  // went out); the upper end leaves room for a loaded machine.
  Limits limits;
  limits.header = 2s;
  const auto kEarliest = limits.header - 250ms;
  const auto kLatest = limits.header + 3s;
  constexpr auto kStep = 200ms;
  const std::string endless = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(1000, 'a');
  struct Case {
    const char* name;
    std::string first;    // a request answered before the slow one, on the same connection
    std::string trickle;  // sent one byte per step
  };
  const Case cases[] = {
      {"sends nothing at all", "", ""},
      {"sends its headers byte by byte", "", endless},
      {"sends a second request byte by byte", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", endless},
  };
  Service service({}, kRequestTimeout, limits);
  PlantedHistory history(service);
  std::vector<std::future<void>> runs;
  for (const auto& k : cases) {
    runs.push_back(std::async(std::launch::async, [&] {
      SCOPED_TRACE(k.name);
      SlowClient client(service.port());
      ASSERT_TRUE(client.connected());
      if (!k.first.empty()) {
        ASSERT_TRUE(client.request(k.first));
      }
      const auto took = client.timeToClose(k.trickle, kStep, 2 * kLatest);
      ASSERT_TRUE(took) << "still open";
      EXPECT_GE(*took, kEarliest);
      EXPECT_LE(*took, kLatest);
    }));
  }
  // The slow clients hold nothing that a game needs.
  {
    auto game = GameClient::connect(service.port());
    ASSERT_TRUE(game.ok()) << game.error().text;
    EXPECT_TRUE((*game)->waitForTell(kGreeting));
    EXPECT_EQ(httpGet(service.port(), "/health").status, 200);
  }
  for (auto& r : runs) r.get();
  EXPECT_TRUE(history.intact());
  expectAdmitsNewGame(service);
}

// ---- 5. Crowds at /ws

using Attempt = std::optional<Result<std::unique_ptr<GameClient>>>;

// `n` game clients that try to connect at the same moment.
std::vector<Attempt> connectAtOnce(unsigned short port, std::size_t n) {
  std::vector<Attempt> attempts(n);
  std::latch ready(static_cast<std::ptrdiff_t>(n));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      ready.arrive_and_wait();
      attempts[i] = GameClient::connect(port);
    });
  }
  for (auto& t : threads) t.join();
  return attempts;
}

TEST(Crowd, FiftyGamesWhileOneIsConnectedAreAllRefused) {
  constexpr std::size_t kCrowd = 50;
  Connected c;
  PlantedHistory history(c.service);
  auto attempts = connectAtOnce(c.service.port(), kCrowd);
  for (auto& a : attempts) {
    ASSERT_TRUE(a.has_value());
    ASSERT_FALSE(a->ok()) << "a second game was admitted";
    EXPECT_EQ(a->error().text, kAlreadyConnected);
  }
  // The first session did not notice.
  EXPECT_EQ(activeCompanion(c.service), c.companion);
  EXPECT_FALSE(c.game->closed());
  expectCommandWorks(c);
  expectCleanEnd(c, history);
}

TEST(Crowd, FiftyGamesAtOnceWithNoneConnectedAdmitExactlyOne) {
  constexpr std::size_t kCrowd = 50;
  Service service;
  PlantedHistory history(service);
  LogCapture log;
  auto attempts = connectAtOnce(service.port(), kCrowd);
  GameClient* admitted = nullptr;
  std::size_t refused = 0;
  for (auto& a : attempts) {
    ASSERT_TRUE(a.has_value());
    if (a->ok()) {
      EXPECT_EQ(admitted, nullptr) << "two games were admitted";
      admitted = a->value().get();
    } else {
      EXPECT_EQ(a->error().text, kAlreadyConnected);
      ++refused;
    }
  }
  ASSERT_NE(admitted, nullptr);
  EXPECT_EQ(refused, kCrowd - 1);
  EXPECT_TRUE(admitted->waitForTell(kGreeting));
  EXPECT_TRUE(service.connected());
  EXPECT_EQ(log.count("Minecraft connected; chat subscribed"), 1u);

  auto companion = activeCompanion(service);
  ASSERT_NE(companion, nullptr);
  std::weak_ptr<Session> weak = companion->session().shared_from_this();
  companion.reset();
  attempts.clear();  // the admitted game goes too
  EXPECT_TRUE(released(weak));
  EXPECT_TRUE(history.intact());
  expectAdmitsNewGame(service);
}

// ---- 6. Floods of add-on replies

TEST(ReplyFlood, UnknownAndRepeatedIdsLeaveTheRequestItsOneReply) {
  constexpr std::size_t kStrangers = 1000;
  constexpr std::size_t kCopies = 100;
  WorldAddon addon;
  Connected c(addon);
  PlantedHistory history(c.service);
  addon.onRequest([](const BridgeRequest& r, Reply& reply) {
    if (r.op == "flood") reply.send = false;  // the test sends this request's replies itself
  });

  auto pending = std::async(std::launch::async, [&] {
    return runOn(c.loop(), [&] { return c.companion->bridge().rpc("flood", bj::object{}); });
  });
  ASSERT_TRUE(addon.waitForRequests(1));
  const std::string id = addon.requests().back().id;
  auto tagged = [&](const std::string& body) { c.game->chat("[tamiro-rpc]" + body, "Tamiro"); };
  for (std::size_t i = 0; i < kStrangers; ++i) tagged(WorldAddon::okReply(newID(), "stranger"));
  for (const char* junk : {"", "{", "[]", R"({"id":5})", R"({"id":null})", "{\"id\":\"\"}"}) tagged(junk);
  for (std::size_t k = 0; k < kCopies; ++k) tagged(R"({"id":")" + id + R"(","n":)" + std::to_string(k) + "}");
  for (std::size_t i = 0; i < kStrangers; ++i) tagged(WorldAddon::okReply(newID(), "stranger"));

  auto r = pending.get();
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(*r, R"({"id":")" + id + R"(","n":0})");
  EXPECT_TRUE(c.noReplySlots());

  // The next request gets its own reply, not one of the copies still on their way.
  auto next = runOn(c.loop(), [&] { return c.companion->bridge().rpc("next", bj::object{}); });
  ASSERT_TRUE(next.ok()) << next.error().text;
  EXPECT_EQ(*next, WorldAddon::okReply(addon.requests().back().id, "next"));
  EXPECT_TRUE(c.noReplySlots());
  EXPECT_FALSE(c.game->closed());
  EXPECT_TRUE(addon.problems().empty());
  expectCleanEnd(c, history);
}

}  // namespace
}  // namespace tamiro::test
