/*
 * Plays the game's end of a WebSocket link. One network thread reads a message, decrypts it if the
 * link is encrypted, records it, then either queues an answer or parks the command for
 * nextCommand. Calls from other threads reach the stream and the write queue by posting to the
 * io_context, and reach the records through the mutex. Record changes are announced with notify(),
 * which wakes the waiters. Encryption starts inside the read path, straight after the response
 * that carries the key has been queued.
 */
#include "sim/game_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <cstdint>
#include <future>
#include <utility>

#include "link/text_as_binary.hpp"
#include "util/ids.hpp"
#include "util/json.hpp"

namespace tamiro::sim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr const char* kOk = R"({"statusCode":0,"statusMessage":"ok"})";

// Takes the result of if_contains as it is: a missing member, a non-string and an empty string all
// come out as "".
std::string str(const boost::json::value* v) {
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->get_string().data(), v->get_string().size());
}

// `body` is spliced in unquoted, so it must already be JSON text. With purpose "event", id "a",
// body {} and no event name the result is
// {"header":{"messagePurpose":"event","requestId":"a","version":1},"body":{}}.
std::string envelope(const std::string& purpose, const std::string& id, const std::string& body,
                     const std::string& eventName = "") {
  std::string header = R"({"messagePurpose":)" + json::quote(purpose) + R"(,"requestId":)" + json::quote(id) +
                       R"(,"version":1)";
  if (!eventName.empty()) header += R"(,"eventName":)" + json::quote(eventName);
  return R"({"header":)" + header + R"(},"body":)" + body + "}";
}

}  // namespace

struct GameClient::Impl {
  using Stream = websocket::stream<TextAsBinary<beast::tcp_stream>>;

  asio::io_context ioc;
  // Built on `ioc`, so it must stay declared after it: members are destroyed in reverse order and
  // the stream has to go first.
  Stream ws{ioc};
  beast::flat_buffer buffer;
  std::thread thread;

  // Network thread only.
  std::deque<std::pair<std::string, bool>> writes;
  // True while an async_write is outstanding; Beast allows one at a time on a stream.
  bool writing = false;
  // Null while the link is in the clear; queueWrite and doRead test for that.
  std::unique_ptr<GameStream> toProgram, fromProgram;
  std::unique_ptr<GameStream> nextToProgram, nextFromProgram;  // after the pending response
  bool paused = false;                 // pauseReading is in force
  std::optional<std::string> heldBack;  // read while paused; handled on resumeReading
  bool readStopped = false;            // no read is outstanding because of the pause

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::deque<Command> waiting;
  std::vector<std::string> lines, tellTexts, subs, raw;
  bool isClosed = false;
  std::optional<int> closeCode;
  bool isEncrypted = false;

  std::uint64_t changes = 0;  // counts notify() calls, so that a waiter misses none

  // With `mu` held.
  void notify() {
    ++changes;
    cv.notify_all();
  }
};

GameClient::GameClient(Options options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {}

// The join must come before the members die, because the handlers use `this`. There is no thread
// to join when connect failed early. Never destroy the client from one of its own callbacks: they
// run on the network thread, which cannot join itself.
GameClient::~GameClient() {
  disconnect();
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Runs synchronously on the caller's thread up to the end of the handshake. The network thread
// starts last, so nothing before it needs the lock or a post.
Result<std::unique_ptr<GameClient>> GameClient::connect(const std::string& host, unsigned short port,
                                                       Options options) {
  std::unique_ptr<GameClient> c(new GameClient(std::move(options)));
  Impl& m = *c->impl_;
  beast::error_code ec;
  // A host name ("localhost") is tried at each of its addresses in turn, as a browser would:
  // the service may listen on 127.0.0.1 while the name's first address is ::1.
  tcp::resolver resolver(m.ioc);
  const auto addresses = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return Error("address " + host + ": " + ec.message());
  // The first bytes to come back are the HTTP upgrade response, not WebSocket frames, so the layer
  // is told before the handshake.
  m.ws.next_layer().expectHttpHead();
  beast::get_lowest_layer(m.ws).connect(addresses, ec);
  if (ec) return Error("connect: " + ec.message());
  // Like the real game: small messages, each waited for, so no Nagle delay behind the last one.
  beast::get_lowest_layer(m.ws).socket().set_option(tcp::no_delay(true), ec);
  const Options& o = c->options_;
  // The stream keeps this decorator and its reference to the options. That holds because the
  // options live in the heap object, which stays put when the unique_ptr is moved.
  m.ws.set_option(websocket::stream_base::decorator([&o](websocket::request_type& req) {
    if (o.offerEncryption) req.set(http::field::sec_websocket_protocol, kEncryptedSubprotocol);
    if (!o.origin.empty()) req.set(http::field::origin, o.origin);
  }));
  // 64 << 20 is 67,108,864 bytes. A larger message fails the read, which doRead treats as the end
  // of the connection.
  m.ws.read_message_max(64 << 20);
  websocket::response_type res;
  // A numeric IPv6 host needs brackets to set its colons apart from the port: "::1" and 8000 give
  // "[::1]:8000", while "localhost" gives "localhost:8000".
  const std::string hostHeader =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  m.ws.handshake(res, hostHeader, "/ws", ec);
  if (ec) return Error("HTTP " + std::to_string(res.result_int()) + ": " + res.body());
  c->subprotocol_ = std::string(res[http::field::sec_websocket_protocol]);

  GameClient* self = c.get();
  m.thread = std::thread([self] {
    // The first read is queued ahead of run(), which would return at once if it found no work.
    asio::post(self->impl_->ioc, [self] { self->doRead(); });
    self->impl_->ioc.run();
  });
  return c;
}

// Keeps one read outstanding: the next one starts after handle returns, so messages are handled
// strictly in order of arrival.
void GameClient::doRead() {
  impl_->ws.async_read(impl_->buffer, [this](beast::error_code ec, std::size_t n) {
    Impl& m = *impl_;
    if (ec) {
      {
        std::lock_guard lock(m.mu);
        m.isClosed = true;
        // Set when the peer sent a close message; a dropped connection or failed read leaves the
        // code empty.
        if (ec == websocket::error::closed) m.closeCode = m.ws.reason().code;
        m.notify();
      }
      // The lock is released by now, so the callback may call closed() or closeCode(), which take
      // the same non-recursive mutex.
      if (options_.onClosed) options_.onClosed();
      return;
    }
    std::string message = beast::buffers_to_string(m.buffer.data());
    m.buffer.consume(n);
    // Decrypts even when paused: the cipher state runs on from message to message, so bytes must
    // pass through once and in order. A held-back message is therefore already plain text.
    if (m.fromProgram) m.fromProgram->apply(message);
    if (m.paused) {
      m.heldBack = std::move(message);
      m.readStopped = true;
      return;
    }
    handle(std::move(message));
    doRead();
  });
}

void GameClient::pauseReading() {
  // A client whose connection is gone has no network thread left to run this: do not wait
  // for it forever.
  constexpr auto kApplyWait = std::chrono::seconds(5);
  // Shared with the handler, which may run after the wait below has timed out and this function
  // has returned. Called on the network thread, the wait could only run out, since the handler
  // needs that thread.
  auto applied = std::make_shared<std::promise<void>>();
  asio::post(impl_->ioc, [this, applied] {
    impl_->paused = true;
    applied->set_value();
  });
  (void)applied->get_future().wait_for(kApplyWait);
}

void GameClient::resumeReading() {
  asio::post(impl_->ioc, [this] {
    Impl& m = *impl_;
    m.paused = false;
    // No message came during the pause, so the earlier read is still pending; a second one must
    // not be started beside it.
    if (!m.readStopped) return;
    m.readStopped = false;
    if (m.heldBack) handle(*std::exchange(m.heldBack, std::nullopt));
    doRead();
  });
}

// Records under the lock first, then runs callbacks and answers without it. Text that is not a
// JSON object ends up in `raw` alone, but still wakes the waiters.
void GameClient::handle(std::string message) {
  Impl& m = *impl_;
  boost::system::error_code ec;
  const auto v = boost::json::parse(message, ec);
  std::optional<Command> command;
  std::vector<std::string> told;
  {
    std::lock_guard lock(m.mu);
    m.raw.push_back(message);
    if (!ec && v.is_object()) {
      const auto* header = v.as_object().if_contains("header");
      const auto* body = v.as_object().if_contains("body");
      const std::string purpose = header && header->is_object() ? str(header->as_object().if_contains("messagePurpose")) : "";
      if (purpose == "commandRequest" && body && body->is_object()) {
        // `header` needs no second null test: `purpose` would be empty if it were missing or not
        // an object.
        command = Command{str(header->as_object().if_contains("requestId")),
                          str(body->as_object().if_contains("commandLine"))};
        m.lines.push_back(command->line);
        constexpr std::string_view kTell = "tellraw @s ";
        if (command->line.starts_with(kTell)) {
          // Each part becomes an entry of its own: rawtext [{"text":"a"},{"text":"b"}] adds "a"
          // and "b", not "ab". An object part without a text adds "".
          auto rich = boost::json::parse(command->line.substr(kTell.size()), ec);
          if (!ec && rich.is_object())
            if (const auto* parts = rich.as_object().if_contains("rawtext"); parts && parts->is_array())
              for (const auto& part : parts->as_array())
                if (part.is_object()) told.push_back(str(part.as_object().if_contains("text")));
          m.tellTexts.insert(m.tellTexts.end(), told.begin(), told.end());
        }
      } else if (purpose == "subscribe" && body) {
        m.subs.push_back(json::write(*body));
      }
    }
    m.notify();
  }
  // Called outside the lock, so that onTell may use tells() and the other accessors.
  if (options_.onTell)
    for (const auto& text : told) options_.onTell(text);
  if (!command) return;
  if (auto body = answer(*command)) {
    queueWrite(envelope("commandResponse", command->id, *body), false);
    // queueWrite encrypts at the moment of queuing, so the response above is already fixed as
    // plain text even if its write is still pending. Whatever is queued or read from here on goes
    // through the streams.
    if (m.nextToProgram) {
      m.toProgram = std::move(m.nextToProgram);
      m.fromProgram = std::move(m.nextFromProgram);
      std::lock_guard lock(m.mu);
      m.isEncrypted = true;
    }
    return;
  }
  // Left for nextCommand. The lock was dropped in between, so a second notify is needed for those
  // waiting on this queue.
  std::lock_guard lock(m.mu);
  m.waiting.push_back(std::move(*command));
  m.notify();
}

// The responder goes first and can override the built-in answers. Returning none means "not
// answered here", and handle then parks the command.
std::optional<std::string> GameClient::answer(const Command& c) {
  const Options& o = options_;
  if (o.responder)
    if (auto body = o.responder(c)) return body;
  if (c.line == "getlocalplayername" && o.answerPlayerName)
    return o.playerNameBody.value_or(R"({"localplayername":)" + json::quote(o.playerName) + R"(,"statusCode":0})");
  if (c.line.starts_with("tellraw @s ") && o.acknowledgeTellraw) return kOk;
  if (c.line.starts_with("enableencryption ") && o.answerEncryption) {
    // A line the key exchange rejects is not answered but left for nextCommand. Answers without a
    // session key carry null streams, so handle leaves the link in the clear.
    auto a = answerEnableEncryption(c.line, o.keyOptions);
    if (!a) return std::nullopt;
    // The response itself travels in the clear; the streams start right after it (handle).
    impl_->nextToProgram = std::move(a->toProgram);
    impl_->nextFromProgram = std::move(a->fromProgram);
    return a->body;
  }
  return std::nullopt;
}

void GameClient::queueWrite(std::string message, bool binary) {
  Impl& m = *impl_;
  // Encrypting here ties cipher order to queue order, which is also the sending order; the peer
  // could not decrypt otherwise.
  if (m.toProgram) m.toProgram->apply(message);
  m.writes.emplace_back(std::move(message), binary || (m.toProgram && options_.encryptedAsBinary));
  doWrite();
}

// The front entry stays in the queue until its write completes, because the buffer points into
// that string. Appending to a deque does not move its elements, so queueWrite may add more
// meanwhile.
void GameClient::doWrite() {
  Impl& m = *impl_;
  if (m.writing || m.writes.empty()) return;
  m.writing = true;
  m.ws.binary(m.writes.front().second);
  m.ws.async_write(asio::buffer(m.writes.front().first), [this](beast::error_code, std::size_t) {
    impl_->writing = false;
    impl_->writes.pop_front();
    doWrite();
  });
}

bool GameClient::encrypted() {
  std::lock_guard lock(impl_->mu);
  return impl_->isEncrypted;
}

// Hands each parked command out once; one already waiting is returned without delay. Do not call
// it on the network thread, which is the one that fills the queue.
std::optional<Command> GameClient::nextCommand(std::chrono::milliseconds timeout) {
  Impl& m = *impl_;
  std::unique_lock lock(m.mu);
  if (!m.cv.wait_for(lock, timeout, [&] { return !m.waiting.empty(); })) return std::nullopt;
  Command c = std::move(m.waiting.front());
  m.waiting.pop_front();
  return c;
}

// `id` must be the one from the Command, as it is what pairs the response with its request.
void GameClient::respond(const std::string& id, const std::string& bodyJson, const std::string& purpose) {
  sendRaw(envelope(purpose, id, bodyJson));
}

// Returns before anything is sent. Posted handlers run in order on the one network thread, so one
// caller's messages keep their order.
void GameClient::sendRaw(std::string message, bool binary) {
  asio::post(impl_->ioc, [this, message = std::move(message), binary]() mutable {
    queueWrite(std::move(message), binary);
  });
}

void GameClient::sendEvent(const std::string& bodyJson, const std::string& headerEventName) {
  sendRaw(envelope("event", newID(), bodyJson, headerEventName));
}

void GameClient::chat(const std::string& message, const std::string& sender, const std::string& type) {
  sendEvent(R"({"message":)" + json::quote(message) + R"(,"receiver":"","sender":)" + json::quote(sender) +
            R"(,"type":)" + json::quote(type) + "}");
}

// This and the next three return copies, so a caller can loop over them while the network thread
// appends.
std::vector<std::string> GameClient::commandLines() {
  std::lock_guard lock(impl_->mu);
  return impl_->lines;
}
std::vector<std::string> GameClient::tells() {
  std::lock_guard lock(impl_->mu);
  return impl_->tellTexts;
}
std::vector<std::string> GameClient::subscriptions() {
  std::lock_guard lock(impl_->mu);
  return impl_->subs;
}
std::vector<std::string> GameClient::rawMessages() {
  std::lock_guard lock(impl_->mu);
  return impl_->raw;
}

bool GameClient::waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Impl& m = *impl_;
  std::unique_lock lock(m.mu);
  while (true) {
    // `pred` takes the lock itself; a message that arrives while it runs shows in `changes`.
    const std::uint64_t seen = m.changes;
    lock.unlock();
    if (pred()) return true;
    lock.lock();
    if (!m.cv.wait_until(lock, deadline, [&] { return m.changes != seen; })) {
      // The deadline passed without a change. One last check catches a condition that came true
      // without a notify, and means `pred` is tested even with a zero timeout.
      lock.unlock();
      return pred();
    }
  }
}

// Matches one whole text part exactly, and counts those that arrived before the call.
bool GameClient::waitForTell(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor([&] {
    for (const auto& t : tells())
      if (t == text) return true;
    return false;
  }, timeout);
}

bool GameClient::waitClosed(std::chrono::milliseconds timeout) {
  Impl& m = *impl_;
  std::unique_lock lock(m.mu);
  return m.cv.wait_for(lock, timeout, [&] { return m.isClosed; });
}

bool GameClient::closed() {
  std::lock_guard lock(impl_->mu);
  return impl_->isClosed;
}

std::optional<int> GameClient::closeCode() {
  std::lock_guard lock(impl_->mu);
  return impl_->closeCode;
}

// The shutdown makes the pending read fail, and that path marks the client closed. `ec` is ignored
// because the destructor calls this again, when the socket may already be gone.
void GameClient::disconnect() {
  asio::post(impl_->ioc, [this] {
    beast::error_code ec;
    beast::get_lowest_layer(impl_->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(impl_->ws).close();
  });
}

}  // namespace tamiro::sim
