#include "app/endpoint.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <csignal>
#include <utility>

#include "app/app.hpp"
#include "app/status_page.hpp"
#include "dialogue/companion.hpp"
#include "link/session.hpp"

namespace tamiro {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::size_t kMaxHeaderBytes = 1 << 20;
constexpr std::size_t kMaxRequestBody = 1 << 20;
constexpr std::chrono::milliseconds kAcceptRetryFirst{5}, kAcceptRetryMax{1000};

constexpr const char* kOriginRefused = "Browser origins are not allowed\n";
constexpr const char* kAlreadyConnected = "Minecraft already connected\n";
constexpr const char* kNotFound = "404 page not found\n";

bool offersEncryption(const http::request<http::string_body>& req) {
  const auto [first, last] = req.equal_range(http::field::sec_websocket_protocol);
  for (auto field = first; field != last; ++field) {
    std::string_view list = field->value();
    while (!list.empty()) {
      const auto comma = std::min(list.find(','), list.size());
      std::string_view token = list.substr(0, comma);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
      if (token == kEncryptedSubprotocol) return true;
      list.remove_prefix(std::min(comma + 1, list.size()));
    }
  }
  return false;
}

void closeStream(beast::tcp_stream& stream) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.close();
}

std::string healthBody(App& app) {
  const bool connected = app.active != nullptr;
  return std::string(R"({"connected":)") + (connected ? "true" : "false") + R"(,"version":")" +
         std::string(kVersion) + "\"}\n";
}

// Answers `req`; true when the connection stays open for the next request.
Task<bool> respond(beast::tcp_stream& stream, const http::request<http::string_body>& req, http::status status,
                   std::string body) {
  http::response<http::string_body> res(status, req.version());
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  if (status != http::status::ok) res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(stream, res, kAsTuple);
  co_return !ec && res.keep_alive();
}

// Whether a game may be admitted now: one at a time. A yes holds the place (`admitting`) until
// the handshake is over.
bool takeAdmission(App& app) {
  if (app.active || app.admitting) return false;
  app.admitting = true;
  return true;
}

// The WebSocket handshake of an admitted game and its session. The stream answers a failed
// handshake itself.
Task<void> startGame(App& app, beast::tcp_stream stream, http::request<http::string_body> req) {
  const std::string subprotocol = offersEncryption(req) ? std::string(kEncryptedSubprotocol) : "";
  Session::Stream ws(std::move(stream));
  ws.set_option(websocket::stream_base::timeout{kHandshakeTimeout, websocket::stream_base::none(), false});
  ws.set_option(websocket::stream_base::decorator([subprotocol](websocket::response_type& res) {
    res.erase(http::field::server);
    if (!subprotocol.empty()) res.set(http::field::sec_websocket_protocol, subprotocol);
  }));
  ws.read_message_max(kMaxMessageBytes);
  auto [ec] = co_await ws.async_accept(req, kAsTuple);
  if (ec) {
    app.admitting = false;
    co_return;
  }
  auto session = std::make_shared<Session>(std::move(ws), subprotocol, app.limits.link);
  auto companion = std::make_shared<Companion>(session, app.dialogue());
  auto handlers = companion->handlers();
  handlers.ended = [&app, companion = companion.get(), ended = std::move(handlers.ended)] {
    ended();
    if (app.active.get() == companion) app.active.reset();
  };
  app.admitting = false;
  app.active = companion;
  app.voice.notify();
  session->start(std::move(handlers));
}

// One HTTP client connection: reads requests (each within the header limit), answers /health,
// the status page's requests and 404s, and hands a /ws upgrade over to a new game session, never from a browser.
Task<void> serveConnection(App& app, StatusPage* page, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxRequestBody);
    stream.expires_after(app.limits.header);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kAsTuple);
    if (ec) break;
    stream.expires_never();
    const auto& req = parser.get();
    std::string_view path = req.target();
    path = path.substr(0, path.find('?'));
    bool open;
    if (path == "/health") {
      open = co_await respond(stream, req, http::status::ok, healthBody(app));
    } else if (page != nullptr && StatusPage::handles(path)) {
      open = co_await page->serve(stream, req);
    } else if (path != "/ws") {
      open = co_await respond(stream, req, http::status::not_found, kNotFound);
    } else if (auto it = req.find(http::field::origin); it != req.end() && !it->value().empty()) {
      open = co_await respond(stream, req, http::status::forbidden, kOriginRefused);
    } else if (!takeAdmission(app)) {
      open = co_await respond(stream, req, http::status::conflict, kAlreadyConnected);
    } else {
      co_await startGame(app, std::move(stream), parser.release());
      co_return;
    }
    if (!open) break;
  }
  closeStream(stream);
}

}  // namespace

Endpoint::Endpoint(App& app) : app_(app), ioc_(app.loop) {}

Endpoint::~Endpoint() { stop(); }

Result<std::unique_ptr<Endpoint>> Endpoint::listen(App& app) {
  const ListenAddress& listen = app.cfg.listen;
  const auto fail = [&](const std::string& why) { return Error("listen tcp " + listen.text + ": " + why); };

  unsigned long port = 0;
  const std::string& portText = listen.port;
  if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos ||
      (port = std::stoul(portText)) > 65535)
    return fail("address " + portText + ": invalid port");

  std::unique_ptr<Endpoint> ep(new Endpoint(app));
  beast::error_code ec;
  const auto address = asio::ip::make_address(listen.host, ec);
  if (ec) return fail(ec.message());
  const tcp::endpoint where(address, static_cast<unsigned short>(port));
  auto& acc = ep->acceptor_;
  if (acc.open(where.protocol(), ec); ec) return fail(ec.message());
  if (acc.set_option(asio::socket_base::reuse_address(true), ec); ec) return fail(ec.message());
  if (acc.bind(where, ec); ec) return fail("bind: " + ec.message());
  if (acc.listen(asio::socket_base::max_listen_connections, ec); ec) return fail(ec.message());
  ep->port_ = acc.local_endpoint().port();
  if (app.cfg.statusPage) ep->page_ = std::make_unique<StatusPage>(app, ep->address(), ep->port_);
  return ep;
}

std::string Endpoint::address() const {
  const std::string& listen = app_.cfg.listen.text;
  return listen.substr(0, listen.rfind(':') + 1) + std::to_string(port_);
}

void Endpoint::endOnSignals() {
  signals_.emplace(ioc_, SIGINT, SIGTERM);
  signals_->async_wait([this](beast::error_code ec, int signal) {
    if (!ec) goAway(signal);
  });
}

void Endpoint::start() {
  serving_ = true;
  tasks_.start(acceptLoop());
  thread_ = std::thread([this] { ioc_.run(); });
}

Result<int> Endpoint::run() {
  serving_ = true;
  tasks_.start(acceptLoop());
  for (;;) {
    if (end_) return *end_;
    if (ioc_.run_one() == 0) return Error("event loop stopped");
  }
}

void Endpoint::startTask(Task<void> task) {
  asio::post(ioc_, [this, task = std::move(task)]() mutable { tasks_.start(std::move(task)); });
}

Task<void> Endpoint::acceptLoop() {
  const auto ex = ioc_.get_executor();
  std::chrono::milliseconds delay{0};
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kAsTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Running out of descriptors or memory passes; anything else ends serving. The pause
      // grows while accepting keeps failing, and starts small again after a success.
      const bool passing = ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                           ec == asio::error::no_memory || ec == asio::error::connection_aborted;
      if (!passing) {
        ended(Error("accept: " + ec.message()));
        co_return;
      }
      delay = std::min(delay == delay.zero() ? kAcceptRetryFirst : delay * 2, kAcceptRetryMax);
      asio::steady_timer pause(ex, delay);
      (void)co_await pause.async_wait(kAsTuple);
      continue;
    }
    delay = delay.zero();
    // Every message of the game link is small and waited for: none should sit out the peer's
    // delayed acknowledgement behind an unacknowledged one.
    beast::error_code nodelay;
    socket.set_option(tcp::no_delay(true), nodelay);
    tasks_.start(serveConnection(app_, page_.get(), std::move(socket)));
  }
}

// On the loop. Nobody new is admitted, and the game is told that the service goes away.
void Endpoint::goAway(int signal) {
  beast::error_code ignored;
  acceptor_.close(ignored);
  const std::shared_ptr<Companion> companion = app_.active;
  if (!companion) return ended(signal);
  companion->session().goAway([this, signal] { ended(signal); });
}

void Endpoint::ended(Result<int> outcome) {
  if (!end_) end_ = std::move(outcome);
}

void Endpoint::stop() {
  if (!std::exchange(serving_, false)) return;
  // On the loop: admit nothing more, end the connections and the background tasks (what they
  // wait on ends at once; a child process of theirs is killed and reaped as they unwind, at the
  // latest when the loop goes) and end the session, which ends every wait on the game and the
  // add-on. Then stop the loop; what the end set going is dropped with it.
  asio::post(ioc_, [this] {
    beast::error_code ec;
    acceptor_.close(ec);
    tasks_.cancel();
    if (app_.active) app_.active->session().cancel();
    asio::post(ioc_, [this] { ioc_.stop(); });
  });
  if (thread_.joinable()) {
    thread_.join();
  } else {
    if (ioc_.stopped()) ioc_.restart();
    ioc_.run();
  }
  // The loop has stopped (its thread joined, or run to its end here): nothing else touches it.
  app_.active.reset();
}

}  // namespace tamiro
