#include "app/status_page.hpp"

#include <openssl/crypto.h>

#include <boost/beast/http.hpp>

#include <cstdlib>
#include <map>
#include <utility>

#include "app/app.hpp"
#include "app/page_assets.hpp"
#include "app/service_checks.hpp"
#include "util/encoding.hpp"
#include "util/fs.hpp"
#include "util/ids.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace tamiro {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr std::size_t kTokenBytes = 32;
// The page loads its script, style and feed from the program and nothing from anywhere else;
// no other page may frame it.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
constexpr const char* kTokenMark = "{{token}}";
constexpr const char* kHostRefused = "Host not allowed\n";
constexpr const char* kChangeRefused = "Forbidden\n";
constexpr const char* kNoSuchMethod = "Method not allowed\n";
constexpr const char* kCheckUnderWay = R"({"error":"a check is under way"})";
constexpr const char* kJsonType = "application/json";
constexpr const char* kStagedMarker = "updates/pending.json";

// The answer to a save: whether it was saved, the errors by key, the keys waiting for a restart.
struct SaveReply {
  bool saved = false;
  std::map<std::string, std::string> errors;
  std::vector<std::string> restart;
  template <class V>
  void fields(V& v) {
    v("saved", saved);
    v("errors", errors);
    v("restart", restart);
  }
};

struct Route {
  std::string_view path;
  http::verb method;
};
constexpr Route kRoutes[] = {
    {"/", http::verb::get},         {"/page.js", http::verb::get}, {"/page.css", http::verb::get},
    {"/events", http::verb::get},   {"/settings", http::verb::get}, {"/settings", http::verb::post},
    {"/check", http::verb::post},
};

std::string_view headerOf(const StatusPage::Request& req, std::string_view name) {
  const auto it = req.find(name);
  return it == req.end() ? std::string_view() : std::string_view(it->value());
}

Task<bool> reply(beast::tcp_stream& stream, const StatusPage::Request& req, http::status status,
                 std::string_view type, std::string body) {
  http::response<http::string_body> res(status, req.version());
  res.set(http::field::content_type, type);
  res.set("Content-Security-Policy", kPolicy);
  res.set("X-Content-Type-Options", "nosniff");
  res.set(http::field::cache_control, "no-store");
  res.set("Referrer-Policy", "no-referrer");
  res.set("X-Frame-Options", "DENY");
  res.body() = std::move(body);
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(stream, res, kAsTuple);
  co_return !ec && res.keep_alive();
}

Task<bool> replyText(beast::tcp_stream& stream, const StatusPage::Request& req, http::status status,
                     std::string_view text) {
  return reply(stream, req, status, "text/plain; charset=utf-8", std::string(text));
}

// The version of the update staged last, if any: what the launcher will install.
std::string stagedVersion(const std::string& dir) {
  auto marker = fs::readFile(fs::join(dir, kStagedMarker));
  if (!marker) return "";
  auto parsed = json::parse(*marker);
  if (!parsed || !parsed->is_object()) return "";
  return json::stringMember(parsed->get_object(), "version").value_or("");
}

std::string envKey() {
  const char* env = std::getenv(kLLMKeyVariable);
  return env != nullptr ? env : "";
}

}  // namespace

StatusPage::StatusPage(App& app, const std::string& address, unsigned short port)
    : app_(app),
      token_(hexLower(randomBytes(kTokenBytes))),
      settings_(app.configPath, app.cfg, envKey()) {
  hosts_.push_back(address);
  hosts_.push_back("localhost:" + std::to_string(port));
  if (!app_.events) app_.events = std::make_unique<StatusEvents>();
  noteService();
}

StatusPage::~StatusPage() = default;

bool StatusPage::handles(std::string_view path) {
  for (const auto& r : kRoutes)
    if (r.path == path) return true;
  return false;
}

bool StatusPage::hostAllowed(const Request& req) const {
  const std::string_view host = headerOf(req, "Host");
  for (const auto& h : hosts_)
    if (unicode::equalFoldAscii(host, h)) return true;
  return false;
}

bool StatusPage::changeAllowed(const Request& req) const {
  const std::string_view token = headerOf(req, kTokenHeader);
  if (token.size() != token_.size() || CRYPTO_memcmp(token.data(), token_.data(), token_.size()) != 0) return false;
  const std::string_view origin = headerOf(req, "Origin");
  return origin.empty() || origin == "http://" + std::string(headerOf(req, "Host"));
}

void StatusPage::noteService() {
  const Config& cfg = app_.cfg;
  noteState(app_.events.get(), "service", {{"version", kVersion},
                                           {"voice", cfg.voiceEnabled},
                                           {"streaming", cfg.streamAnswers},
                                           {"mic_mode", micModeName(cfg.micMode)},
                                           {"update", stagedVersion(app_.dir)}});
}

Task<bool> StatusPage::serve(beast::tcp_stream& stream, const Request& req) {
  if (!hostAllowed(req)) co_return co_await replyText(stream, req, http::status::forbidden, kHostRefused);
  std::string_view path = req.target();
  path = path.substr(0, path.find('?'));
  const http::verb method = req.method();
  bool known = false;
  for (const auto& r : kRoutes) known = known || (r.path == path && r.method == method);
  if (!known) co_return co_await replyText(stream, req, http::status::method_not_allowed, kNoSuchMethod);

  if (method == http::verb::post) {
    if (!changeAllowed(req)) co_return co_await replyText(stream, req, http::status::forbidden, kChangeRefused);
    if (path == "/settings") co_return co_await reply(stream, req, http::status::ok, kJsonType, saveSettings(req.body()));
    if (checking_) co_return co_await reply(stream, req, http::status::conflict, kJsonType, kCheckUnderWay);
    std::string checked = co_await check();
    co_return co_await reply(stream, req, http::status::ok, kJsonType, std::move(checked));
  }
  if (path == "/") {
    std::string html(page::html());
    html.replace(html.find(kTokenMark), std::string_view(kTokenMark).size(), token_);
    co_return co_await reply(stream, req, http::status::ok, "text/html; charset=utf-8", std::move(html));
  }
  if (path == "/page.js")
    co_return co_await reply(stream, req, http::status::ok, "text/javascript; charset=utf-8", std::string(page::script()));
  if (path == "/page.css")
    co_return co_await reply(stream, req, http::status::ok, "text/css; charset=utf-8", std::string(page::style()));
  if (path == "/settings")
    co_return co_await reply(stream, req, http::status::ok, kJsonType, settings_.describe(app_.cfg));
  co_return co_await feed(stream);
}

std::string StatusPage::saveSettings(const std::string& body) {
  SettingsSaved saved = settings_.save(body, app_.cfg);
  if (saved.saved) {
    // On the loop, between two steps of every coroutine: whoever reads the configuration next
    // reads the new one. Each call to a service reads the address, model and key it needs when
    // it builds its request, without a wait in between, so a call already made goes on with the
    // old values and never mixes them with the new.
    app_.cfg = SettingsForm::applyLive(app_.cfg, saved.config);
    app_.settingsChanged.notify();
    log::line("settings: saved from the status page");
    report(app_.events.get(), "settings", {{"restart", !saved.restart.empty()}});
    noteService();
  }
  return json::encode(SaveReply{saved.saved, std::move(saved.errors), std::move(saved.restart)});
}

Task<std::string> StatusPage::check() {
  checking_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{checking_};
  co_await checkServices(app_.cfg, app_.client, *app_.events);
  co_return std::string(R"({"done":true})");
}

// Server-Sent Events: the kept events first, then each new one, until the page goes (a write
// fails), the page falls too far behind, or the endpoint stops.
Task<bool> StatusPage::feed(beast::tcp_stream& stream) {
  static constexpr std::string_view kHead =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kHead), kAsTuple);
  if (ec) co_return false;
  StatusEvents& events = *app_.events;
  const auto watcher = events.watch();
  std::string out;
  for (;;) {
    const bool stopped = co_await cancelled();
    if (stopped || watcher->dropped) break;
    out.clear();
    for (const auto& e : watcher->queued) {
      out += "data: ";
      out += e;
      out += "\n\n";
    }
    watcher->queued.clear();
    if (!out.empty()) {
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(out), kAsTuple);
      if (wec) break;
    }
    if (!watcher->queued.empty()) continue;
    // A page that went is found out by the next write, which fails: watching its side of the
    // connection as well would cost every event a second wait.
    watcher->more.forget();
    (void)co_await watcher->more.wait();
  }
  events.unwatch(watcher);
  co_return false;
}

}  // namespace tamiro
