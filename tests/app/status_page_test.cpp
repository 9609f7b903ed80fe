// The status page without a browser: who is served, who may change settings, what a save
// writes, and the page being absent when it is off.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "app/modes.hpp"
#include "support/game.hpp"
#include "support/loop.hpp"
#include "support/service.hpp"
#include "util/fs.hpp"

namespace tamiro::test {
namespace {

// Distinctive text, so finding it in a reply can only mean that the key was given out.
constexpr const char* kSecret = "sk-page-never-shows-this";

// A service with the page on, and its configuration file as start-up would have read it.
struct PageService {
  // Declared first because the members below are initialised from its directory and port.
  Service service{[](Config& cfg) {
    cfg.statusPage = true;
    cfg.llmKey = kSecret;
  }};
  std::string file = service.dir() + "/config.json";
  std::string host = "127.0.0.1:" + std::to_string(service.port());

  PageService() {
    // my_note is not a setting; it is there to show that a save keeps members it does not know.
    const std::string text = R"({"listen":"127.0.0.1:0","mic_mode":"off","status_page":true,"llm_key":")" +
                             std::string(kSecret) + R"(","my_note":"kept"})";
    EXPECT_TRUE(fs::writeFile(file, text, 0600, false).ok());
  }
  // The caller chooses the Host header, so a request can reach this port while claiming another
  // name.
  HttpReply get(const std::string& target, const std::string& hostHeader) {
    return httpRequest(service.port(), "GET", target, {{"Host", hostHeader}});
  }
  // Host is always the right one here, so a refusal comes from the token or the origin, which the
  // caller supplies. The headers are taken by value because more are added.
  HttpReply save(const std::string& body, HttpHeaders headers) {
    headers.emplace_back("Host", host);
    headers.emplace_back("Content-Type", "application/json");
    return httpRequest(service.port(), "POST", "/settings", headers, body);
  }
  Config running() {
    // The lambda returns a copy, made on the service's loop, so the test does not read settings
    // while that loop is changing them.
    return onLoop(service.loop(), [this] { return service.app().cfg; });
  }
};

// The token as the page carries it.
std::string tokenIn(const std::string& html) {
  const std::string mark = R"(<meta name="tamiro-token" content=")";
  const auto at = html.find(mark);
  if (at == std::string::npos) return "";
  // The length is the closing quote's position less the start of the value. With the 35-character
  // mark at 100, the value starts at 135; a quote at 199 gives 199 - 100 - 35 = 64.
  return html.substr(at + mark.size(), html.find('"', at + mark.size()) - at - mark.size());
}

TEST(StatusPage, ServesOnlyItsOwnHost) {
  PageService p;
  const std::string port = std::to_string(p.service.port());
  struct Case {
    std::string host;
    int status;
  };
  // Both the name and the port must match. Letter case in the name is ignored, but a missing port
  // is refused, and so is another loopback address.
  const Case cases[] = {
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"LocalHost:" + port, 200},
      {"attacker.example:" + port, 403},  // a name rebound to 127.0.0.1
      {"attacker.example", 403},
      {"127.0.0.1", 403},
      {"localhost:1", 403},
      {"127.0.0.2:" + port, 403},
      {"", 403},
  };
  for (const char* path : {"/", "/page.js", "/page.css", "/settings", "/events?x"}) {
    for (const auto& c : cases) {
      if (c.status == 200 && std::string(path).starts_with("/events")) continue;  // a feed never ends
      const auto reply = p.get(path, c.host);
      EXPECT_EQ(reply.status, c.status) << path << " with Host " << c.host;
      // A refusal must not carry the token, or the refused host could go on to make changes.
      if (c.status == 403) {
        EXPECT_EQ(reply.body.find("tamiro-token"), std::string::npos);
      }
    }
  }
}

TEST(StatusPage, PageIsItsOwnAndHoldsNoKey) {
  PageService p;
  const auto page = p.get("/", p.host);
  ASSERT_EQ(page.status, 200);
  const std::string policy = page.header("Content-Security-Policy");
  EXPECT_NE(policy.find("default-src 'none'"), std::string::npos);
  EXPECT_NE(policy.find("script-src 'self'"), std::string::npos);
  // Without this header a browser keeps scripts of other origins from reading the page, and so the
  // token in it.
  EXPECT_EQ(page.header("Access-Control-Allow-Origin"), "");
  EXPECT_EQ(tokenIn(page.body).size(), 64u);
  // Nothing but the program's own resources is loaded.
  EXPECT_EQ(page.body.find("http"), std::string::npos);
  for (const char* path : {"/", "/page.js", "/settings"}) {
    const auto reply = p.get(path, p.host);
    EXPECT_EQ(reply.body.find(kSecret), std::string::npos) << path;
  }
  // For a secret the settings say only whether it is set; there is no value member.
  EXPECT_NE(p.get("/settings", p.host).body.find(R"("key":"llm_key","label":"Chat model key","kind":"secret","set":true)"),
            std::string::npos);
}

TEST(StatusPage, ChangesNeedTheTokenAndTheOwnOrigin) {
  PageService p;
  const std::string token = tokenIn(p.get("/", p.host).body);
  ASSERT_FALSE(token.empty());
  const auto before = fs::readFile(p.file);
  ASSERT_TRUE(before.ok());
  std::string wrong = token;
  // Changes the first character to one it is not, whatever the token begins with. The length stays
  // right, so only the content is wrong.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  const std::string change = R"({"personality":"пират"})";
  struct Case {
    const char* what;
    HttpHeaders headers;
  };
  // The last three carry the correct token, which shows that a wrong origin is refused on its own
  // account. Browsers send "null" for an origin they treat as opaque.
  const Case refused[] = {
      {"no token", {}},
      {"a wrong token", {{"X-Tamiro-Token", wrong}}},
      {"a short token", {{"X-Tamiro-Token", token.substr(0, 10)}}},
      {"a foreign origin", {{"X-Tamiro-Token", token}, {"Origin", "http://attacker.example"}}},
      {"an opaque origin", {{"X-Tamiro-Token", token}, {"Origin", "null"}}},
      {"the origin of another port", {{"X-Tamiro-Token", token}, {"Origin", "http://127.0.0.1:1"}}},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(p.save(change, c.headers).status, 403) << c.what;
    // A refused change must reach neither the running settings nor the file.
    EXPECT_EQ(p.running().personality, "") << c.what;
    EXPECT_EQ(*fs::readFile(p.file), *before) << c.what;
  }
  // The check button's POST is held to the same rule.
  EXPECT_EQ(httpRequest(p.service.port(), "POST", "/check", {{"Host", p.host}}).status, 403);

  // A request without an Origin header is accepted on the token alone. The second case repeats the
  // same change and is still reported as saved.
  const Case allowed[] = {
      {"no origin", {{"X-Tamiro-Token", token}}},
      {"its own origin", {{"X-Tamiro-Token", token}, {"Origin", "http://" + p.host}}},
  };
  for (const auto& c : allowed) {
    const auto reply = p.save(change, c.headers);
    EXPECT_EQ(reply.status, 200) << c.what;
    EXPECT_EQ(reply.body, R"({"saved":true,"errors":{},"restart":[]})") << c.what;
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "");
  }
  EXPECT_EQ(p.running().personality, "пират");
}

TEST(StatusPage, SaveChecksAsStartUpDoes) {
  PageService p;
  const std::string token = tokenIn(p.get("/", p.host).body);
  const auto before = fs::readFile(p.file);
  struct Case {
    std::string body;
    std::string key;
    std::string error;
  };
  // The messages match those that parseConfig gives at start-up, filed under the member at fault.
  const Case cases[] = {
      {R"({"mic_mode":"loud"})", "mic_mode", "mic_mode: off, ptt or wake_word"},
      {R"({"ptt_key":255})", "ptt_key", "invalid microphone settings"},
      {R"({"vad_threshold":0.5})", "vad_threshold", "invalid microphone settings"},
      {R"({"listen":"localhost:8765"})", "listen", "listen must be a numeric loopback address"},
      {R"({"ptt_key":"abc"})", "ptt_key", "json: cannot unmarshal string into field ptt_key of type int64"},
      {R"({"no_such_key":1})", "no_such_key", "no such setting"},
      // A good change beside a bad one is not saved either.
      {R"({"personality":"x","mic_mode":"OFF"})", "mic_mode", "mic_mode: off, ptt or wake_word"},
  };
  for (const auto& c : cases) {
    const auto reply = p.save(c.body, {{"X-Tamiro-Token", token}});
    // A rejected value is still answered with 200; the outcome is in the body.
    EXPECT_EQ(reply.status, 200) << c.body;
    EXPECT_NE(reply.body.find(R"("saved":false)"), std::string::npos) << c.body;
    EXPECT_NE(reply.body.find("\"" + c.key + "\":\"" + c.error + "\""), std::string::npos) << reply.body;
    EXPECT_EQ(*fs::readFile(p.file), *before) << c.body;
  }
  // The last case held a valid personality, so this also shows that it was not applied on its own.
  EXPECT_EQ(p.running().personality, "");
}

TEST(StatusPage, SaveWritesTheFileAndAppliesWhatItCan) {
  PageService p;
  const std::string token = tokenIn(p.get("/", p.host).body);
  // Two settings that apply at once, one that has to wait for a restart, and a key left blank.
  const auto reply = p.save(R"({"personality":"весёлый","stream_answers":true,"listen":"127.0.0.1:9999","llm_key":""})",
                            {{"X-Tamiro-Token", token}});
  EXPECT_EQ(reply.body, R"({"saved":true,"errors":{},"restart":["listen"]})");
  struct stat st {};
  ASSERT_EQ(::stat(p.file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file may stay beside the saved one.
  EXPECT_FALSE(fs::exists(p.file + ".tmp"));
  const auto saved = loadConfig(p.file);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->personality, "весёлый");
  EXPECT_TRUE(saved->streamAnswers);
  EXPECT_EQ(saved->listen.text, "127.0.0.1:9999");
  EXPECT_EQ(saved->llmKey, kSecret);  // an empty key field leaves the key
  // The space after the colon was not in the original text: the file is written out anew, with
  // unknown members carried over.
  EXPECT_NE(fs::readFile(p.file)->find(R"("my_note": "kept")"), std::string::npos);
  const Config running = p.running();
  EXPECT_EQ(running.personality, "весёлый");
  EXPECT_TRUE(running.streamAnswers);
  EXPECT_EQ(running.listen.text, "127.0.0.1:0");  // until the next start
  // The page shows the saved address, not the one in use, and marks it as waiting for a restart.
  EXPECT_NE(p.get("/settings", p.host).body.find(R"("key":"listen","label":"Address the game connects to","kind":"text","value":"127.0.0.1:9999","live":false,"restart":true)"),
            std::string::npos);
}

TEST(StatusPage, MicrophoneModeChangesWhileRunning) {
  // Created before the service, so that the capture is in place when the audio loop starts to log.
  LogCapture log;
  PageService p;
  startBackgroundTasks(p.service.app(), p.service.endpoint());
  const std::string token = tokenIn(p.get("/", p.host).body);
  // Each save restarts the audio loop in its new mode, which says so in the log; "off" says
  // nothing, so the last step shows that the loop came back from it.
  const std::pair<const char*, const char*> steps[] = {
      {R"({"mic_mode":"ptt"})", "Microphone mode: ptt; PTT key: 119"},
      {R"({"mic_mode":"off"})", nullptr},
      {R"({"mic_mode":"ptt","ptt_key":7})", "Microphone mode: ptt; PTT key: 7"},
  };
  for (const auto& [change, line] : steps) {
    EXPECT_NE(p.save(change, {{"X-Tamiro-Token", token}}).body.find(R"("saved":true)"), std::string::npos);
    if (line != nullptr) {
      // Waits, because the loop's line may come later than the reply to the save.
      EXPECT_TRUE(log.waitFor(line)) << change;
    }
  }
  EXPECT_EQ(p.running().micMode, MicMode::ptt);
}

TEST(StatusPage, OffIsTodaysNotFound) {
  // Built without changing the settings, so the page stays off.
  Service service;
  const std::string host = "127.0.0.1:" + std::to_string(service.port());
  // The feed can be requested here, since a 404 ends the reply.
  for (const char* path : {"/", "/page.js", "/events", "/settings"}) {
    const auto reply = httpRequest(service.port(), "GET", path, {{"Host", host}});
    EXPECT_EQ(reply.status, 404) << path;
    EXPECT_EQ(reply.body, "404 page not found\n") << path;
  }
  EXPECT_EQ(httpRequest(service.port(), "POST", "/settings", {{"Host", host}}).status, 404);
  // The health endpoint does not depend on the page and still answers.
  EXPECT_EQ(httpGet(service.port(), "/health").body, "{\"connected\":false,\"version\":\"0.3.1\"}\n");
}

}  // namespace
}  // namespace tamiro::test
