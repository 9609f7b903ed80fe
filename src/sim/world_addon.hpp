// The world add-on's side of the bridge, living inside GameClient the way the real behaviour
// pack lives inside the game; the test stand-ins use it as it is, tamiro-sim puts a World
// (sim/world.hpp) behind `onRequest`. It takes every "scriptevent tamiro:bridge " and
// "scriptevent tamiro:chunk " command the service sends, acknowledges it, puts chunked requests
// back together (by request id, in index order, from lower-case hex), records each request, and
// answers it with a "[tamiro-rpc]" chat message that the game reports as a PlayerMessage event.
//
//   WorldAddon addon;                  // world id "world-1"
//   GameClient::Options o;             // set o.responder first if there is one: it is chained
//   addon.attach(o);
//   auto game = GameClient::connect(port, o);
//   addon.bind(**game);                // replies need the game; they wait until it is bound
//   ...
//   addon.unbind();                    // before the game client goes (Connected does this)
//
// What it answers (the default): for "context"
//   {"id":…,"result":{"karma":3,"memory":{},"position":{"x":10,"y":64,"z":-5},"world_id":<world id>}}
// and for any other op {"id":…,"ok":true,"op":…}, once, at once, as a plain "chat" line from the
// sender "Tamiro". `onRequest` changes that per request: the handler gets the request and the
// default `Reply` and edits it (body, plain chat or rich-text "tell", delay, never, twice,
// before the last command's acknowledgement). `onCommand` decides each command's response
// (default success); a command answered with a negative statusCode is not seen by the add-on,
// as the game does not run a failing command.
//
// A reply sent `beforeAck` leaves the request's last command unanswered by the responder and
// answers it right after the reply instead, so that command also shows up in
// GameClient::nextCommand(); users of both should take it from there and ignore it.
//
// Threads: the responder runs on the game's network thread; delayed replies go out from a
// thread of the add-on's own, which `unbind` (or the destructor) stops. Every public call is
// thread-safe. The add-on must be unbound before the game client it is bound to is destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/game_client.hpp"

namespace tamiro::sim {

// What begins each of the add-on's replies in chat.
inline constexpr std::string_view kReplyTag = "[tamiro-rpc]";

// One "scriptevent tamiro:chunk " piece as the add-on read it.
struct BridgeChunk {
  std::string data, id, player;
  std::int64_t index = 0;
  bool last = false;
};

// One request, put together.
struct BridgeRequest {
  std::string id, op, player, worldId;
  std::string args;                 // the "args" member as compact JSON text ("null" when null)
  std::string record;               // the whole request record, as sent or as un-hexed
  std::vector<BridgeChunk> chunks;  // in arrival order; empty when it came as one bridge command
  std::vector<std::string> lines;   // every command line that carried it, in order
};

// One bridge command as the game received it; what `onCommand` decides the response to.
struct BridgeCommand {
  std::string line;       // the whole command line
  bool chunk = false;     // "tamiro:chunk" rather than "tamiro:bridge"
  std::string requestId;  // the bridge request's id, when the command's JSON could be read
  std::int64_t index = 0;  // chunk number; 0 for a one-command request
  bool last = true;        // the request's final command
};

// How the add-on answers one request.
struct Reply {
  enum class Via {
    chat,      // a plain chat line: message "[tamiro-rpc]" + body, type "chat"
    tell,      // type "tell", message {"rawtext":[{"text":"[tamiro-rpc]" + body}]}
    tellWith,  // type "tell", the tagged text inside an element's with.rawtext
  };
  std::string body;  // the JSON text after the tag; prefilled with the default reply
  Via via = Via::chat;
  std::string sender = "Tamiro";
  bool send = true;                    // false: never answer
  int times = 1;                       // copies sent one after another
  std::chrono::milliseconds delay{0};  // counted from the last command's acknowledgement
  bool beforeAck = false;              // the reply reaches the service before that acknowledgement
};

class WorldAddon {
 public:
  // The response body the game gives a bridge command that worked.
  static constexpr const char* kAck = R"({"statusCode":0,"statusMessage":"ok"})";

  using Handler = std::function<void(const BridgeRequest&, Reply&)>;
  // The response body to a command, or none to leave it unanswered (GameClient::nextCommand).
  using Acknowledger = std::function<std::optional<std::string>(const BridgeCommand&)>;

  explicit WorldAddon(std::string worldId = "world-1");
  ~WorldAddon();
  WorldAddon(const WorldAddon&) = delete;
  WorldAddon& operator=(const WorldAddon&) = delete;

  // Installs the add-on as `options.responder`, chaining the responder already there for every
  // command that is not a bridge command.
  void attach(GameClient::Options& options);
  // The game that carries the replies. Replies made before this wait for it.
  void bind(GameClient& game);
  // Stops sending: replies not yet sent are dropped. Call before the game client goes.
  void unbind();

  void onRequest(Handler handler);
  void onCommand(Acknowledger acknowledger);
  // The world id that later default "context" replies name.
  void setWorldId(std::string worldId);
  std::string worldId();

  // Everything seen so far, in order.
  std::vector<BridgeRequest> requests();
  std::vector<BridgeCommand> commands();
  // Bridge commands the add-on could not read (bad JSON, bad hex, chunks out of order...).
  std::vector<std::string> problems();
  // Reply messages handed to the game so far.
  std::size_t repliesSent();

  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout = 5s);
  bool waitForReplies(std::size_t n, std::chrono::milliseconds timeout = 5s);

  // Reply bodies, written as generic maps (members sorted).
  static std::string contextReply(const std::string& id, const std::string& worldId);
  static std::string okReply(const std::string& id, const std::string& op);
  static std::string errorReply(const std::string& id, const std::string& error);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tamiro::sim
