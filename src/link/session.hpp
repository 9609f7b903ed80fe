// One admitted game connection.
//
// Owns the WebSocket, the session's cancellation (`ctx`, a stop source) and the maps of waiting
// commands and bridge requests. All network work happens on the session's strand on the
// network thread: the reader loop (read, decrypt, decode, dispatch) and the writer (one write
// in flight, the rest queued in order; the outgoing cipher advances in that same order, which
// is what the game's stream needs). Nothing on the strand ever waits for another task; the one
// pause in reading, the encryption gate, is a continuation, not a wait.
//
// Blocking operations (`send`, `command`, `tell`, `enableEncryption`, `initialize`, bridge
// requests, the worker) run on task threads, never on the network thread. Each wait on the
// game ends when the session ends.
//
// Lock order: `App::mu` is never taken while `mu` is held; `mu` is never held while writing,
// waiting or calling into another component.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "dialogue/question_queue.hpp"
#include "link/envelope.hpp"
#include "link/gate.hpp"
#include "link/mailbox.hpp"
#include "link/text_as_binary.hpp"
#include "util/result.hpp"

namespace tamiro {

struct App;
class CryptState;

inline constexpr std::size_t kMaxMessageBytes = 1 << 20;
inline constexpr std::chrono::seconds kWriteTimeout{5};
inline constexpr std::chrono::seconds kCommandTimeout{12};
inline constexpr std::string_view kEncryptedSubprotocol = "com.microsoft.minecraft.wsencrypt";

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Socket = boost::beast::tcp_stream;
  using Stream = boost::beast::websocket::stream<TextAsBinary<Socket>>;

  // Made by the admission handler once the upgrade is done; `subprotocol` is what was agreed.
  Session(App& app, Stream&& ws, std::string subprotocol);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts the start-up task and the reader loop. Call once, on the session's strand.
  void run();

  // ---- Blocking; any thread but the network thread.

  // Writes one message (encrypted once the link is). The write must finish within 5 seconds.
  Status send(std::string_view purpose, std::string_view id, std::string_view bodyJson);
  // Runs one game command and returns its raw response body. Ends with the session; after 12
  // seconds without a response it ends the whole session.
  Result<std::string> command(std::string_view line);
  // Writes one line into the player's chat; failures are logged, never returned.
  void tell(std::string_view text);
  // Session start-up: player name, encryption, subscription, greeting, worker.
  void initialize();
  // The key exchange and the switch to encrypted messages.
  Status enableEncryption();
  // Queues a question without waiting; a full queue drops it and tells the player to wait.
  void enqueue(std::string question);

  // ---- Never block; any thread.

  void cancel();           // ends `ctx`; only the first call has an effect
  void closeConnection();  // closes the network connection, no close message
  // Closes the link with a WebSocket close message ("going away") after the write under way,
  // and calls `then` on the network thread once the session has ended (at once when it already
  // has). A game that does not answer the close within the handshake limit is cut off.
  // Nothing is written after the close message. Call once.
  void goAway(std::function<void()> then);
  std::stop_token stopToken() const { return ctx_.get_token(); }
  const std::string& subprotocol() const { return subprotocol_; }
  std::string playerName();

  // Hands a packet to the chat-event handler (the reader task calls it; tests may too).
  void handleEvent(const Packet& packet);

  App& app;
  QuestionQueue queue;

  std::mutex mu;  // guards the fields below
  std::shared_ptr<CryptState> crypt;
  std::string encryptionID;
  std::shared_ptr<Gate> encryptionReady;
  std::unordered_map<std::string, std::shared_ptr<Mailbox>> pending;
  std::unordered_map<std::string, std::shared_ptr<Mailbox>> replies;
  std::string name;

 private:
  // The outcome of one write, handed from the strand to the thread that waits in `send`.
  // `failed` is requested when the write fails, for a waiter that waits on something else
  // (`command` waits for the response and learns of a failed write through it).
  struct WriteDone {
    std::mutex mu;  // guards result
    std::condition_variable_any cv;
    std::optional<Status> result;
    std::stop_source failed;
    void set(Status s);
    Status wait(std::stop_token stop);
    std::optional<Status> peek();
  };
  struct Outgoing {
    std::string bytes;
    std::shared_ptr<WriteDone> done;
  };

  // Queues one message for writing and returns at once; `send` waits for the outcome.
  std::shared_ptr<WriteDone> post(std::string_view purpose, std::string_view id, std::string_view bodyJson);

  // Strand only.
  void doRead();
  void onRead(boost::beast::error_code ec, std::size_t n);
  bool dispatch(std::string_view message, bool encrypted);
  void resumeAfterGate();
  void queueWrite(Outgoing out);
  void doWrite();
  void onWrite(boost::beast::error_code ec);
  void armWriteTimer();
  void closeSocket();
  void finish();

  template <class F>
  void onStrand(F&& f);

  Stream ws_;
  boost::beast::flat_buffer readBuffer_;
  // One timer watches the write in flight. It is not re-armed per write (that costs the
  // reactor a system call each time): when it fires it looks at the write under way then and
  // waits on for that write's own deadline.
  boost::asio::steady_timer writeTimer_;
  bool writeTimerArmed_ = false;
  std::chrono::steady_clock::time_point writeDeadline_;
  std::uint64_t writeSerial_ = 0;  // counts the writes started
  std::deque<Outgoing> writes_;
  bool writing_ = false;
  bool writeTimedOut_ = false;
  bool waitingGate_ = false;
  bool finished_ = false;
  bool closing_ = false;  // the close message is on its way
  const std::string subprotocol_;

  // Wait notices owed to the player for questions that found the queue full. One task tells
  // them one after another while this is above zero, so a flood of questions costs one
  // thread, not one per question.
  std::atomic<std::size_t> waitNotices_{0};

  std::stop_source ctx_;
  std::optional<std::stop_callback<std::function<void()>>> onCancel_;
};

}  // namespace tamiro
