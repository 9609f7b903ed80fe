#include "link/session.hpp"

#include <boost/asio/post.hpp>

#include <vector>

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

struct TellBody {
  struct Part {
    std::string text;
    template <class V> void fields(V& v) { v("text", text); }
  };
  std::vector<Part> rawtext;
  template <class V> void fields(V& v) { v("rawtext", rawtext); }
};

}  // namespace

Session::Session(Stream&& ws, std::string subprotocol, LinkLimits limits)
    : ws_(std::move(ws)),
      subprotocol_(std::move(subprotocol)),
      limits_(limits),
      commandDeadlines_(ws_.get_executor()),
      writerWake_(ws_.get_executor()),
      writeDeadlines_(ws_.get_executor()),
      tasks_(ws_.get_executor()) {
  ws_.read_message_max(kMaxMessageBytes);
  ws_.auto_fragment(false);
  ws_.text(true);
}

Session::~Session() = default;

void Session::start(SessionHandlers handlers) {
  handlers_ = std::move(handlers);
  tasks_.start(life());
  tasks_.start(startUp());
}

void Session::cancel() {
  asio::post(executor(), [self = shared_from_this()] { self->finish(); });
}

void Session::goAway(std::function<void()> then) {
  if (phase_ == Phase::over) return then();
  onClosed_ = std::move(then);
  if (phase_ != Phase::open) return;
  phase_ = Phase::closing;
  writerWake_.put(true);
}

// ---- The connection's life

// Whichever of the reader and the writer ends first ends the session, and the other with it:
// the reader ends when the connection closes, the writer when the session's end wakes it. (They
// are joined by hand rather than raced with `||`: a cancellation slot bound to every read and
// write costs each command's round trip more than the rest of the join.)
Task<void> Session::life() {
  const auto self = shared_from_this();
  Slot<bool> writerEnded(executor());
  const auto write = [](Session& s, Slot<bool>& ended) -> Task<void> {
    co_await s.writer();
    ended.put(true);
  };
  tasks_.start(write(*this, writerEnded));
  co_await reader();
  (void)co_await writerEnded.take();
  finish();
  phase_ = Phase::over;
  writes_.clear();  // each was told the session has ended
  if (onClosed_) std::exchange(onClosed_, {})();
}

// ---- Reading

Task<void> Session::reader() {
  while (!ended()) {
    auto [ec, n] = co_await ws_.async_read(readBuffer_, kAsTuple);
    if (ec) break;
    auto data = readBuffer_.data();
    std::span<char> message(static_cast<char*>(data.data()), n);
    const bool encrypted = crypt_ != nullptr;
    if (encrypted) crypt_->transform(message, true);
    bool awaitCipher = false;
    if (!dispatch(std::string_view(message.data(), message.size()), encrypted, awaitCipher)) break;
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
      const auto response = it->second;
      response->putAndResume(std::move(packet->body.text));
    }
  } else if (purpose == kPurposeEvent) {
    handleEvent(*packet);
  }
  return true;
}

// Runs on the reader, so it never waits: the handler takes the line without waiting.
void Session::handleEvent(const Packet& packet) {
  auto line = chatLineOf(packet);
  if (line && handlers_.chat) handlers_.chat(std::move(*line));
}

// ---- Writing

std::shared_ptr<Session::Done> Session::queueWrite(std::string_view purpose, std::string_view id,
                                                   std::string_view bodyJson, bool reportSuccess) {
  auto done = std::make_shared<Done>(executor());
  if (phase_ != Phase::open) {
    done->put(Error::cancelled());
    return done;
  }
  std::string bytes = encodeEnvelope(purpose, id, bodyJson);
  // Encrypting in queue order keeps the stream in the order of writing.
  if (crypt_) crypt_->transform(bytes, false);
  writes_.push_back(Outgoing{std::move(bytes), done, reportSuccess});
  // An idle writer starts the write here, on this stack, so the bytes leave before the caller
  // suspends; a busy one finds the message when its write is done.
  writerWake_.putAndResume(true);
  return done;
}

Task<Status> Session::send(std::string_view purpose, std::string id, std::string bodyJson) {
  auto done = queueWrite(purpose, id, bodyJson, true);
  auto result = co_await done->take();
  if (!result) co_return result.error();
  co_return Status{};
}

// Writes the queue out, one message at a time, each within the write limit, until the session
// ends; on the way to a close, the close message goes after the write under way and ends it.
Task<void> Session::writer() {
  for (;;) {
    if (ended()) co_return;
    if (phase_ == Phase::closing) {
      for (auto& out : writes_) out.done->put(Error::cancelled());
      writes_.clear();
      (void)co_await ws_.async_close(beast::websocket::close_code::going_away, kAsTuple);
      finish();
      co_return;
    }
    if (writes_.empty()) {
      (void)co_await writerWake_.take();  // the session's end wakes it too
      continue;
    }
    // A peer that takes nothing for the whole limit is gone: closing the connection fails this
    // write and, through the reader, ends the session.
    bool timedOut = false;
    DeadlineSet::Watch limit;
    writeDeadlines_.watch(limit, Clock::now() + limits_.write, [this, &timedOut] {
      timedOut = true;
      closeSocket();
    });
    auto [ec, n] = co_await ws_.async_write(asio::buffer(writes_.front().bytes), kAsTuple);
    limit.cancel();
    Outgoing out = std::move(writes_.front());
    writes_.pop_front();
    if (ec && timedOut) out.done->put(Error(ErrorKind::timeLimit, kWriteTimedOut));
    else if (ec) out.done->put(Error(ErrorKind::transport, ec.message()));
    else if (out.reportSuccess) out.done->put(std::string());
  }
}

// ---- Commands

Task<Result<std::string>> Session::command(std::string line) {
  const auto self = shared_from_this();
  const std::string id = newID();
  if (line.starts_with("enableencryption ")) encryptionID_ = id;

  // One wait for the response, which a failed write, the time limit or the session's end fill
  // instead, so a command costs one hand-over, not one per thing it might wait for.
  auto response = queueWrite(kPurposeCommandRequest, id, commandBody(line), false);
  // Logged once the bytes are on their way: the log's write then overlaps the game's work
  // instead of delaying the command.
  log::line("Command: " + commandWords(line) + " (" + std::to_string(line.size()) + " bytes)");
  struct Waiting {
    const std::string& line;
    const std::shared_ptr<Done>& response;
  } waiting{line, response};
  DeadlineSet::Watch limit;
  if (!ended()) {
    pending_.emplace(id, response);
    // A game that leaves a command unanswered this long is stuck: the whole session ends.
    commandDeadlines_.watch(limit, Clock::now() + limits_.command, [this, &waiting] {
      waiting.response->put(Error(ErrorKind::timeLimit, "Minecraft command timed out: " + firstWord(waiting.line)));
      finish();
    });
  }
  auto body = co_await response->take();
  limit.cancel();
  pending_.erase(id);
  if (!body) co_return body.error();

  CommandStatus status;
  (void)json::decode(*body, status);  // an undecodable body counts as success
  if (status.statusCode < 0) co_return Error(ErrorKind::refused, "Minecraft: " + status.statusMessage);
  co_return std::move(*body);
}

Task<void> Session::tell(std::string text) {
  const std::string line = "tellraw @s " + json::encode(TellBody{{{std::move(text)}}});
  if (auto r = co_await command(line); !r) log::line("tellraw: " + r.error().text);
}

// ---- The end

void Session::closeSocket() {
  beast::error_code ec;
  beast::get_lowest_layer(ws_).socket().shutdown(asio::socket_base::shutdown_both, ec);
  beast::get_lowest_layer(ws_).close();
}

// Closing the connection ends the reader and the writer (and with them the connection's
// life); the rest is told here.
void Session::finish() {
  if (ended()) return;
  phase_ = Phase::ended;
  closeSocket();
  commandDeadlines_.clear();
  writeDeadlines_.clear();
  for (auto& [id, response] : pending_) response->put(Error::cancelled());
  for (auto& out : writes_) out.done->put(Error::cancelled());
  if (cipherSettled_) cipherSettled_->put(false);
  writerWake_.put(true);
  if (handlers_.ended) handlers_.ended();
  log::line("Minecraft disconnected");
  // The handlers may be running further up this very stack: let them go once it unwinds.
  asio::post(executor(), [gone = std::move(handlers_)] {});
  handlers_ = {};
}

}  // namespace tamiro
