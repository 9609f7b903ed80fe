// One admitted game connection, on the event loop.
//
// Owns the WebSocket, the commands that wait for the game's response and the link's cipher.
// Two coroutines run it: the reader (read, decrypt, decode, dispatch; after the response to
// "enableencryption" it reads nothing more until the cipher is in place) and session start-up.
// Writes go out one at a time, in the order the messages were queued (the outgoing cipher
// advances in that same order, which is what the game's stream needs), each started by the
// end of the one before or, when none is under way, by the call that queues it.
//
// What the session hears it hands up through the handlers it is given: the local player's
// plain chat lines, the add-on's tagged replies, the end of start-up and its own end. It knows
// nothing of what is built on it.
//
// Everything here runs on the loop thread, except `cancel`, which any thread may call. The end
// of the session (a read error, an undecodable message, a command without a response within
// its limit, or `cancel`) is one step: every waiting command and send ends with "context
// canceled" (or with the error of its own write), the connection closes, the `ended` handler
// runs and "Minecraft disconnected" is logged.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "link/envelope.hpp"
#include "link/text_as_binary.hpp"
#include "util/coro.hpp"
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
  std::function<void(std::string line)> chat;    // a plain chat line of the local player
  std::function<void(std::string reply)> reply;  // what follows the add-on's reply tag
  std::function<void()> ready;                   // start-up is done: the chat is subscribed
  std::function<void()> ended;                   // the session has ended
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

  // Starts the reader and start-up. Call once.
  void start(SessionHandlers handlers);

  // Writes one message (encrypted once the link is); the write must finish within its limit.
  Task<Status> send(std::string_view purpose, std::string id, std::string bodyJson);
  // Runs one game command and returns its raw response body. A command without a response
  // within its limit ends the whole session.
  Task<Result<std::string>> command(std::string line);
  // Writes one line into the player's chat; failures are logged, never returned.
  Task<void> tell(std::string text);
  // Session start-up: player name, encryption, subscription; then the `ready` handler.
  Task<void> initialize();
  // The key exchange and the switch to encrypted messages.
  Task<Status> enableEncryption();

  // Ends the session. Any thread; the end itself happens on the loop.
  void cancel();
  // Closes the link with a WebSocket close message ("going away") after the write under way,
  // then ends the session and calls `then` (at once when it has already ended). A game that
  // does not answer the close within the handshake limit is cut off. Nothing is written after
  // the close message. Loop thread; call once.
  void goAway(std::function<void()> then);
  bool ended() const { return finished_; }

  boost::asio::any_io_executor executor() { return ws_.get_executor(); }
  const std::string& subprotocol() const { return subprotocol_; }
  const std::string& playerName() const { return name_; }
  // Start-up sets the name the game reports; a test of the chat-event handler sets its own.
  void setPlayerName(std::string name) { name_ = std::move(name); }
  // Commands waiting for their response (tests and the benchmark look at this).
  std::size_t waitingCommands() const { return pending_.size(); }

  // Hands one event to the chat-event handler (the reader calls it; tests may too).
  void handleEvent(const Packet& packet);

 private:
  using Done = Slot<Result<std::string>>;
  struct Outgoing {
    std::string bytes;
    std::shared_ptr<Done> done;
    bool reportSuccess;  // a command hears of its write only when it fails
  };
  struct Waiting {
    std::chrono::steady_clock::time_point deadline;
    std::string word;  // the command's first word, for the time-out text
    std::shared_ptr<Done> response;
  };

  std::shared_ptr<Done> queueWrite(std::string_view purpose, std::string_view id, std::string_view bodyJson,
                                   bool reportSuccess);
  Task<void> reader();
  void writeNext();
  // False when the message was undecodable and the session has ended.
  bool dispatch(std::string_view message, bool encrypted, bool& awaitCipher);
  void armWriteTimer();
  void armCommandTimer();
  void onCommandTimer();
  void closeSocket();
  void finish();

  Stream ws_;
  const std::string subprotocol_;
  const LinkLimits limits_;
  SessionHandlers handlers_;
  boost::beast::flat_buffer readBuffer_;
  std::string name_;
  bool finished_ = false;

  std::unique_ptr<CryptState> crypt_;
  std::string encryptionID_;
  // Filled when the key exchange has settled, either way; the reader waits on it.
  std::shared_ptr<Slot<bool>> cipherSettled_;

  std::unordered_map<std::string, Waiting> pending_;
  // One timer watches every waiting command: commands wait in the order they were sent, all
  // for the same time, so it only ever needs the earliest deadline, and re-arming it per
  // command would cost the reactor a system call each time.
  boost::asio::steady_timer commandTimer_;
  bool commandTimerArmed_ = false;

  std::deque<Outgoing> writes_;  // the front one is being written while `writing_`
  bool closing_ = false;              // the close message is next; nothing follows it
  std::function<void()> onClosed_;    // what goAway runs once the session has ended
  // One timer watches the write in flight, for the same reason: when it fires it looks at the
  // write under way then and waits on for that write's own deadline.
  boost::asio::steady_timer writeTimer_;
  bool writeTimerArmed_ = false;
  bool writing_ = false;
  bool writeTimedOut_ = false;
  std::chrono::steady_clock::time_point writeDeadline_;
  std::uint64_t writeSerial_ = 0;  // counts the writes started
};

}  // namespace tamiro
