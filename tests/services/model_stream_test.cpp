// A streamed call over a real socket to the stand-in server: events as they come, the reply of a
// server that does not stream, the failures a stream can have and its limits.
#include "services/model_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/http_loop.hpp"
#include "support/http_stub.hpp"

namespace tamiro {
namespace {

using namespace std::chrono_literals;
using test::HttpLoop;
using test::HttpStub;
using test::StubRequest;
using test::StubResponse;

// Drives a ModelStream against an HTTP stub and folds everything it yields into an Outcome that
// can be compared as one value. `streamed` shapes the stub's reply into parts, `call` opens the
// stream on the loop's client, and `readAll` pulls items until an end, a whole body or an error.
// The table runs good and failing replies under limits of their own; the last two tests build the
// stream by hand, one to meet the default limits, one to drop it half-read. The stub and the loop
// outlive the stream made on them.
constexpr const char* kEventStream = "text/event-stream";

struct Outcome {
  Outcome() = default;
  // In a braced case `{}` leaves an optional empty while `""` sets it to an empty text, and the
  // table relies on that difference.
  Outcome(std::vector<std::string> e, std::optional<std::string> w, std::optional<std::string> err)
      : events(std::move(e)), whole(std::move(w)), error(std::move(err)) {}
  explicit Outcome(const Error& e) : error(e.text) {}  // the loop ran dry
  std::vector<std::string> events;
  std::optional<std::string> whole;
  std::optional<std::string> error;
};

// Reads the stream to its end, as the answer loop does.
Task<Outcome> readAll(ModelStream& stream) {
  Outcome out;
  for (;;) {
    auto item = co_await stream.next();
    if (!item) {
      out.error = item.error().text;
      co_return out;
    }
    // The end carries no event of its own: `[DONE]` comes before it as an ordinary event.
    if (item->kind == StreamItem::Kind::end) co_return out;
    if (item->kind == StreamItem::Kind::whole) {
      out.whole = item->text;
      co_return out;
    }
    out.events.push_back(item->text);
  }
}

Outcome call(HttpLoop& loop, const HttpStub& stub, ModelStream::Limits limits = {}) {
  ModelStream stream(loop.client, loop.io.get_executor(), stub.url("/v1/chat/completions"), "key", R"({"stream":true})",
                     limits);
  // The task holds the stream by reference, so it has to finish before this local goes.
  return loop.run(readAll(stream));
}

StubResponse streamed(std::vector<std::string> parts, StubResponse::Action end = StubResponse::Action::kAnswer,
                      std::string contentType = kEventStream) {
  StubResponse r;
  r.headers.emplace_back("Content-Type", std::move(contentType));
  for (auto& p : parts) r.parts.push_back({5ms, std::move(p), {}});
  r.partsEnd = end;
  return r;
}

TEST(ModelStream, EventsAsTheyArriveThenTheEnd) {
  // Cut between CR and LF and inside "Привет".
  const std::string privet = "Привет";
  // Each Cyrillic letter is two bytes in UTF-8, so `substr(0, 3)` ends halfway through the second
  // one. The ping is a comment line and yields no event, and the media type must match despite its
  // capitals and its charset.
  HttpStub stub([&](const StubRequest&) {
    return streamed({": ping\r", "\n\r\ndata: " + privet.substr(0, 3), privet.substr(3) + "\r\n\r\ndata: [DONE]\r\n", "\r\n"},
                    StubResponse::Action::kAnswer, "Text/Event-Stream; charset=utf-8");
  });
  HttpLoop loop;
  const Outcome out = call(loop, stub);
  EXPECT_FALSE(out.error) << *out.error;
  EXPECT_EQ(out.events, (std::vector<std::string>{privet, "[DONE]"}));
  const auto request = stub.requests().at(0);
  EXPECT_EQ(request.body, R"({"stream":true})");
  EXPECT_EQ(request.values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(request.values("Authorization"), std::vector<std::string>{"Bearer key"});
}

TEST(ModelStream, OutcomesTable) {
  const std::string json = R"({"choices":[{"message":{"role":"assistant","content":"да"}}]})";
  struct Case {
    const char* name;
    StubResponse response;
    Outcome expected;  // an empty error text: any error
    ModelStream::Limits limits{};
  };
  HttpStub* self = nullptr;
  std::vector<Case> cases;
  cases.push_back({"a server that ignores the request to stream", StubResponse::text(200, json, "application/json"),
                   {{}, json, {}}});
  // The first part stops after `{"choices"`, so the reply has to be put together from both.
  cases.push_back({"the same without a Content-Type", streamed({json.substr(0, 10), json.substr(10)},
                                                               StubResponse::Action::kAnswer, ""),
                   {{}, json, {}}});
  // The body is a well-formed event, yet none may come out: the status decides first.
  cases.push_back({"a status other than 200", [] {
                     auto r = StubResponse::text(500, "data: {\"error\":{\"message\":\"x\"}}\n\n", kEventStream);
                     return r;
                   }(),
                   {{}, {}, "API 127.0.0.1:<port>: HTTP 500"}});
  // Event `a` has its blank line and is delivered; `b` has none, so it is dropped and the close
  // becomes an error.
  cases.push_back({"a stream broken in the middle of an event",
                   streamed({"data: a\n\n", "data: b"}, StubResponse::Action::kClose), {{"a"}, {}, ""}});
  cases.push_back({"a stream reset", streamed({"data: a\n\n"}, StubResponse::Action::kReset), {{"a"}, {}, ""}});
  cases.push_back({"a stream that goes quiet", streamed({"data: a\n\n"}, StubResponse::Action::kHang),
                   {{"a"}, {}, "model stream: nothing received for 0.3 s"}, {300ms, kMaxStreamBytes}});
  // Each event takes 6 + 10 + 2 = 18 bytes: the first fits into 30, the second would make 36.
  cases.push_back({"a stream longer than allowed", streamed({"data: 0123456789\n\n", "data: 0123456789\n\n"}),
                   {{"0123456789"}, {}, "model stream: reply over 32 MiB"}, {30s, 30}});
  // Unlike an event stream, a whole body over its limit is no error: its first 8 bytes are handed
  // over.
  cases.push_back({"a whole reply longer than allowed is cut as it would be",
                   StubResponse::text(200, json, "application/json"), {{}, json.substr(0, 8), {}}, {30s, 8}});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpStub stub([&](const StubRequest&) { return c.response; });
    // The port is known only once the stub runs, so it is filled into the expected text below.
    self = &stub;
    HttpLoop loop;
    const Outcome out = call(loop, stub, c.limits);
    EXPECT_EQ(out.events, c.expected.events);
    EXPECT_EQ(out.whole, c.expected.whole);
    ASSERT_EQ(out.error.has_value(), c.expected.error.has_value()) << out.error.value_or("");
    if (!out.error) continue;
    std::string want = *c.expected.error;
    if (const auto at = want.find("<port>"); at != std::string::npos) want.replace(at, 6, std::to_string(self->port()));
    if (want.empty()) EXPECT_FALSE(out.error->empty());
    else EXPECT_EQ(*out.error, want);
  }
}

// The real limits: 32 MiB of events, and a line of 1 MiB, end the stream; the rest of the reply
// is never read.
TEST(ModelStream, RealSizeLimits) {
  struct Case {
    const char* name;
    std::string pattern;
    std::string error;
  };
  // An event here is 1008 bytes, so only the total can trip. The second pattern repeats without a
  // newline and grows into a single line.
  const Case cases[] = {
      {"32 MiB of events", "data: " + std::string(1000, 'x') + "\n\n", "model stream: reply over 32 MiB"},
      {"a line without end", "data", "event stream: a line or an event over 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpStub stub([&](const StubRequest&) {
      StubResponse r = StubResponse::text(200, c.pattern, kEventStream);
      r.repeatTo = 64ull * 1024 * 1024;
      return r;
    });
    HttpLoop loop;
    ModelStream stream(loop.client, loop.io.get_executor(), stub.url("/"), "", "{}");
    const Outcome out = loop.run(readAll(stream));
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(*out.error, c.error);
    // Halfway between the 32 MiB limit and the 64 MiB on offer, which leaves room for bytes
    // already in socket buffers when the reader stops.
    EXPECT_LT(stub.streamedBytes(), 48ull * 1024 * 1024);
  }
}

// Dropping a stream under way takes its transfer off the client, which goes on serving.
TEST(ModelStream, DroppedStreamLeavesTheClientServing) {
  HttpStub stub([](const StubRequest& r) {
    if (r.target == "/next") return StubResponse::text(200, "ok");
    return streamed({"data: a\n\n"}, StubResponse::Action::kHang);
  });
  HttpLoop loop;
  {
    // The inner scope destroys the stream while its reply still hangs; the loop and its client
    // live on.
    ModelStream stream(loop.client, loop.io.get_executor(), stub.url("/stream"), "", "{}");
    auto first = loop.run(stream.next());
    ASSERT_TRUE(first.ok()) << first.error().text;
    EXPECT_EQ(first->text, "a");
  }
  HttpRequest next;
  next.url = stub.url("/next");
  next.maxBody = 100;
  auto reply = loop.send(std::move(next));
  ASSERT_TRUE(reply.ok()) << reply.error().text;
  EXPECT_EQ(reply->body, "ok");
}

}  // namespace
}  // namespace tamiro
