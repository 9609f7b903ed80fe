// The stand-in game client: a real WebSocket client that joins the service at /ws the way the
// game does, answers commands (by default "getlocalplayername", "tellraw" and the encryption
// exchange; everything else waits for the test), sends events and raw messages, and can drop
// the connection. It runs on a network thread of its own; every public call is thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/game_crypto.hpp"
#include "util/result.hpp"

namespace tamiro::test {

using namespace std::chrono_literals;

struct Command {
  std::string id;
  std::string line;
};

class GameClient {
 public:
  struct Options {
    std::string playerName = "Steve";
    bool offerEncryption = false;      // offer the encrypted subprotocol
    std::string origin;                // sent as Origin when not empty
    bool answerPlayerName = true;
    std::optional<std::string> playerNameBody;  // replaces the usual answer's body
    bool acknowledgeTellraw = true;
    bool answerEncryption = true;
    GameKeyOptions keyOptions;
    bool encryptedAsBinary = false;    // send encrypted messages as binary frames, not text
    // Answers a command with a body (or leaves it waiting for the test when it returns none).
    // Consulted before the built-in answers; runs on the client's network thread.
    std::function<std::optional<std::string>(const Command&)> responder;
  };

  // Connects to 127.0.0.1:port/ws. A refused upgrade fails with "HTTP <status>: <body>".
  static Result<std::unique_ptr<GameClient>> connect(unsigned short port, Options options);
  static Result<std::unique_ptr<GameClient>> connect(unsigned short port) { return connect(port, Options{}); }
  ~GameClient();

  std::string subprotocol() const { return subprotocol_; }
  bool encrypted();

  // The next command that no automatic answer took, in order of arrival.
  std::optional<Command> nextCommand(std::chrono::milliseconds timeout = 5s);
  void respond(const std::string& id, const std::string& bodyJson,
               const std::string& purpose = "commandResponse");

  // Sends one message as it stands (encrypted once the link is); `binary` picks the frame kind.
  void sendRaw(std::string message, bool binary = false);
  // A PlayerMessage event with body members message, sender and type.
  void chat(const std::string& message, const std::string& sender, const std::string& type = "chat");
  void chat(const std::string& message) { chat(message, options_.playerName); }
  void sendEvent(const std::string& bodyJson, const std::string& headerEventName = "PlayerMessage");

  // Everything seen so far.
  std::vector<std::string> commandLines();
  std::vector<std::string> tells();          // the texts of "tellraw @s" lines
  std::vector<std::string> subscriptions();  // bodies of "subscribe" messages
  std::vector<std::string> rawMessages();    // every message as received (decrypted)

  // Waits until `pred` holds over the lines seen (re-checked on every message).
  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s);
  bool waitForTell(const std::string& text, std::chrono::milliseconds timeout = 5s);
  // True once the service has closed the connection (or it failed).
  bool waitClosed(std::chrono::milliseconds timeout = 5s);
  bool closed();

  void disconnect();  // drops the TCP connection without a close message

  // Stops taking messages off the connection, as a game that has hung would: what the service
  // writes from now on backs up in the socket buffers (a message already on its way in is held
  // back, unseen and unanswered). Returns once in force. `resumeReading` goes on from there.
  void pauseReading();
  void resumeReading();

 private:
  struct Impl;
  explicit GameClient(Options options);
  // Network thread only.
  void doRead();
  void handle(std::string message);
  std::optional<std::string> answer(const Command& c);
  void queueWrite(std::string message, bool binary);
  void doWrite();

  std::string subprotocol_;
  Options options_;
  std::unique_ptr<Impl> impl_;
};

// One HTTP request to the endpoint; returns status and body (empty status 0 when it failed).
struct HttpReply {
  int status = 0;
  std::string body;
  std::string contentType;
};
HttpReply httpGet(unsigned short port, const std::string& target, const std::string& method = "GET");

// Collects the program's log lines while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines();
  bool contains(const std::string& text);
  bool waitFor(const std::string& text, std::chrono::milliseconds timeout = 5s);
  std::size_t count(const std::string& text);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace tamiro::test
