// Requests to the world add-on over real sockets, with the stand-in add-on inside the stand-in
// game: framing by size, the reply slot's life, reply forms and errors, time-out and the
// session's end.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <future>
#include <thread>

#include "bridge/world_request.hpp"
#include "support/addon.hpp"
#include "support/connected.hpp"

namespace tamiro::test {
namespace {

namespace bj = boost::json;

constexpr const char* kTooLarge = "Запрос к миру слишком большой";
constexpr const char* kNoReply = "Нет ответа аддона Tamiro. Включите Behavior Pack в этом мире";
constexpr std::size_t kIdChars = 36;

struct Bridge {
  WorldAddon addon;
  Connected c;

  explicit Bridge(Limits limits = {}) : c(addon, {}, {}, kRequestTimeout, limits) {}

  Result<std::string> call(std::string_view op, const bj::value& args, std::string_view worldID = "") {
    return runOn(c.loop(), [&] { return c.companion->bridge().rpcWorld(std::string(op), args, std::string(worldID)); });
  }
  BridgeRequest last() {
    auto all = addon.requests();
    EXPECT_FALSE(all.empty());
    return all.empty() ? BridgeRequest{} : all.back();
  }
  std::size_t scripteventLines() {
    std::size_t n = 0;
    for (const auto& l : c.game->commandLines()) n += l.starts_with("scriptevent ");
    return n;
  }
};

// The record the service must write for op "test" with args {"pad": pad}; the padding is made of
// `escaped` "<" characters (six bytes each once escaped) followed by "a"s.
std::string recordFor(const std::string& id, std::size_t escaped, std::size_t plain) {
  std::string pad;
  for (std::size_t i = 0; i < escaped; ++i) pad += "\\u003c";
  pad += std::string(plain, 'a');
  return R"({"args":{"pad":")" + pad + R"("},"id":")" + id + R"(","op":"test","player":"Steve","world_id":""})";
}

// Args whose request record is exactly `size` bytes.
bj::value paddedArgs(std::size_t size, std::size_t escaped = 0) {
  const std::size_t base = recordFor(std::string(kIdChars, '0'), escaped, 0).size();
  if (size < base) {
    ADD_FAILURE() << "no record of " << size << " bytes: the smallest is " << base;
    return bj::object{};
  }
  return bj::object{{"pad", std::string(escaped, '<') + std::string(size - base, 'a')}};
}

std::size_t plainPad(std::size_t size, std::size_t escaped) {
  return size - recordFor(std::string(kIdChars, '0'), escaped, 0).size();
}



TEST(Framing, SizeDecidesOneCommandOrChunks) {
  struct Case {
    std::size_t size, escaped, chunks, lastData;  // chunks 0: one bridge command
  };
  const Case cases[] = {
      {300, 0, 0, 0},
      {300, 10, 0, 0},     // the escapes count: 300 bytes once written
      {301, 0, 4, 2},      // 602 hex characters
      {301, 10, 4, 2},
      {1000, 0, 10, 200},  // 2000 characters: the last chunk is full, no empty one follows
      {20000, 0, 200, 200},
  };
  Bridge b;
  for (const auto& k : cases) {
    SCOPED_TRACE("size " + std::to_string(k.size) + " escaped " + std::to_string(k.escaped));
    auto r = b.call("test", paddedArgs(k.size, k.escaped));
    ASSERT_TRUE(r.ok()) << r.error().text;
    const BridgeRequest req = b.last();
    EXPECT_EQ(*r, WorldAddon::okReply(req.id, "test"));
    EXPECT_EQ(req.record, recordFor(req.id, k.escaped, plainPad(k.size, k.escaped)));
    EXPECT_EQ(req.record.size(), k.size);
    ASSERT_EQ(req.chunks.size(), k.chunks);
    if (k.chunks == 0) {
      EXPECT_EQ(req.lines, std::vector<std::string>{"scriptevent tamiro:bridge " + req.record});
    } else {
      ASSERT_EQ(req.lines.size(), k.chunks);
      for (std::size_t i = 0; i < k.chunks; ++i) {
        const auto& chunk = req.chunks[i];
        EXPECT_EQ(chunk.index, static_cast<std::int64_t>(i));
        EXPECT_EQ(chunk.last, i + 1 == k.chunks);
        EXPECT_EQ(chunk.data.size(), i + 1 == k.chunks ? k.lastData : kChunkChars);
        EXPECT_EQ(chunk.id, req.id);
        EXPECT_EQ(chunk.player, "Steve");
        EXPECT_EQ(req.lines[i], "scriptevent tamiro:chunk " +
                                    json::write(bj::object{{"data", chunk.data},
                                                           {"id", req.id},
                                                           {"index", i},
                                                           {"last", chunk.last},
                                                           {"player", "Steve"}}));
      }
    }
    EXPECT_TRUE(b.c.noReplySlots());
  }
  EXPECT_EQ(b.addon.problems(), std::vector<std::string>{});
}

TEST(Framing, RecordIsSortedCompactAndEscaped) {
  Bridge b;
  auto r = b.call("look", bj::object{{"z", 1}, {"a", bj::object{{"y", "<a & b>"}, {"b", bj::array{true, nullptr}}}}},
                  "w-7");
  ASSERT_TRUE(r.ok()) << r.error().text;
  auto req = b.last();
  EXPECT_EQ(req.record, R"({"args":{"a":{"b":[true,null],"y":"\u003ca \u0026 b\u003e"},"z":1},"id":")" + req.id +
                            R"(","op":"look","player":"Steve","world_id":"w-7"})");
  EXPECT_EQ(req.id.size(), kIdChars);

  // "context" goes through `rpc`: no world id; the add-on's whole reply comes back.
  auto context = runOn(b.c.loop(), [&] { return b.c.companion->bridge().rpc("context", bj::object{}); });
  ASSERT_TRUE(context.ok()) << context.error().text;
  req = b.last();
  EXPECT_EQ(req.op, "context");
  EXPECT_EQ(req.args, "{}");
  EXPECT_EQ(req.worldId, "");
  EXPECT_EQ(*context, WorldAddon::contextReply(req.id, "world-1"));

  // Arguments the model left out travel as null.
  ASSERT_TRUE(b.call("wave", bj::value(nullptr)).ok());
  EXPECT_EQ(b.last().args, "null");
  EXPECT_NE(b.addon.requests()[0].id, b.addon.requests()[1].id);
}

TEST(Framing, TooLargeFailsBeforeAnyCommand) {
  Bridge b;
  const std::size_t before = b.scripteventLines();
  for (std::size_t escaped : {0, 5}) {
    auto r = b.call("test", paddedArgs(kMaxRequestBytes + 1, escaped));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, kTooLarge);
    EXPECT_TRUE(b.c.noReplySlots());
  }
  // Still nothing after a round trip that any earlier command would have preceded.
  ASSERT_TRUE(b.c.command("tellraw @s {\"rawtext\":[]}").ok());
  EXPECT_EQ(b.scripteventLines(), before);
  EXPECT_TRUE(b.addon.commands().empty());
}

TEST(Framing, FailingCommandEndsTheRequestAtOnce) {
  struct Case {
    std::size_t size;
    std::int64_t failing;  // index of the command the game refuses
    std::size_t sent;
  };
  const Case cases[] = {{150, 0, 1}, {1000, 1, 2}, {1000, 9, 10}};
  Bridge b;
  for (const auto& k : cases) {
    SCOPED_TRACE("size " + std::to_string(k.size) + " failing " + std::to_string(k.failing));
    b.addon.onCommand([&](const BridgeCommand& c) -> std::optional<std::string> {
      if (c.index == k.failing) return R"({"statusCode":-2147483648,"statusMessage":"Unknown command"})";
      return WorldAddon::kAck;
    });
    const std::size_t before = b.addon.commands().size();
    auto r = b.call("test", paddedArgs(k.size));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "Minecraft: Unknown command");
    EXPECT_TRUE(b.c.noReplySlots());
    ASSERT_TRUE(b.c.command("tellraw @s {\"rawtext\":[]}").ok());  // flush
    EXPECT_EQ(b.addon.commands().size() - before, k.sent);
  }
  EXPECT_TRUE(b.addon.requests().empty());
}

TEST(Replies, FormsAndErrors) {
  using Shape = std::function<void(Reply&)>;
  struct Case {
    const char* name;
    std::size_t size;
    std::function<std::string(const std::string& id)> body;  // the reply's JSON text
    Shape shape;
    std::optional<std::string> error;  // none: success, the body returned whole
  };
  auto errorIs = [](bj::value e) {
    return [e](const std::string& id) { return json::write(bj::object{{"error", e}, {"id", id}, {"n", 1}}); };
  };
  auto ok = [](const std::string& id) { return WorldAddon::okReply(id, "test"); };
  const Case cases[] = {
      {"empty error", 150, errorIs(""), {}, std::nullopt},
      {"error text", 150, errorIs("x"), {}, "x"},
      {"error text, long request", 1000, errorIs("Нельзя: <&>"), {}, "Нельзя: <&>"},
      {"error number", 150, errorIs(5), {}, std::nullopt},
      {"error null", 150, errorIs(nullptr), {}, std::nullopt},
      {"rich-text tell", 150, ok, [](Reply& r) { r.via = Reply::Via::tell; }, std::nullopt},
      {"tell with.rawtext", 1000, ok, [](Reply& r) { r.via = Reply::Via::tellWith; }, std::nullopt},
      {"another sender", 150, ok, [](Reply& r) { r.sender = "Alex"; }, std::nullopt},
      {"before the ack", 150, ok, [](Reply& r) { r.beforeAck = true; }, std::nullopt},
      {"before the last chunk's ack", 1000, ok, [](Reply& r) { r.beforeAck = true; }, std::nullopt},
      {"late but in time", 150, ok, [](Reply& r) { r.delay = std::chrono::milliseconds(300); }, std::nullopt},
      {"twice", 150, ok, [](Reply& r) { r.times = 2; }, std::nullopt},
      {"extra members kept", 150,
       [](const std::string& id) { return R"({"id":")" + id + R"(","result":{"b":1,"a":[2]},"x":"\u003c"})"; }, {},
       std::nullopt},
  };
  Bridge b;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    b.addon.onRequest([&](const BridgeRequest& req, Reply& reply) {
      reply.body = k.body(req.id);
      if (k.shape) k.shape(reply);
    });
    auto r = b.call("test", paddedArgs(k.size));
    const std::string id = b.last().id;
    if (k.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text, *k.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_EQ(*r, k.body(id));
    }
    EXPECT_TRUE(b.c.noReplySlots());
  }
  // Replies nobody waits for any more (the second copy) changed nothing: one more request.
  b.addon.onRequest({});
  auto r = b.call("test", bj::object{});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, WorldAddon::okReply(b.last().id, "test"));
  EXPECT_TRUE(b.c.noReplySlots());
}

TEST(Replies, TwoRequestsAtOnceGetTheirOwnReplies) {
  Bridge b;
  b.addon.onRequest([](const BridgeRequest& req, Reply& reply) {
    if (req.op == "slow") reply.delay = std::chrono::milliseconds(500);
  });
  auto slow = std::async(std::launch::async, [&] { return b.call("slow", bj::object{}); });
  ASSERT_TRUE(b.addon.waitForRequests(1));
  auto fast = b.call("fast", bj::object{});
  auto slowResult = slow.get();
  ASSERT_TRUE(fast.ok() && slowResult.ok());
  const auto requests = b.addon.requests();
  EXPECT_EQ(*slowResult, WorldAddon::okReply(requests[0].id, "slow"));
  EXPECT_EQ(*fast, WorldAddon::okReply(requests[1].id, "fast"));
  EXPECT_TRUE(b.c.noReplySlots());
}

TEST(Replies, LateReplyIsDroppedAndDisturbsNothing) {
  Limits limits;
  limits.reply = std::chrono::milliseconds(1000);
  Bridge b(limits);
  b.addon.onRequest([&](const BridgeRequest& req, Reply& reply) {
    // The first answer comes half a limit late, while the second request waits for its own.
    reply.delay = req.op == "first" ? limits.reply * 3 / 2 : limits.reply * 4 / 5;
  });
  const auto started = std::chrono::steady_clock::now();
  auto first = b.call("first", bj::object{});
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().text, kNoReply);
  EXPECT_GE(std::chrono::steady_clock::now() - started, limits.reply);
  EXPECT_TRUE(b.c.noReplySlots());

  auto second = b.call("second", bj::object{});
  ASSERT_TRUE(second.ok()) << second.error().text;
  EXPECT_EQ(*second, WorldAddon::okReply(b.last().id, "second"));
  EXPECT_TRUE(b.addon.waitForReplies(2));  // the late one did go out meanwhile
  EXPECT_TRUE(b.c.noReplySlots());
  EXPECT_FALSE(b.c.game->closed());
}

// Overlapping requests, each with its own limit counted from its own start: one that never gets
// a reply fails at its limit, one answered after the other's limit has passed still gets its
// reply, and one started later fails at its own limit, not before and not never.
TEST(Replies, EachRequestKeepsItsOwnLimit) {
  Limits limits;
  limits.reply = std::chrono::milliseconds(600);
  Bridge b(limits);
  b.addon.onRequest([&](const BridgeRequest& req, Reply& reply) {
    if (req.op == "silent") reply.send = false;
    else reply.delay = limits.reply * 3 / 4;
  });
  using Clock = std::chrono::steady_clock;
  const auto timed = [&](const char* op) {
    const auto start = Clock::now();
    auto r = b.call(op, bj::object{});
    return std::pair{std::move(r), Clock::now() - start};
  };
  auto first = std::async(std::launch::async, [&] { return timed("silent"); });
  ASSERT_TRUE(b.addon.waitForRequests(1));
  std::this_thread::sleep_for(limits.reply / 2);
  auto answered = std::async(std::launch::async, [&] { return timed("answered"); });
  auto later = std::async(std::launch::async, [&] { return timed("silent"); });

  const auto [firstResult, firstTook] = first.get();
  ASSERT_FALSE(firstResult.ok());
  EXPECT_EQ(firstResult.error().text, kNoReply);
  EXPECT_GE(firstTook, limits.reply);
  const auto [answeredResult, answeredTook] = answered.get();
  EXPECT_TRUE(answeredResult.ok()) << answeredResult.error().text;
  if (later.wait_for(limits.reply * 10) != std::future_status::ready) {
    b.c.game->disconnect();  // lets the call end, so the test can
    FAIL() << "a request started later never timed out";
  }
  const auto [laterResult, laterTook] = later.get();
  ASSERT_FALSE(laterResult.ok());
  EXPECT_EQ(laterResult.error().text, kNoReply);
  EXPECT_GE(laterTook, limits.reply);
  EXPECT_TRUE(b.c.noReplySlots());
}

TEST(Replies, SessionEndWhileWaiting) {
  Bridge b;
  b.addon.onRequest([](const BridgeRequest&, Reply& reply) { reply.send = false; });
  auto waiting = std::async(std::launch::async, [&] { return b.call("test", paddedArgs(1000)); });
  ASSERT_TRUE(b.addon.waitForRequests(1));
  // Every chunk answered: the request now waits for the reply alone.
  ASSERT_TRUE(eventually([&] { return b.c.idle(); }));
  b.c.game->disconnect();
  auto r = waiting.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, kCanceled);
  EXPECT_TRUE(b.c.noReplySlots());
}

}  // namespace
}  // namespace tamiro::test
