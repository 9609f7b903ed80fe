// Requests to the world add-on: each leaves as one "scriptevent tamiro:bridge " command, or as
// "scriptevent tamiro:chunk " commands for longer ones, and its reply comes back through the
// chat stream (bridge/addon_reply.hpp), routed by request id into the request's reply slot.
//
// A WorldBridge belongs to one session and lives on the loop. A request waits for the game's
// responses and then up to 15 seconds for the reply; it ends early when the session ends.
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "util/coro.hpp"
#include "util/time_limit.hpp"
#include "util/result.hpp"

namespace tamiro {

class Session;

inline constexpr std::size_t kMaxDirectRequestBytes = 300;
inline constexpr std::size_t kMaxRequestBytes = 20000;
inline constexpr std::size_t kChunkChars = 200;
inline constexpr std::chrono::seconds kReplyTimeout{15};

// The request record the add-on reads: {"args":…,"id":…,"op":…,"player":…,"world_id":…}.
std::string bridgeRecord(std::string_view id, std::string_view op, const boost::json::value& args,
                         std::string_view player, std::string_view worldID);
// The command lines that carry `record` to the add-on, to be sent in order: one
// "scriptevent tamiro:bridge " line for a short record, otherwise "scriptevent tamiro:chunk "
// lines of at most kChunkChars hexadecimal digits each. A record over kMaxRequestBytes fails
// with the program's "too large" text. Pure; any thread.
Result<std::vector<std::string>> bridgeCommands(const std::string& record, std::string_view id,
                                                std::string_view player);

class WorldBridge {
 public:
  explicit WorldBridge(Session& session, std::chrono::milliseconds replyTimeout = kReplyTimeout);
  ~WorldBridge();
  WorldBridge(const WorldBridge&) = delete;
  WorldBridge& operator=(const WorldBridge&) = delete;

  // The add-on's raw reply (the JSON text after the reply tag), or an error.
  Task<Result<std::string>> rpcWorld(std::string op, boost::json::value args, std::string worldID);
  // The same with an empty world id.
  Task<Result<std::string>> rpc(std::string op, boost::json::value args);

  // Hands a reply (the text after the tag) to the request it names; a reply that names no
  // waiting request is dropped. Never waits, but the request runs on the caller's stack up to
  // its next wait: the caller must touch nothing afterwards that the request may change.
  void deliver(std::string reply);
  // The session has ended: every waiting request ends with "context canceled".
  void endAll();
  // Requests waiting for their reply.
  std::size_t waiting() const { return requests_.size(); }

 private:
  using ReplySlot = Slot<Result<std::string>>;

  Session& session_;
  const std::chrono::milliseconds replyTimeout_;
  // A request is here exactly while it runs, whichever way it ends, so a late reply finds
  // nothing to fill.
  std::unordered_map<std::string, ReplySlot*> requests_;
  DeadlineSet replyDeadlines_;
};

}  // namespace tamiro
