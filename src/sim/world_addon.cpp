/*
 * Turns bridge commands reaching the game's responder into recorded requests and sends a chat
 * reply for each. A command goes through State::onCommand, which reads it, asks the acknowledger
 * for a response, joins chunks into a request, lets the handler edit a default reply and passes
 * that to deliver. Replies that are due at once go out on the calling thread, while delayed ones,
 * and those made before bind, wait in `scheduled` for the thread in State::run. Both paths share
 * one State under one mutex, which is released before the acknowledger, the handler or the game's
 * chat is called.
 */
#include "sim/world_addon.hpp"

#include <boost/json.hpp>

#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "util/json.hpp"

namespace tamiro::sim {
namespace {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

// The trailing space is part of both prefixes: it keeps a longer event name from matching, and the
// JSON text starts right after it.
constexpr std::string_view kBridgePrefix = "scriptevent tamiro:bridge ";
constexpr std::string_view kChunkPrefix = "scriptevent tamiro:chunk ";

bool isBridgeLine(std::string_view line) {
  return line.starts_with(kBridgePrefix) || line.starts_with(kChunkPrefix);
}

// Strict lower-case hexadecimal, as the add-on expects it.
std::optional<std::string> unhex(std::string_view hex) {
  // Two digits make one byte, so an odd length cannot be whole. For example "7b7d" gives 7*16+11 =
  // 123 and 7*16+13 = 125, which is "{}". Empty input gives an empty string, not a failure.
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// A response the game gives for a command it did not run.
bool failedStatus(const std::string& body) {
  // Only a negative integer counts as failure: {"statusCode":-1} does, while a body that is not a
  // JSON object, or has no integer statusCode, is treated as a command that ran.
  auto v = json::parse(body);
  if (!v || !v->is_object()) return false;
  const auto* code = v->get_object().if_contains("statusCode");
  return code != nullptr && code->is_int64() && code->get_int64() < 0;
}

// The chat event that carries one reply.
struct Outgoing {
  std::string message, sender, type;
};

Outgoing render(const Reply& r) {
  const std::string tagged = std::string(kReplyTag) + r.body;
  switch (r.via) {
    case Reply::Via::tell:
      return {json::write(bj::object{{"rawtext", bj::array{bj::object{{"text", tagged}}}}}), r.sender, "tell"};
    case Reply::Via::tellWith:
      return {json::write(bj::object{
                  {"rawtext", bj::array{bj::object{{"text", "Тамиро: "},
                                                   {"with", bj::object{{"rawtext", bj::array{bj::object{{"text", tagged}}}}}}}}}}),
              r.sender, "tell"};
    case Reply::Via::chat:
      break;
  }
  return {tagged, r.sender, "chat"};
}

}  // namespace

// Held by shared_ptr from both the WorldAddon and the responder lambda made in attach, so a
// responder the game still holds keeps a valid State after the add-on is gone.
struct WorldAddon::State {
  // Chunks of one request still coming in.
  struct Partial {
    std::vector<BridgeChunk> chunks;
    std::vector<std::string> lines;
  };

  std::mutex mu;  // guards everything below
  std::condition_variable_any cv;
  GameClient* game = nullptr;
  // Set by unbind and not cleared again: later binds and replies are ignored, though commands are
  // still read, recorded and acknowledged.
  bool stopped = false;
  std::string worldId;
  Handler handler;
  Acknowledger acknowledger;
  // Keyed by request id, so chunks of different requests may interleave. An entry lasts until a
  // chunk marked last arrives.
  std::map<std::string, Partial> partial;
  std::vector<BridgeRequest> requests;
  std::vector<BridgeCommand> commands;
  std::vector<std::string> problems;
  std::size_t sent = 0;
  // Ordered by due time. Entries with the same time keep their insertion order, so copies of one
  // reply stay together.
  std::multimap<Clock::time_point, Outgoing> scheduled;
  std::jthread sender;

  // Network thread of the game: one bridge command in, its response out.
  std::optional<std::string> onCommand(const Command& c);
  // Sends the delayed replies, and those made before the game was bound.
  void run(std::stop_token stop);

 private:
  // Reads the command; with the lock held.
  BridgeCommand read(const std::string& line, std::optional<bj::object>& parsed);
  // Adds a command the game ran; returns the request once it is whole. With the lock held.
  std::optional<BridgeRequest> take(const BridgeCommand& c, const bj::object& parsed);
  std::optional<BridgeRequest> requestFrom(std::string record, std::vector<BridgeChunk> chunks,
                                           std::vector<std::string> lines);
  void deliver(const Reply& reply, const Command& c, std::optional<std::string>& response);
};

BridgeCommand WorldAddon::State::read(const std::string& line, std::optional<bj::object>& parsed) {
  BridgeCommand bc;
  bc.line = line;
  bc.chunk = line.starts_with(kChunkPrefix);
  const std::string_view text =
      std::string_view(line).substr(bc.chunk ? kChunkPrefix.size() : kBridgePrefix.size());
  auto v = json::parse(text);
  // `parsed` stays empty here, which is how onCommand knows to answer the command without taking
  // it as part of a request.
  if (!v || !v->is_object()) {
    problems.push_back("not a JSON object: " + line);
    return bc;
  }
  parsed = v->get_object();
  bc.requestId = json::stringMember(*parsed, "id").value_or("");
  if (bc.chunk) {
    const auto* index = parsed->if_contains("index");
    const auto* last = parsed->if_contains("last");
    // A missing or mistyped member is noted, but the defaults stand: index 0 and last true, so a
    // chunk without a usable `last` closes its request.
    if (index != nullptr && index->is_int64()) bc.index = index->get_int64();
    else problems.push_back("chunk without an integer index: " + line);
    if (last != nullptr && last->is_bool()) bc.last = last->get_bool();
    else problems.push_back("chunk without a boolean last: " + line);
  }
  return bc;
}

std::optional<BridgeRequest> WorldAddon::State::requestFrom(std::string record, std::vector<BridgeChunk> chunks,
                                                            std::vector<std::string> lines) {
  auto v = json::parse(record);
  if (!v || !v->is_object()) {
    problems.push_back("request is not a JSON object: " + record);
    return std::nullopt;
  }
  const auto& o = v->get_object();
  BridgeRequest r;
  auto id = json::stringMember(o, "id"), op = json::stringMember(o, "op"), player = json::stringMember(o, "player"),
       world = json::stringMember(o, "world_id");
  const auto* args = o.if_contains("args");
  // Five required members plus a size of exactly five also rules out extra ones. An "args" of JSON
  // null is present and passes, ending up as the text "null"; only an absent one is refused.
  if (!id || !op || !player || !world || args == nullptr || o.size() != 5) {
    problems.push_back("request without its five members: " + record);
    return std::nullopt;
  }
  r.id = *id;
  r.op = *op;
  r.player = *player;
  r.worldId = *world;
  r.args = json::write(*args);
  r.record = std::move(record);
  r.chunks = std::move(chunks);
  r.lines = std::move(lines);
  return r;
}

std::optional<BridgeRequest> WorldAddon::State::take(const BridgeCommand& c, const bj::object& parsed) {
  if (!c.chunk) return requestFrom(c.line.substr(kBridgePrefix.size()), {}, {c.line});

  BridgeChunk chunk;
  chunk.id = c.requestId;
  chunk.index = c.index;
  chunk.last = c.last;
  chunk.data = json::stringMember(parsed, "data").value_or("");
  chunk.player = json::stringMember(parsed, "player").value_or("");
  Partial& p = partial[chunk.id];
  // The game runs the commands in the order they come, and the service sends them one by one.
  if (chunk.index != static_cast<std::int64_t>(p.chunks.size()))
    problems.push_back("chunk " + std::to_string(chunk.index) + " of " + chunk.id + " out of order");
  p.chunks.push_back(chunk);
  p.lines.push_back(c.line);
  if (!chunk.last) return std::nullopt;

  // `p` refers into the map, so its contents are moved out before the erase ends its life. Erasing
  // before decoding also lets the same id start afresh if the data turns out to be bad.
  Partial whole = std::move(p);
  partial.erase(chunk.id);
  std::string hex;
  for (const auto& piece : whole.chunks) hex += piece.data;
  auto record = unhex(hex);
  if (!record) {
    problems.push_back("chunk data of " + chunk.id + " is not lower-case hex");
    return std::nullopt;
  }
  return requestFrom(std::move(*record), std::move(whole.chunks), std::move(whole.lines));
}

// Called without the lock, which it takes itself. `response` is the caller's pending answer to the
// command, and is emptied here if it has already been sent.
void WorldAddon::State::deliver(const Reply& reply, const Command& c, std::optional<std::string>& response) {
  if (!reply.send || reply.times <= 0) return;
  const Outgoing out = render(reply);
  GameClient* g = nullptr;
  {
    std::lock_guard lock(mu);
    if (stopped) return;
    g = game;
    // Queued replies leave `response` alone, so the command is acknowledged in the normal way and
    // beforeAck has no effect. Each copy is its own entry with the same due time.
    if (g == nullptr || reply.delay.count() > 0) {
      const auto due = Clock::now() + reply.delay;
      for (int i = 0; i < reply.times; ++i) scheduled.emplace(due, out);
      cv.notify_all();
      return;
    }
  }
  // Posted to the game's network thread: they are written after whatever this thread writes
  // now, so a reply before the acknowledgement means answering the command afterwards too.
  for (int i = 0; i < reply.times; ++i) g->chat(out.message, out.sender, out.type);
  if (reply.beforeAck && response) {
    g->respond(c.id, *response);
    // An empty response tells the game that the responder gave no answer, so the command is not
    // answered a second time.
    response.reset();
  }
  std::lock_guard lock(mu);
  sent += static_cast<std::size_t>(reply.times);
  cv.notify_all();
}

std::optional<std::string> WorldAddon::State::onCommand(const Command& c) {
  std::optional<bj::object> parsed;
  BridgeCommand bc;
  Acknowledger ack;
  {
    std::lock_guard lock(mu);
    bc = read(c.line, parsed);
    commands.push_back(bc);
    // Copied so that it can run without the lock: the mutex is not recursive, and a callback that
    // used the add-on's public calls would otherwise deadlock.
    ack = acknowledger;
    cv.notify_all();
  }
  std::optional<std::string> response = ack ? ack(bc) : std::optional<std::string>(kAck);
  // A command left unanswered still counts as run and goes on; only a negative status stops it. A
  // refused chunk is therefore not stored, and the same index can be sent again.
  if (!parsed || (response && failedStatus(*response))) return response;

  std::optional<BridgeRequest> request;
  Handler handle;
  Reply reply;
  {
    std::lock_guard lock(mu);
    request = take(bc, *parsed);
    if (!request) return response;
    // Recorded before the handler runs, so waitForRequests can return while the handler is still
    // working or the reply is unsent.
    requests.push_back(*request);
    handle = handler;
    reply.body = request->op == "context" ? contextReply(request->id, worldId) : okReply(request->id, request->op);
    cv.notify_all();
  }
  if (handle) handle(*request, reply);
  deliver(reply, c, response);
  return response;
}

void WorldAddon::State::run(std::stop_token stop) {
  std::unique_lock lock(mu);
  while (!stop.stop_requested()) {
    if (game == nullptr || scheduled.empty()) {
      // Wakes on a stop request as well as on the predicate; going back to the loop condition
      // tells the two apart.
      cv.wait(lock, stop, [&] { return game != nullptr && !scheduled.empty(); });
      continue;
    }
    const auto due = scheduled.begin()->first;
    if (due > Clock::now()) {
      // Wakes early when a sooner reply is queued: while waiting for one due in 500 ms, a new one
      // due in 100 ms makes the first key smaller, and the loop picks the new due time.
      cv.wait_until(lock, stop, due, [&] { return game == nullptr || scheduled.empty() || scheduled.begin()->first < due; });
      continue;
    }
    Outgoing out = std::move(scheduled.begin()->second);
    // Taken out of the map before unlocking, since other threads may add to or clear it during the
    // chat call.
    scheduled.erase(scheduled.begin());
    GameClient* g = game;
    lock.unlock();
    g->chat(out.message, out.sender, out.type);  // `unbind` waits for this thread to end
    lock.lock();
    ++sent;
    cv.notify_all();
  }
}

WorldAddon::WorldAddon(std::string worldId) : state_(std::make_shared<State>()) {
  state_->worldId = std::move(worldId);
  // A raw pointer on purpose: a shared_ptr held by the thread would keep alive the State that owns
  // the thread. unbind joins the thread before the add-on lets go of the State.
  State* s = state_.get();
  state_->sender = std::jthread([s](std::stop_token stop) { s->run(stop); });
}

WorldAddon::~WorldAddon() { unbind(); }

void WorldAddon::attach(GameClient::Options& options) {
  // The earlier responder is moved out first, because the new lambda replaces it in the same field
  // and has to carry it along.
  auto chained = std::move(options.responder);
  options.responder = [state = state_, chained](const Command& c) -> std::optional<std::string> {
    if (isBridgeLine(c.line)) return state->onCommand(c);
    return chained ? chained(c) : std::nullopt;
  };
}

void WorldAddon::bind(GameClient& game) {
  std::lock_guard lock(state_->mu);
  if (state_->stopped) return;
  state_->game = &game;
  state_->cv.notify_all();
}

void WorldAddon::unbind() {
  // Declared outside the locked block so that it is destroyed, and joined, after the mutex is
  // released; run needs the mutex to finish, so joining under it would hang. On a second call it
  // holds no thread and nothing is joined.
  std::jthread sender;
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    state_->game = nullptr;
    state_->scheduled.clear();
    sender = std::move(state_->sender);
    state_->cv.notify_all();
  }
  // jthread's destructor asks it to stop and joins it.
}

void WorldAddon::onRequest(Handler handler) {
  std::lock_guard lock(state_->mu);
  state_->handler = std::move(handler);
}

void WorldAddon::onCommand(Acknowledger acknowledger) {
  std::lock_guard lock(state_->mu);
  state_->acknowledger = std::move(acknowledger);
}

void WorldAddon::setWorldId(std::string worldId) {
  std::lock_guard lock(state_->mu);
  state_->worldId = std::move(worldId);
}

std::string WorldAddon::worldId() {
  std::lock_guard lock(state_->mu);
  return state_->worldId;
}

std::vector<BridgeRequest> WorldAddon::requests() {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

std::vector<BridgeCommand> WorldAddon::commands() {
  std::lock_guard lock(state_->mu);
  return state_->commands;
}

std::vector<std::string> WorldAddon::problems() {
  std::lock_guard lock(state_->mu);
  return state_->problems;
}

std::size_t WorldAddon::repliesSent() {
  std::lock_guard lock(state_->mu);
  return state_->sent;
}

// `n` is a total since construction, not a count from this call: after two requests, wait for the
// next with 3. Returns at once if already reached and false on timeout; unbind does not cut the
// wait short.
bool WorldAddon::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->requests.size() >= n; });
}

bool WorldAddon::waitForReplies(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->sent >= n; });
}

// Takes the world id as an argument and no lock, which lets onCommand call it while holding the
// mutex.
std::string WorldAddon::contextReply(const std::string& id, const std::string& worldId) {
  return json::write(bj::object{
      {"id", id},
      {"result", bj::object{{"karma", 3},
                            {"memory", bj::object{}},
                            {"position", bj::object{{"x", 10}, {"y", 64}, {"z", -5}}},
                            {"world_id", worldId}}}});
}

std::string WorldAddon::okReply(const std::string& id, const std::string& op) {
  return json::write(bj::object{{"id", id}, {"ok", true}, {"op", op}});
}

std::string WorldAddon::errorReply(const std::string& id, const std::string& error) {
  return json::write(bj::object{{"error", error}, {"id", id}});
}

}  // namespace tamiro::sim
