#include "services/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/http_loop.hpp"
#include "support/http_stub.hpp"
#include "util/task_group.hpp"

namespace tamiro {
namespace {

using test::HttpLoop;
using test::HttpStub;
using test::StubRequest;
using test::StubResponse;

// A short limit for the cases that must end by the time limit; what it bounds is the same.
constexpr std::chrono::milliseconds kShortLimit{1000};

std::string repeated(std::string_view pattern, std::size_t n) {
  std::string out;
  while (out.size() < n) out += pattern;
  out.resize(n);
  return out;
}

HttpRequest get(std::string url, std::size_t maxBody = 1 << 20) {
  HttpRequest r;
  r.url = std::move(url);
  r.maxBody = maxBody;
  return r;
}

TEST(HttpClient, ReturnsAnyStatusWithItsBody) {
  HttpStub stub([](const StubRequest& r) {
    if (r.target == "/missing") return StubResponse::text(404, "not here");
    return StubResponse::text(200, "hello");
  });
  HttpLoop loop;
  auto ok = loop.send(get(stub.url("/x?y=1")));
  ASSERT_TRUE(ok.ok()) << ok.error().text;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "hello");
  EXPECT_FALSE(ok->cut);
  auto missing = loop.send(get(stub.url("/missing")));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "not here");

  const auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/x?y=1");
  EXPECT_TRUE(seen[0].body.empty());
}

TEST(HttpClient, StopsReadingAtTheCapWithoutError) {
  constexpr std::size_t kCap = 100000;
  const std::string pattern = "abcdefg";  // not a divisor of the chunk sizes
  struct Case {
    std::uint64_t bodySize;
    bool cut;
  };
  for (const Case c : {Case{0, false}, Case{kCap - 1, false}, Case{kCap, false},
                       Case{kCap + 1, true}, Case{50ull * 1024 * 1024, true}}) {
    HttpStub stub([&](const StubRequest&) {
      StubResponse r;
      r.body = pattern;
      r.repeatTo = c.bodySize;
      if (c.bodySize == 0) r.body.clear();
      return r;
    });
    auto reply = HttpLoop().send(get(stub.url(), kCap));
    ASSERT_TRUE(reply.ok()) << c.bodySize << ": " << reply.error().text;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->cut, c.cut) << c.bodySize;
    EXPECT_EQ(reply->body, repeated(pattern, std::min<std::uint64_t>(c.bodySize, kCap)))
        << c.bodySize;
  }
}

TEST(HttpClient, PostSendsBodyAndHeadersAsGiven) {
  HttpStub stub([](const StubRequest&) { return StubResponse::text(200, "ok"); });
  HttpRequest r;
  r.method = "POST";
  r.url = stub.url("/upload");
  r.body = repeated(std::string_view("\x00\x01payload", 9),
                    3 * 1024 * 1024);  // big enough that curl would ask for 100-continue
  r.maxBody = 10;
  r.headers = {{"Content-Type", "audio/wav"}, {"X-Empty", ""}};
  auto reply = HttpLoop().send(r);
  ASSERT_TRUE(reply.ok()) << reply.error().text;

  const auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, r.body);
  EXPECT_EQ(seen[0].values("Content-Type"), std::vector<std::string>{"audio/wav"});
  EXPECT_EQ(seen[0].values("X-Empty"), std::vector<std::string>{""});
  EXPECT_FALSE(seen[0].header("Expect").has_value());
}

TEST(HttpClient, FollowsRedirects) {
  HttpStub stub([](const StubRequest& r) {
    if (r.target == "/old") {
      StubResponse moved;
      moved.status = 302;
      moved.headers = {{"Location", "/new"}};
      return moved;
    }
    return StubResponse::text(200, "arrived at " + r.target);
  });
  auto reply = HttpLoop().send(get(stub.url("/old")));
  ASSERT_TRUE(reply.ok()) << reply.error().text;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "arrived at /new");
}

TEST(HttpClient, TransportFailuresAreErrorsNotReplies) {
  using Action = StubResponse::Action;
  struct Case {
    const char* what;
    StubResponse response;
  };
  StubResponse closed;
  closed.action = Action::kClose;
  StubResponse reset;
  reset.action = Action::kReset;
  StubResponse brokenBody;
  brokenBody.repeatTo = 1000000;
  brokenBody.breakAfter = 1000;
  brokenBody.breakAction = Action::kClose;
  for (const Case& c : {Case{"closed without answer", closed}, Case{"reset without answer", reset},
                        Case{"body cut short", brokenBody}}) {
    HttpStub stub([&](const StubRequest&) { return c.response; });
    auto reply = HttpLoop().send(get(stub.url(), 1 << 24));
    ASSERT_FALSE(reply.ok()) << c.what;
    EXPECT_FALSE(reply.error().text.empty()) << c.what;
  }

  unsigned short freePort = 0;
  {
    HttpStub gone([](const StubRequest&) { return StubResponse{}; });
    freePort = gone.port();
  }
  auto refused = HttpLoop().send(get("http://127.0.0.1:" + std::to_string(freePort) + "/"));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text.find("127.0.0.1"), std::string::npos) << refused.error().text;
}

TEST(HttpClient, LoopbackHostsBypassTheProxy) {
  HttpStub stub([](const StubRequest&) { return StubResponse::text(200, "direct"); });
  // A proxy that refuses every connection: going through it would fail.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  auto reply = HttpLoop().send(get(stub.url()));
  ::unsetenv("http_proxy");
  ASSERT_TRUE(reply.ok()) << reply.error().text;
  EXPECT_EQ(reply->body, "direct");
}

TEST(HttpClient, OnlyWebSchemesAreFetched) {
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/", ""}) {
    auto reply = HttpLoop().send(get(url));
    ASSERT_FALSE(reply.ok()) << url;
    EXPECT_FALSE(reply.error().text.empty()) << url;
  }
}

TEST(HttpClient, TimeLimitCoversHeadersAndBody) {
  using Action = StubResponse::Action;
  StubResponse silent;
  silent.action = Action::kHang;
  StubResponse stalledBody;
  stalledBody.repeatTo = 1000000;
  stalledBody.breakAfter = 10;
  stalledBody.breakAction = Action::kHang;
  for (const StubResponse& response : {silent, stalledBody}) {
    HttpStub stub([&](const StubRequest&) { return response; });
    auto reply = HttpLoop(kShortLimit).send(get(stub.url()));
    ASSERT_FALSE(reply.ok());
    EXPECT_NE(reply.error().text.find("timed out"), std::string::npos) << reply.error().text;
  }
}

TEST(HttpClient, ServesManyCallsAtOnce) {
  constexpr int kCalls = 40;
  HttpStub stub([](const StubRequest& r) {
    StubResponse resp = StubResponse::text(200, "echo " + r.target);
    resp.delay = std::chrono::milliseconds(5);
    return resp;
  });
  HttpLoop loop;
  int good = 0;
  auto call = [&](std::string path) -> Task<void> {
    auto reply = co_await loop.client.send(get(stub.url(path)));
    if (reply.ok() && reply->status == 200 && reply->body == "echo " + path) ++good;
  };
  TaskGroup calls(loop.io.get_executor());
  for (int i = 0; i < kCalls; ++i) calls.start(call("/" + std::to_string(i)));
  loop.io.run();
  EXPECT_EQ(good, kCalls);
}

// Calls one after another share one connection; a connection the server ends, whether it says
// so or not, is replaced without an error; a connection broken in the middle of a reply costs
// that call only.
TEST(HttpClient, KeepsOneConnectionAliveAcrossCalls) {
  using Afterwards = StubResponse::Afterwards;
  StubResponse broken;
  broken.repeatTo = 1000000;
  broken.breakAfter = 1000;
  broken.breakAction = StubResponse::Action::kReset;
  struct Case {
    const char* what;
    std::optional<StubResponse> second;  // the second call's answer, when not plain
    bool secondFails;
    std::size_t connections;  // after the third call
  };
  StubResponse closing = StubResponse::text(200, "second");
  closing.afterwards = Afterwards::kClose;
  StubResponse dropping = StubResponse::text(200, "second");
  dropping.afterwards = Afterwards::kCloseSilently;
  const Case cases[] = {
      {"kept open", std::nullopt, false, 1},
      {"closed with Connection: close", closing, false, 2},
      {"closed without a word", dropping, false, 2},
      {"reset in the middle of a reply", broken, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> calls{0};
    HttpStub stub([&](const StubRequest&) {
      if (++calls == 2 && c.second) return *c.second;
      return StubResponse::text(200, "call " + std::to_string(calls.load()));
    });
    HttpLoop loop;
    auto first = loop.send(get(stub.url(), 1 << 24));
    ASSERT_TRUE(first.ok()) << first.error().text;
    auto second = loop.send(get(stub.url(), 1 << 24));
    EXPECT_EQ(second.ok(), !c.secondFails);
    if (c.secondFails) {
      EXPECT_NE(second.error().text.find("reset"), std::string::npos) << second.error().text;
    }
    auto third = loop.send(get(stub.url(), 1 << 24));
    ASSERT_TRUE(third.ok()) << third.error().text;
    EXPECT_EQ(third->body, "call 3");
    EXPECT_EQ(stub.connections(), c.connections);
  }
}

TEST(HttpClient, CallsUnderWayEndWhenTheClientGoes) {
  StubResponse silent;
  silent.action = StubResponse::Action::kHang;
  HttpStub stub([&](const StubRequest&) { return silent; });
  boost::asio::io_context io;
  auto client = std::make_unique<HttpClient>(io.get_executor());
  std::optional<Result<HttpResponse>> reply;
  auto call = [&]() -> Task<void> { reply.emplace(co_await client->send(get(stub.url()))); };
  TaskGroup tasks(io.get_executor());
  tasks.start(call());
  for (int i = 0; i < 1000 && stub.requests().empty(); ++i) io.run_one_for(std::chrono::milliseconds(10));
  ASSERT_EQ(stub.requests().size(), 1u) << "the call never reached the server";
  client.reset();
  io.run();
  ASSERT_TRUE(reply.has_value());
  ASSERT_FALSE(reply->ok());
  EXPECT_EQ(reply->error().text, kClientClosed);
}

}  // namespace
}  // namespace tamiro
