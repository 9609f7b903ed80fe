// The game's side of the link: a real WebSocket client that joins the service at /ws the way the
// game does, answers commands (by default "getlocalplayername", "tellraw" and the encryption
// exchange; everything else waits for its user), sends events and raw messages, and can drop
// the connection. The test stand-ins and tamiro-sim both drive it. It runs on a network thread
// of its own; every public call is thread-safe.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sim/game_crypto.hpp"
#include "util/result.hpp"

namespace tamiro::sim {

using namespace std::chrono_literals;

struct Command {
  std::string id;
  std::string line;
};

class GameClient {
 public:
  // The WebSocket subprotocol by which the game offers an encrypted link.
  static constexpr std::string_view kEncryptedSubprotocol = "com.microsoft.minecraft.wsencrypt";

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
    // Answers a command with a body (or leaves it for nextCommand when it returns none).
    // Consulted before the built-in answers; runs on the client's network thread.
    std::function<std::optional<std::string>(const Command&)> responder;
    // Sees the text of every "tellraw @s" line as it arrives, on the client's network thread.
    std::function<void(const std::string&)> onTell;
    // Called once on the network thread when the connection ends while the client lives.
    std::function<void()> onClosed;
  };

  // Connects to host:port/ws; `host` is a numeric address. A refused upgrade fails with
  // "HTTP <status>: <body>".
  static Result<std::unique_ptr<GameClient>> connect(const std::string& host, unsigned short port,
                                                     Options options);
  static Result<std::unique_ptr<GameClient>> connect(unsigned short port, Options options) {
    return connect("127.0.0.1", port, std::move(options));
  }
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
  // The code of the service's WebSocket close message, once one has ended the link; none while
  // the link is open or when it ended without one.
  std::optional<int> closeCode();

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

}  // namespace tamiro::sim
