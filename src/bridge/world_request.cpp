#include "bridge/world_request.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <memory>
#include <mutex>

#include "link/mailbox.hpp"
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

// The request's entry in `Session::replies`: there exactly while the request runs, whichever
// way it ends, so a late reply finds no slot and is dropped by the chat-event handler.
class ReplySlot {
 public:
  ReplySlot(Session& session, std::string id) : session_(session), id_(std::move(id)) {
    std::lock_guard lock(session_.mu);
    session_.replies[id_] = box_;
    player_ = session_.name;
  }
  ~ReplySlot() {
    std::lock_guard lock(session_.mu);
    session_.replies.erase(id_);
  }
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;

  const std::string& player() const { return player_; }
  Mailbox& box() { return *box_; }

 private:
  Session& session_;
  const std::string id_;
  std::shared_ptr<Mailbox> box_ = std::make_shared<Mailbox>();
  std::string player_;  // the session's player name when the request began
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

Result<std::string> rpcWorld(Session& session, std::string_view op, const boost::json::value& args,
                             std::string_view worldID) {
  const std::string id = newID();
  ReplySlot slot(session, id);

  const std::string record = bridgeRecord(id, op, args, slot.player(), worldID);
  auto lines = bridgeCommands(record, id, slot.player());
  if (!lines) return lines.error();
  // One after another: the first failing command ends the request, so the add-on never sees a
  // request with a hole in it.
  for (const auto& line : *lines)
    if (auto r = session.command(line); !r) return r.error();

  // The add-on's time counts from the game's response to the last command.
  std::string reply;
  switch (slot.box().take(session.stopToken(), std::chrono::steady_clock::now() + kReplyTimeout, reply)) {
    case Mailbox::Outcome::stopped:
      return Error(kCanceled);
    case Mailbox::Outcome::timeout:
      return Error(kNoReply);
    case Mailbox::Outcome::value:
      break;
  }
  ReplyError head;
  (void)json::decode(reply, head);  // a reply that says nothing readable about errors succeeded
  if (!head.error.empty()) return Error(head.error);
  return reply;
}

Result<std::string> rpc(Session& session, std::string_view op, const boost::json::value& args) {
  return rpcWorld(session, op, args, "");
}

}  // namespace tamiro
