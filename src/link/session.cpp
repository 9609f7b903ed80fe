#include "link/session.hpp"

#include <boost/asio/post.hpp>

#include "link/crypt_state.hpp"
#include "util/ids.hpp"
#include "util/log.hpp"

namespace tamiro {
namespace {

namespace beast = boost::beast;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr const char* kWriteTimedOut = "i/o timeout";

struct CommandStatus {
  std::int64_t statusCode = 0;
  std::string statusMessage;
  template <class V> void fields(V& v) {
    v("statusCode", statusCode);
    v("statusMessage", statusMessage);
  }
};

}  // namespace

Session::Session(Stream&& ws, std::string subprotocol, LinkLimits limits)
    : ws_(std::move(ws)),
      subprotocol_(std::move(subprotocol)),
      limits_(limits),
      commandTimer_(ws_.get_executor()),
      writeTimer_(ws_.get_executor()) {
  ws_.read_message_max(kMaxMessageBytes);
  ws_.auto_fragment(false);
  ws_.text(true);
}

Session::~Session() = default;

void Session::start(SessionHandlers handlers) {
  handlers_ = std::move(handlers);
  spawn(executor(), reader());
  spawn(executor(), initialize());
}

void Session::cancel() {
  asio::post(executor(), [self = shared_from_this()] { self->finish(); });
}

void Session::goAway(std::function<void()> then) {
  if (finished_) return then();
  closing_ = true;
  onClosed_ = std::move(then);
  writeNext();
}

// ---- Reading

Task<void> Session::reader() {
  const auto self = shared_from_this();
  while (!finished_) {
    auto [ec, n] = co_await ws_.async_read(readBuffer_, kAsTuple);
    if (ec) break;
    auto data = readBuffer_.data();
    std::span<char> message(static_cast<char*>(data.data()), n);
    const bool encrypted = crypt_ != nullptr;
    if (encrypted) crypt_->transform(message, true);
    bool awaitCipher = false;
    if (!dispatch(std::string_view(message.data(), message.size()), encrypted, awaitCipher)) co_return;
    readBuffer_.consume(n);
    // The game encrypts everything after this response: read nothing more until the cipher is
    // in place (or the set-up has failed).
    if (awaitCipher) (void)co_await cipherSettled_->take();
  }
  finish();
}

bool Session::dispatch(std::string_view message, bool encrypted, bool& awaitCipher) {
  auto packet = decodePacket(message);
  if (!packet) {
    log::line("Invalid Minecraft packet: bytes=" + std::to_string(message.size()) +
              " encrypted=" + (encrypted ? "true" : "false") + " error=" + packet.error().text);
    finish();
    return false;
  }
  const auto& purpose = packet->header.messagePurpose;
  if (purpose == kPurposeCommandResponse || purpose == kPurposeError) {
    const auto& id = packet->header.requestId;
    awaitCipher = !encryptionID_.empty() && id == encryptionID_ && cipherSettled_ && !cipherSettled_->full();
    if (auto it = pending_.find(id); it != pending_.end()) {
      // The command goes on at once, before this reader waits again: its next write is then
      // under way before the loop looks for more to do. Nothing of the map is used after this.
      const auto response = it->second.response;
      response->putAndResume(std::move(packet->body.text));
    }
  } else if (purpose == kPurposeEvent) {
    handleEvent(*packet);
  }
  return true;
}

// ---- Writing

std::shared_ptr<Session::Done> Session::queueWrite(std::string_view purpose, std::string_view id,
                                                   std::string_view bodyJson, bool reportSuccess) {
  auto done = std::make_shared<Done>(executor());
  if (finished_ || closing_) {
    done->put(Error(kCanceled));
    return done;
  }
  std::string bytes = encodeEnvelope(purpose, id, bodyJson);
  // Encrypting in queue order keeps the stream in the order of writing.
  if (crypt_) crypt_->transform(bytes, false);
  writes_.push_back(Outgoing{std::move(bytes), done, reportSuccess});
  writeNext();
  return done;
}

Task<Status> Session::send(std::string_view purpose, std::string id, std::string bodyJson) {
  auto done = queueWrite(purpose, id, bodyJson, true);
  auto result = co_await done->take();
  if (!result) co_return result.error();
  co_return Status{};
}

// Starts the next write unless one is under way. The first write of a message starts inside
// the call that queued it, so a command's bytes leave before its coroutine even suspends.
void Session::writeNext() {
  if (writing_) return;
  if (finished_) {
    writes_.clear();  // each was told the session has ended
    if (onClosed_) std::exchange(onClosed_, {})();
    return;
  }
  if (closing_) {
    for (auto& out : writes_) out.done->put(Error(kCanceled));
    writes_.clear();
    writing_ = true;
    ws_.async_close(beast::websocket::close_code::going_away, [self = shared_from_this()](beast::error_code) {
      self->writing_ = false;
      self->finish();
      self->writeNext();
    });
    return;
  }
  if (writes_.empty()) return;
  writing_ = true;
  writeTimedOut_ = false;
  ++writeSerial_;
  writeDeadline_ = Clock::now() + limits_.write;
  if (!writeTimerArmed_) armWriteTimer();
  ws_.async_write(asio::buffer(writes_.front().bytes), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->writing_ = false;
    Outgoing out = std::move(self->writes_.front());
    self->writes_.pop_front();
    if (ec) out.done->put(Error(self->writeTimedOut_ ? kWriteTimedOut : ec.message()));
    else if (out.reportSuccess) out.done->put(std::string());
    self->writeNext();
  });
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

// ---- Commands

Task<Result<std::string>> Session::command(std::string line) {
  const auto self = shared_from_this();
  const std::string id = newID();
  if (line.starts_with("enableencryption ")) encryptionID_ = id;

  // One wait for the response, which a failed write, the time limit or the session's end fill
  // instead, so a command costs one hand-over, not one per thing it might wait for.
  auto response = queueWrite(kPurposeCommandRequest, id, commandBody(line), false);
  // Logged once the bytes are on their way (a write never ends before this call returns): the
  // log's write then overlaps the game's work instead of delaying the command.
  log::line("Command: " + commandWords(line) + " (" + std::to_string(line.size()) + " bytes)");
  if (!finished_) {
    pending_.emplace(id, Waiting{Clock::now() + limits_.command, firstWord(line), response});
    if (!commandTimerArmed_) armCommandTimer();
  }
  auto body = co_await response->take();
  pending_.erase(id);
  if (!body) co_return body.error();

  CommandStatus status;
  (void)json::decode(*body, status);  // an undecodable body counts as success
  if (status.statusCode < 0) co_return Error("Minecraft: " + status.statusMessage);
  co_return std::move(*body);
}

void Session::armCommandTimer() {
  auto earliest = Clock::time_point::max();
  for (const auto& [id, w] : pending_) earliest = std::min(earliest, w.deadline);
  if (earliest == Clock::time_point::max()) return;
  commandTimerArmed_ = true;
  commandTimer_.expires_at(earliest);
  commandTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    self->commandTimerArmed_ = false;
    if (!ec && !self->finished_) self->onCommandTimer();
  });
}

void Session::onCommandTimer() {
  const auto now = Clock::now();
  Waiting* late = nullptr;
  for (auto& [id, w] : pending_)
    if (w.deadline <= now && (late == nullptr || w.deadline < late->deadline)) late = &w;
  if (late == nullptr) return armCommandTimer();
  // A game that leaves a command unanswered this long is stuck: the whole session ends.
  late->response->put(Error("Minecraft command timed out: " + late->word));
  finish();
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
  closeSocket();
  commandTimer_.cancel();
  for (auto& [id, w] : pending_) w.response->put(Error(kCanceled));
  for (auto& out : writes_) out.done->put(Error(kCanceled));
  if (cipherSettled_) cipherSettled_->put(false);
  writeNext();  // lets go of the queue, or leaves it to the write in flight
  if (handlers_.ended) handlers_.ended();
  log::line("Minecraft disconnected");
  // The handlers may be running further up this very stack: let them go once it unwinds.
  asio::post(executor(), [gone = std::move(handlers_)] {});
  handlers_ = {};
}

}  // namespace tamiro
