// One admitted game connection, on the event loop.
//
// Owns the WebSocket, the commands that wait for the game's response and the link's cipher.
// The connection's life is two coroutines joined: the reader (read, decrypt, decode, dispatch;
// after the response to "enableencryption" it reads nothing more until the cipher is in place)
// and the writer, which drains the one ordered queue of outgoing messages (the outgoing cipher
// advances in queue order, which is what the game's stream needs); whichever ends first ends
// the session, and the other with it. A third runs start-up (link/handshake.cpp); the session's
// task group owns all three. A queued message wakes an idle writer on the caller's stack, so a
// command's bytes leave before its coroutine suspends; a response resumes its command straight
// from the reader. One timer per kind watches the time limits of every write and every command.
//
// What the session hears it hands up through the handlers it is given: every chat line of the
// game, the end of start-up and its own end. It knows nothing of what is built on it.
//
// Everything here runs on the loop thread, except `cancel`, which any thread may call. The end
// of the session (a read error, an undecodable message, a command without a response within
// its limit, or `cancel`) is one step: the connection closes, which ends the reader and the
// writer, every waiting command and send ends with "context canceled" (or with the error of its
// own write), the `ended` handler runs and "Minecraft disconnected" is logged.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "link/chat_events.hpp"
#include "link/envelope.hpp"
#include "link/text_as_binary.hpp"
#include "util/coro.hpp"
#include "util/task_group.hpp"
#include "util/time_limit.hpp"
#include "util/result.hpp"

namespace tamiro {

class CryptState;

inline constexpr std::size_t kMaxMessageBytes = 1 << 20;
inline constexpr std::chrono::seconds kWriteTimeout{5};
inline constexpr std::chrono::seconds kCommandTimeout{12};
inline constexpr std::string_view kEncryptedSubprotocol = "com.microsoft.minecraft.wsencrypt";

// The link's time limits. The program uses the constants above; tests may shorten them.
struct LinkLimits {
  std::chrono::milliseconds write = kWriteTimeout;
  std::chrono::milliseconds command = kCommandTimeout;
};

struct SessionHandlers {
  std::function<void(ChatLine line)> chat;  // every chat line the game reports
  std::function<void()> ready;              // start-up is done: the chat is subscribed
  std::function<void()> ended;              // the session has ended
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Socket = boost::beast::tcp_stream;
  using Stream = boost::beast::websocket::stream<TextAsBinary<Socket>>;

  // Made once the upgrade is done; `subprotocol` is what was agreed.
  Session(Stream&& ws, std::string subprotocol, LinkLimits limits = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts the connection's life and start-up. Call once.
  void start(SessionHandlers handlers);

  // Writes one message (encrypted once the link is); the write must finish within its limit.
  Task<Status> send(std::string_view purpose, std::string id, std::string bodyJson);
  // Runs one game command and returns its raw response body. A command without a response
  // within its limit ends the whole session.
  Task<Result<std::string>> command(std::string line);
  // Writes one line into the player's chat; failures are logged, never returned.
  Task<void> tell(std::string text);

  // Ends the session. Any thread; the end itself happens on the loop.
  void cancel();
  // Closes the link with a WebSocket close message ("going away") after the write under way,
  // then ends the session and calls `then` once the connection's life is over (at once when
  // it already is). A game that does not answer the close within the handshake limit is cut
  // off. Nothing is written after the close message. Loop thread; call once.
  void goAway(std::function<void()> then);
  bool ended() const { return phase_ >= Phase::ended; }

  boost::asio::any_io_executor executor() { return ws_.get_executor(); }
  const std::string& subprotocol() const { return subprotocol_; }
  const std::string& playerName() const { return name_; }

 private:
  friend struct SessionProbe;  // what tests and benchmarks look at or feed in

  enum class Phase {
    open,     // messages are written
    closing,  // the close message is next; nothing follows it
    ended,    // the connection is closed; the reader or the writer may still unwind
    over,     // the reader and the writer have returned
  };
  using Done = Slot<Result<std::string>>;
  struct Outgoing {
    std::string bytes;
    std::shared_ptr<Done> done;
    bool reportSuccess;  // a command hears of its write only when it fails
  };

  std::shared_ptr<Done> queueWrite(std::string_view purpose, std::string_view id, std::string_view bodyJson,
                                   bool reportSuccess);
  Task<void> life();
  Task<void> reader();
  Task<void> writer();
  // Session start-up: player name, encryption, subscription; then the `ready` handler.
  Task<void> startUp();
  // The key exchange and the switch to encrypted messages.
  Task<Status> enableEncryption();
  // False when the message was undecodable and the session has ended.
  bool dispatch(std::string_view message, bool encrypted, bool& awaitCipher);
  void handleEvent(const Packet& packet);
  void closeSocket();
  void finish();

  Stream ws_;
  const std::string subprotocol_;
  const LinkLimits limits_;
  SessionHandlers handlers_;
  boost::beast::flat_buffer readBuffer_;
  std::string name_;
  Phase phase_ = Phase::open;
  std::function<void()> onClosed_;  // what goAway runs once the connection's life is over

  std::unique_ptr<CryptState> crypt_;
  std::string encryptionID_;
  // Filled when the key exchange has settled, either way; the reader waits on it.
  std::shared_ptr<Slot<bool>> cipherSettled_;

  // Commands waiting for their response, by request id.
  std::unordered_map<std::string, std::shared_ptr<Done>> pending_;
  DeadlineSet commandDeadlines_;

  std::deque<Outgoing> writes_;  // the front one is being written while the writer writes
  Slot<bool> writerWake_;        // filled when a message is queued or the session ends
  DeadlineSet writeDeadlines_;

  // The connection's life, its writer and start-up. Each holds the session, so the group goes
  // only once all of them have ended.
  TaskGroup tasks_;
};

}  // namespace tamiro
