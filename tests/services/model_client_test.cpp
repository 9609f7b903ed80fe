#include "services/model_client.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <string>
#include <vector>

#include "services/url.hpp"
#include "support/http_loop.hpp"
#include "support/http_stub.hpp"

namespace tamiro {
namespace {

using test::HttpLoop;
using test::HttpStub;
using test::StubRequest;
using test::StubResponse;

TEST(ModelClient, SendsBearerKeyOnlyWhenThereIsOne) {
  HttpStub stub([](const StubRequest&) { return StubResponse::text(200, "{}"); });
  HttpLoop loop;
  struct Case {
    std::string key;
    std::vector<std::string> authorization;
  };
  for (const Case& c : {Case{"", {}}, Case{"sk-test 1", {"Bearer sk-test 1"}}}) {
    auto reply = loop.run(postBody(loop.client, stub.url("/v1/audio"), c.key, "audio/wav", "RIFF"));
    ASSERT_TRUE(reply.ok()) << reply.error().text;
    EXPECT_EQ(stub.requests().back().values("Authorization"), c.authorization) << c.key;
  }
}

TEST(ModelClient, PostSendsOneContentTypeAndTheBodyUnchanged) {
  HttpStub stub([](const StubRequest&) { return StubResponse::text(200, "transcript"); });
  const std::string body("--b\r\n\0binary", 13);
  HttpLoop loop;
  auto reply = loop.run(postBody(loop.client, stub.url("/stt"), "k", "multipart/form-data; boundary=b", body));
  ASSERT_TRUE(reply.ok()) << reply.error().text;
  EXPECT_EQ(*reply, "transcript");
  const auto seen = stub.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/stt");
  EXPECT_EQ(seen.body, body);
  EXPECT_EQ(seen.values("Content-Type"),
            std::vector<std::string>{"multipart/form-data; boundary=b"});
  EXPECT_FALSE(seen.header("Expect").has_value());
}

TEST(ModelClient, RequestWritesCompactSortedJson) {
  HttpStub stub([](const StubRequest&) { return StubResponse::text(200, R"({"choices":[]})"); });
  const boost::json::value payload = {
      {"stream", false},
      {"model", "m<1>"},
      {"messages", boost::json::array{{{"role", "user"}, {"content", "a&b"}}}}};
  HttpLoop loop;
  auto reply = loop.run(postJSON(loop.client, stub.url("/chat"), "", payload));
  ASSERT_TRUE(reply.ok()) << reply.error().text;
  EXPECT_EQ(*reply, R"({"choices":[]})");
  const auto seen = stub.requests().at(0);
  EXPECT_EQ(
      seen.body,
      R"({"messages":[{"content":"a\u0026b","role":"user"}],"model":"m\u003c1\u003e","stream":false})");
  EXPECT_EQ(seen.values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_TRUE(seen.values("Authorization").empty());
}

TEST(ModelClient, EveryStatusButExactly200FailsWithoutTheBody) {
  for (unsigned status : {201u, 204u, 301u, 400u, 404u, 500u}) {
    HttpStub stub([&](const StubRequest&) {
      return StubResponse::text(status, R"({"error":{"message":"secret detail"}})",
                                "application/json");
    });
    HttpLoop loop;
    auto reply = loop.run(postBody(loop.client, stub.url("/v1/chat"), "key", "application/json", "{}"));
    ASSERT_FALSE(reply.ok()) << status;
    EXPECT_EQ(reply.error().text,
              "API 127.0.0.1:" + std::to_string(stub.port()) + ": HTTP " + std::to_string(status));
  }
}

TEST(ModelClient, LongReplyIsCutToTheLimitWithoutError) {
  for (std::uint64_t size : {std::uint64_t{kMaxModelReply}, std::uint64_t{kMaxModelReply} + 1}) {
    HttpStub stub([&](const StubRequest&) {
      StubResponse r;
      r.body = "RIFFdata";
      r.repeatTo = size;
      return r;
    });
    HttpLoop loop;
    auto reply = loop.run(postBody(loop.client, stub.url("/tts"), "k", "application/json", "{}"));
    ASSERT_TRUE(reply.ok()) << reply.error().text;
    ASSERT_EQ(reply->size(), kMaxModelReply) << size;
    EXPECT_EQ(reply->substr(0, 16), "RIFFdataRIFFdata");
    EXPECT_EQ(reply->substr(kMaxModelReply - 8), "RIFFdata");
  }
}

TEST(ModelClient, TransportErrorsPassUnchanged) {
  HttpLoop loop;
  // An empty address fails in the client itself.
  auto empty = loop.run(postBody(loop.client, "", "k", "application/json", "{}"));
  ASSERT_FALSE(empty.ok());
  HttpRequest same;
  same.method = "POST";
  same.url = "";
  EXPECT_EQ(empty.error().text, loop.send(same).error().text);

  StubResponse reset;
  reset.action = StubResponse::Action::kReset;
  HttpStub stub([&](const StubRequest&) { return reset; });
  auto broken = loop.run(postBody(loop.client, stub.url(), "k", "application/json", "{}"));
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().text.rfind("API ", 0), std::string::npos) << broken.error().text;
}

TEST(Url, HostWithPortOnlyWhenNamed) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* hostPort;
  };
  for (const Case& c : {Case{"https://api.example.com/v1/chat", "https", "api.example.com"},
                        Case{"HTTP://user:pw@Example.com:8080/x", "http", "Example.com:8080"},
                        Case{"http://[::1]:9000/x", "http", "[::1]:9000"},
                        Case{"ftp://files.example.com/a", "ftp", "files.example.com"},
                        Case{"example.com/x", "", ""}, Case{"", "", ""}}) {
    auto parts = parseUrl(c.url);
    ASSERT_TRUE(parts.ok()) << c.url << ": " << parts.error().text;
    EXPECT_EQ(parts->scheme, c.scheme) << c.url;
    EXPECT_EQ(hostPort(*parts), c.hostPort) << c.url;
  }
  EXPECT_FALSE(parseUrl("http://[bad/").ok());
}

}  // namespace
}  // namespace tamiro
