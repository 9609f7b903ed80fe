#include "link/session.hpp"

#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>

#include "app/app.hpp"
#include "link/crypt_state.hpp"
#include "util/ids.hpp"
#include "util/log.hpp"

namespace tamiro {
namespace {

namespace beast = boost::beast;
namespace asio = boost::asio;

struct CommandStatus {
  std::int64_t statusCode = 0;
  std::string statusMessage;
  template <class V> void fields(V& v) {
    v("statusCode", statusCode);
    v("statusMessage", statusMessage);
  }
};

}  // namespace

Session::Session(App& a, Stream&& ws, std::string subprotocol)
    : app(a), ws_(std::move(ws)), writeTimer_(ws_.get_executor()), subprotocol_(std::move(subprotocol)) {
  ws_.read_message_max(kMaxMessageBytes);
  ws_.auto_fragment(false);
}

Session::~Session() = default;

template <class F>
void Session::onStrand(F&& f) {
  asio::post(ws_.get_executor(), std::forward<F>(f));
}

void Session::run() {
  // Whatever ends the session's context also ends its connection, and with it the reader.
  std::weak_ptr<Session> weak = weak_from_this();
  onCancel_.emplace(ctx_.get_token(), std::function<void()>([weak] {
                      if (auto self = weak.lock()) self->onStrand([self] {
                          self->closeSocket();
                          if (self->waitingGate_) self->resumeAfterGate();
                        });
                    }));
  app.tasks.spawn([self = shared_from_this()](std::stop_token) { self->initialize(); });
  doRead();
}

void Session::cancel() { ctx_.request_stop(); }

void Session::closeConnection() {
  onStrand([self = shared_from_this()] { self->closeSocket(); });
}

void Session::goAway(std::function<void()> then) {
  onStrand([self = shared_from_this(), then = std::move(then)]() mutable {
    if (self->finished_) return then();
    self->closing_ = true;
    self->ws_.async_close(beast::websocket::close_code::going_away,
                          [self, then = std::move(then)](beast::error_code) {
                            // The reader has usually finished on the game's answer already.
                            self->finish();
                            then();
                          });
  });
}

std::string Session::playerName() {
  std::lock_guard lock(mu);
  return name;
}

// ---- Reading

void Session::doRead() {
  ws_.async_read(readBuffer_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    self->onRead(ec, n);
  });
}

void Session::onRead(beast::error_code ec, std::size_t n) {
  if (ec) return finish();

  std::shared_ptr<CryptState> cs;
  {
    std::lock_guard lock(mu);
    cs = crypt;
  }
  auto data = readBuffer_.data();
  std::span<char> message(static_cast<char*>(data.data()), n);
  if (cs) cs->transform(message, true);
  const bool keepReading = dispatch(std::string_view(message.data(), message.size()), cs != nullptr);
  readBuffer_.consume(n);
  if (keepReading) doRead();
}

// Returns whether to read on at once; false when the loop ends or waits at the gate.
bool Session::dispatch(std::string_view message, bool encrypted) {
  auto packet = decodePacket(message);
  if (!packet) {
    log::line("Invalid Minecraft packet: bytes=" + std::to_string(message.size()) +
              " encrypted=" + (encrypted ? "true" : "false") + " error=" + packet.error().text);
    finish();
    return false;
  }
  const auto& purpose = packet->header.messagePurpose;
  if (purpose == kPurposeCommandResponse || purpose == kPurposeError) {
    std::shared_ptr<Mailbox> box;
    std::shared_ptr<Gate> gate;
    {
      std::lock_guard lock(mu);
      if (auto it = pending.find(packet->header.requestId); it != pending.end()) box = it->second;
      if (!encryptionID.empty() && packet->header.requestId == encryptionID) gate = encryptionReady;
    }
    if (box) box->tryPut(std::move(packet->body.text));
    if (gate) {
      // The game encrypts everything after this response: read nothing more until the cipher
      // is in place (or the set-up has failed).
      waitingGate_ = true;
      std::weak_ptr<Session> weak = weak_from_this();
      gate->onFire([weak] {
        if (auto self = weak.lock()) self->onStrand([self] { self->resumeAfterGate(); });
      });
      return false;
    }
  } else if (purpose == kPurposeEvent) {
    handleEvent(*packet);
  }
  return true;
}

void Session::resumeAfterGate() {
  if (!waitingGate_ || finished_) return;
  waitingGate_ = false;
  if (ctx_.stop_requested()) return finish();
  doRead();
}

// ---- Writing

void Session::WriteDone::set(Status s) {
  const bool ok = s.ok();
  {
    std::lock_guard lock(mu);
    result = std::move(s);
  }
  cv.notify_all();
  if (!ok) failed.request_stop();
}

Status Session::WriteDone::wait(std::stop_token stop) {
  std::unique_lock lock(mu);
  if (!cv.wait(lock, stop, [&] { return result.has_value(); })) return Error(kCanceled);
  return *result;
}

std::optional<Status> Session::WriteDone::peek() {
  std::lock_guard lock(mu);
  return result;
}

std::shared_ptr<Session::WriteDone> Session::post(std::string_view purpose, std::string_view id,
                                                  std::string_view bodyJson) {
  auto done = std::make_shared<WriteDone>();
  onStrand([self = shared_from_this(), out = Outgoing{encodeEnvelope(purpose, id, bodyJson), done}]() mutable {
    self->queueWrite(std::move(out));
  });
  return done;
}

Status Session::send(std::string_view purpose, std::string_view id, std::string_view bodyJson) {
  // The write ends within its time limit; a session that ends meanwhile ends the wait too, so
  // that no task outlives its session's network thread.
  return post(purpose, id, bodyJson)->wait(stopToken());
}

void Session::queueWrite(Outgoing out) {
  std::shared_ptr<CryptState> cs;
  {
    std::lock_guard lock(mu);
    cs = crypt;
  }
  // Encrypting here, on the strand, in queue order, keeps the stream in the order of writing.
  if (cs) cs->transform(out.bytes, false);
  writes_.push_back(std::move(out));
  doWrite();
}

void Session::doWrite() {
  if (writing_ || writes_.empty()) return;
  if (closing_) {  // nothing may follow the close message
    for (auto& out : writes_) out.done->set(Error(kCanceled));
    writes_.clear();
    return;
  }
  writing_ = true;
  writeTimedOut_ = false;
  ++writeSerial_;
  writeDeadline_ = std::chrono::steady_clock::now() + kWriteTimeout;
  if (!writeTimerArmed_) armWriteTimer();
  ws_.text(true);
  ws_.async_write(asio::buffer(writes_.front().bytes),
                  [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onWrite(ec); });
}

// Fires at the deadline of the write that was under way when it was armed. If that write is
// still going, the peer has taken nothing for the whole time limit; if a later write is going,
// the timer waits for that one's deadline; if none is, it rests until the next write.
void Session::armWriteTimer() {
  writeTimerArmed_ = true;
  writeTimer_.expires_at(writeDeadline_);
  writeTimer_.async_wait([self = shared_from_this(), serial = writeSerial_](beast::error_code ec) {
    self->writeTimerArmed_ = false;
    if (ec || !self->writing_ || self->finished_) return;
    if (self->writeSerial_ != serial) return self->armWriteTimer();
    // A peer that takes nothing for this long is gone; closing also fails the queued writes.
    self->writeTimedOut_ = true;
    self->closeSocket();
  });
}

void Session::onWrite(beast::error_code ec) {
  writing_ = false;
  Outgoing out = std::move(writes_.front());
  writes_.pop_front();
  if (!ec) out.done->set(Status{});
  else out.done->set(Error(writeTimedOut_ ? "i/o timeout" : ec.message()));
  doWrite();
}

// ---- Commands

Result<std::string> Session::command(std::string_view line) {
  const std::string id = newID();
  log::line("Command: " + commandWords(line) + " (" + std::to_string(line.size()) + " bytes)");

  auto box = std::make_shared<Mailbox>();
  {
    std::lock_guard lock(mu);
    pending[id] = box;
    if (line.starts_with("enableencryption ")) encryptionID = id;
  }
  struct Unregister {
    Session& s;
    const std::string& id;
    ~Unregister() {
      std::lock_guard lock(s.mu);
      s.pending.erase(id);
    }
  } unregister{*this, id};

  // One wait for the response that also ends when the write fails or the session ends: a
  // separate wait for the write would cost every command one more hand-over between threads.
  const auto written = post(kPurposeCommandRequest, id, commandBody(line));
  std::stop_source interrupted;
  const auto interrupt = [&interrupted] { interrupted.request_stop(); };
  std::stop_callback onSessionEnd(stopToken(), interrupt);
  std::stop_callback onWriteFailed(written->failed.get_token(), interrupt);

  std::string body;
  switch (box->take(interrupted.get_token(), std::chrono::steady_clock::now() + kCommandTimeout, body)) {
    case Mailbox::Outcome::stopped:
      if (auto st = written->peek(); st && !st->ok()) return st->error();
      return Error(kCanceled);
    case Mailbox::Outcome::timeout:
      cancel();
      closeConnection();
      return Error("Minecraft command timed out: " + firstWord(line));
    case Mailbox::Outcome::value:
      break;
  }
  CommandStatus status;
  (void)json::decode(body, status);  // an undecodable body counts as success
  if (status.statusCode < 0) return Error("Minecraft: " + status.statusMessage);
  return body;
}

// ---- The end

void Session::closeSocket() {
  writeTimer_.cancel();  // the closed socket fails the write in flight; nothing is left to watch
  beast::error_code ec;
  beast::get_lowest_layer(ws_).socket().shutdown(asio::socket_base::shutdown_both, ec);
  beast::get_lowest_layer(ws_).close();
}

void Session::finish() {
  if (finished_) return;
  finished_ = true;
  cancel();
  closeSocket();
  {
    std::lock_guard lock(app.mu);
    if (app.active.get() == this) app.active.reset();
  }
  log::line("Minecraft disconnected");
}

}  // namespace tamiro
