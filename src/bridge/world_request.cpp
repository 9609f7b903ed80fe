#include "bridge/world_request.hpp"

#include <boost/json/object.hpp>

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

// Sends a long request as lower-case hex pieces, strictly one after another; the first failing
// command ends it, so the add-on never sees a request with a hole in it.
Status sendChunks(Session& session, const std::string& record, const std::string& id, const std::string& player) {
  const std::string hex = hexLower(record);
  std::int64_t index = 0;
  for (std::size_t offset = 0; offset < hex.size(); ++index) {
    const std::size_t end = std::min(offset + kChunkChars, hex.size());
    const boost::json::object chunk{{"data", hex.substr(offset, end - offset)},
                                    {"id", id},
                                    {"index", index},
                                    {"last", end == hex.size()},
                                    {"player", player}};
    if (auto r = session.command(std::string(kChunkCommand) + json::write(chunk)); !r) return r.error();
    offset = end;
  }
  return {};
}

}  // namespace

Result<std::string> rpcWorld(Session& session, std::string_view op, const boost::json::value& args,
                             std::string_view worldID) {
  const std::string id = newID();
  ReplySlot slot(session, id);

  const boost::json::object request{
      {"args", args}, {"id", id}, {"op", op}, {"player", slot.player()}, {"world_id", worldID}};
  const std::string record = json::write(request);
  if (record.size() > kMaxRequestBytes) return Error(kTooLarge);

  if (record.size() <= kMaxDirectRequestBytes) {
    if (auto r = session.command(std::string(kBridgeCommand) + record); !r) return r.error();
  } else if (auto st = sendChunks(session, record, id, slot.player()); !st) {
    return st.error();
  }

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
