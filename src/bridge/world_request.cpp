#include "bridge/world_request.hpp"

#include <boost/json/object.hpp>

#include <algorithm>

#include "link/session.hpp"
#include "util/encoding.hpp"
#include "util/ids.hpp"
#include "util/json.hpp"

namespace tamiro {
namespace {

constexpr std::string_view kBridgeCommand = "scriptevent tamiro:bridge ";
constexpr std::string_view kChunkCommand = "scriptevent tamiro:chunk ";
constexpr const char* kTooLarge = "Запрос к миру слишком большой";
constexpr const char* kNoReply = "Нет ответа аддона Tamiro. Включите Behavior Pack в этом мире";

// Of the reply only "error" matters here; the rest goes back to the caller untouched.
struct ReplyError {
  std::string error;
  template <class V> void fields(V& v) { v("error", error); }
};

struct ReplyHead {
  std::string id;
  template <class V> void fields(V& v) { v("id", id); }
};

}  // namespace

std::string bridgeRecord(std::string_view id, std::string_view op, const boost::json::value& args,
                         std::string_view player, std::string_view worldID) {
  return json::write(
      boost::json::object{{"args", args}, {"id", id}, {"op", op}, {"player", player}, {"world_id", worldID}});
}

Result<std::vector<std::string>> bridgeCommands(const std::string& record, std::string_view id,
                                                std::string_view player) {
  if (record.size() > kMaxRequestBytes) return Error(kTooLarge);
  if (record.size() <= kMaxDirectRequestBytes) return std::vector<std::string>{std::string(kBridgeCommand) + record};

  // Longer records go as lower-case hex pieces; every piece but the last is full, and no empty
  // piece closes a record whose hex fills the last one exactly.
  const std::string hex = hexLower(record);
  std::vector<std::string> lines;
  lines.reserve((hex.size() + kChunkChars - 1) / kChunkChars);
  std::int64_t index = 0;
  for (std::size_t offset = 0; offset < hex.size(); ++index) {
    const std::size_t end = std::min(offset + kChunkChars, hex.size());
    const boost::json::object chunk{{"data", hex.substr(offset, end - offset)},
                                    {"id", id},
                                    {"index", index},
                                    {"last", end == hex.size()},
                                    {"player", player}};
    lines.push_back(std::string(kChunkCommand) + json::write(chunk));
    offset = end;
  }
  return lines;
}

WorldBridge::WorldBridge(Session& session, std::chrono::milliseconds replyTimeout)
    : session_(session), replyTimeout_(replyTimeout), replyDeadlines_(session.executor()) {}

WorldBridge::~WorldBridge() = default;

Task<Result<std::string>> WorldBridge::rpcWorld(std::string op, boost::json::value args, std::string worldID) {
  if (session_.ended()) co_return Error::cancelled();
  const std::string id = newID();
  const std::string player = session_.playerName();
  ReplySlot slot(session_.executor());
  requests_.emplace(id, &slot);
  struct Unregister {
    WorldBridge& bridge;
    const std::string& id;
    ~Unregister() { bridge.requests_.erase(id); }
  } unregister{*this, id};

  const std::string record = bridgeRecord(id, op, args, player, worldID);
  auto lines = bridgeCommands(record, id, player);
  if (!lines) co_return lines.error();
  // One after another: the first failing command ends the request, so the add-on never sees a
  // request with a hole in it.
  for (auto& line : *lines)
    if (auto r = co_await session_.command(std::move(line)); !r) co_return r.error();

  // The add-on's time counts from the game's response to the last command.
  DeadlineSet::Watch limit;
  replyDeadlines_.watch(limit, std::chrono::steady_clock::now() + replyTimeout_,
                        [&slot] { slot.put(Error(ErrorKind::timeLimit, kNoReply)); });
  auto reply = co_await slot.take();
  if (!reply) co_return reply.error();
  ReplyError head;
  (void)json::decode(*reply, head);  // a reply that says nothing readable about errors succeeded
  if (!head.error.empty()) co_return Error(ErrorKind::refused, head.error);
  co_return std::move(*reply);
}

Task<Result<std::string>> WorldBridge::rpc(std::string op, boost::json::value args) {
  return rpcWorld(std::move(op), std::move(args), "");
}

void WorldBridge::deliver(std::string reply) {
  ReplyHead head;
  if (!json::decode(reply, head).ok()) return;
  const auto it = requests_.find(head.id);
  if (it == requests_.end()) return;
  // The request goes on at once, on this stack: the reader that hands replies over touches
  // nothing the request may change, and the request then needs no turn of the loop of its own.
  // Nothing of the map is used after this: the request's end takes it out.
  it->second->putAndResume(std::move(reply));
}

void WorldBridge::endAll() {
  for (auto& [id, slot] : requests_) slot->put(Error::cancelled());
}

}  // namespace tamiro
