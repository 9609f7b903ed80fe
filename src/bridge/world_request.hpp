// Requests to the world add-on: each leaves as one "scriptevent tamiro:bridge " command, or as
// "scriptevent tamiro:chunk " commands for longer ones, and its reply comes back through the
// chat stream, routed by request id into the request's reply slot. Runs on the session's
// worker; blocks on the game's responses and then up to 15 seconds for the reply; ends early
// when the session ends.
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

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

// The add-on's raw reply (the JSON text after the reply tag), or an error.
Result<std::string> rpcWorld(Session& session, std::string_view op, const boost::json::value& args,
                             std::string_view worldID);
// The same with an empty world id.
Result<std::string> rpc(Session& session, std::string_view op, const boost::json::value& args);

}  // namespace tamiro
