/*
 * Runs download against a stub HTTP server on the local host and checks the body or the exact
 * error text. The cases follow a transfer from its start to its end: the URL is judged before any
 * request is sent, then the status, then the size of the body. Errors that arise in parsing the
 * URL or in the connection must come through in their own words, apart from the update texts.
 */
#include "update/download.hpp"

#include <gtest/gtest.h>

#include "services/url.hpp"
#include "support/http_loop.hpp"
#include "support/http_stub.hpp"

namespace tamiro {
namespace {

using test::HttpStub;
using test::StubRequest;
using test::StubResponse;

constexpr std::size_t kLimit = 1000;

// Each call gets its own loop and client, so no connection carries over from one case to the next.
Result<std::string> fetch(const std::string& url, std::size_t limit) {
  test::HttpLoop loop;
  return loop.run(download(loop.client, url, limit));
}

// The body is stretched to n bytes through repeatTo, which lets a test serve many megabytes
// without building them.
StubResponse sized(std::uint64_t n) {
  StubResponse r;
  r.body = "zip!";
  r.repeatTo = n;
  return r;
}

TEST(Download, BodyUpToTheLimit) {
  struct Case {
    std::uint64_t size;
    bool ok;
  };
  // The limit is inclusive: 1000 bytes pass and 1001 fail.
  for (const Case c : {Case{0, true}, Case{kLimit, true}, Case{kLimit + 1, false},
                       Case{20 * 1024 * 1024, false}}) {
    HttpStub stub([&](const StubRequest&) {
      return c.size == 0 ? StubResponse::text(200, "") : sized(c.size);
    });
    auto body = fetch(stub.url("/m.json"), kLimit);
    if (c.ok) {
      ASSERT_TRUE(body.ok()) << c.size << ": " << body.error().text;
      EXPECT_EQ(body->size(), c.size);
    } else {
      ASSERT_FALSE(body.ok()) << c.size;
      EXPECT_EQ(body.error().text, kUpdateTooBig) << c.size;
    }
  }
}

TEST(Download, WebSchemesOnlyInAnyLetterCase) {
  HttpStub stub([](const StubRequest&) { return StubResponse::text(200, "manifest"); });
  const std::string hostPath = "127.0.0.1:" + std::to_string(stub.port()) + "/m.json";
  for (const std::string& url :
       {"HTTP://" + hostPath, "Http://" + hostPath, "http://" + hostPath}) {
    auto body = fetch(url, kLimit);
    ASSERT_TRUE(body.ok()) << url << ": " << body.error().text;
    EXPECT_EQ(*body, "manifest");
  }
  // The refused URLs below must leave this count unchanged, which shows that the scheme is tested
  // before a connection is made. Several of them point at the running stub, so a stray request
  // would be seen.
  const std::size_t served = stub.requests().size();
  // Without a scheme: a host and path alone, or a scheme-relative reference.
  for (const std::string& url :
       {"ftp://" + hostPath, std::string("127.0.0.1/m.json"), "//" + hostPath,
        std::string("file:///etc/passwd"), std::string(), "httpx://" + hostPath}) {
    auto body = fetch(url, kLimit);
    ASSERT_FALSE(body.ok()) << url;
    EXPECT_EQ(body.error().text, kUpdateNotHTTP) << url;
  }
  EXPECT_EQ(stub.requests().size(), served);

  auto unparsable = fetch("http://[bad/", kLimit);
  ASSERT_FALSE(unparsable.ok());
  // Compared with the parser's own message, so the test does not fix its wording.
  EXPECT_EQ(unparsable.error().text, parseUrl("http://[bad/").error().text);
}

TEST(Download, StatusOtherThan200) {
  // 201 and 204 are included because success codes other than 200 are errors too.
  for (unsigned status : {201u, 204u, 404u, 500u}) {
    HttpStub stub([&](const StubRequest&) { return StubResponse::text(status, "body"); });
    auto body = fetch(stub.url(), kLimit);
    ASSERT_FALSE(body.ok()) << status;
    EXPECT_EQ(body.error().text, "update HTTP " + std::to_string(status));
  }
}

// An error page is never read, however long it is or however it ends: the status is known
// from the headers, and the transfer ends there.
TEST(Download, ErrorPageEndsTheTransferAtItsHeaders) {
  // Twice the page size, so the size limit cannot be what ends the transfer.
  constexpr std::size_t kArchiveLimit = 128 * 1024 * 1024;
  constexpr std::uint64_t kPage = 64 * 1024 * 1024;
  struct Case {
    const char* what;
    unsigned status;
    std::optional<std::uint64_t> breakAfter;
    StubResponse::Action breakAction;
  };
  const Case cases[] = {
      {"a page as long as an archive", 404, std::nullopt, StubResponse::Action::kReset},
      {"a page that breaks off", 500, 10, StubResponse::Action::kReset},
      {"a page that stalls after its headers", 404, 0, StubResponse::Action::kHang},
  };
  for (const Case& c : cases) {
    StubResponse page = sized(kPage);
    page.status = c.status;
    page.breakAfter = c.breakAfter;
    page.breakAction = c.breakAction;
    HttpStub stub([&](const StubRequest&) { return page; });
    auto body = fetch(stub.url("/a.zip"), kArchiveLimit);
    ASSERT_FALSE(body.ok()) << c.what;
    EXPECT_EQ(body.error().text, "update HTTP " + std::to_string(c.status)) << c.what;
    // At most a quarter of the page, 16 MiB of 64, may have left the stub. The slack is for data
    // already sent or buffered before the client closes.
    EXPECT_LT(stub.streamedBytes(), kPage / 4) << c.what;
  }
}

// The Location is relative, so it has to be resolved against the first URL. The 302 has a body of
// its own, which must be neither returned nor reported as a bad status.
TEST(Download, RedirectLeadsToTheBody) {
  HttpStub stub([](const StubRequest& r) {
    if (r.target == "/a.zip") return StubResponse::text(200, "zip!");
    StubResponse moved = StubResponse::text(302, "moved, see /a.zip");
    moved.headers.emplace_back("Location", "/a.zip");
    return moved;
  });
  auto body = fetch(stub.url("/latest.zip"), kLimit);
  ASSERT_TRUE(body.ok()) << body.error().text;
  EXPECT_EQ(*body, "zip!");
}

TEST(Download, TransportErrorsPassThrough) {
  // The size is within the limit and the status is fine, so the reset after 10 of 1000 bytes is
  // the only cause of failure.
  StubResponse broken = sized(kLimit);
  broken.breakAfter = 10;
  broken.breakAction = StubResponse::Action::kReset;
  HttpStub stub([&](const StubRequest&) { return broken; });
  auto body = fetch(stub.url(), kLimit);
  ASSERT_FALSE(body.ok());
  EXPECT_FALSE(body.error().text.empty());
  EXPECT_EQ(body.error().text.find("update"), std::string::npos) << body.error().text;
}

}  // namespace
}  // namespace tamiro
