/*
 * Plays a game client against a running service: joins it, prints what it tells, and sends typed
 * or scripted lines as chat. runSimulator picks the interactive loop or the script runner; both
 * build a Sim, whose join() wires the client's callbacks, chooses the built-in or the external
 * add-on, and connects. The callbacks record tells, context requests and the closing of the link
 * in a Transcript under its mutex. The script runner waits on its condition variable, while the
 * interactive loop looks at the closed flag between polls. Console has a mutex of its own for
 * output.
 */
#include "sim/simulator.hpp"

#include <poll.h>
#include <unistd.h>

#include <boost/json/object.hpp>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "dialogue/history.hpp"
#include "sim/addon_process.hpp"
#include "sim/piece_clock.hpp"
#include "sim/game_client.hpp"
#include "sim/ptt_press.hpp"
#include "sim/world.hpp"
#include "sim/world_addon.hpp"
#include "util/json.hpp"

namespace tamiro::sim {
namespace {

constexpr std::string_view kContextOp = "context";
constexpr std::string_view kQuitLine = "/quit";
constexpr std::string_view kPttLine = "/ptt";
constexpr std::string_view kScriptEventPrefix = "scriptevent ";
// Starts with kScriptEventPrefix, so a bridge request also passes the wider test in
// startRealAddon's responder; bridgeOp() is what tells the two apart.
constexpr std::string_view kBridgeCommandPrefix = "scriptevent tamiro:bridge ";
// How often the interactive loop looks whether the service has closed the link.
constexpr int kPollMillis = 200;
// Request ids are long; their first digits tell requests apart well enough on screen.
constexpr std::size_t kShortId = 8;

// Whole lines to the terminal from any thread. With a prompt, each line first wipes the prompt
// (and whatever was typed after it, which the terminal still holds) and then writes it anew, so
// that lines arriving while the person types do not break the layout.
class Console {
 public:
  Console(bool prompt, std::string promptText) : prompt_(prompt), promptText_(std::move(promptText)) {}

  void line(std::string_view text) {
    std::lock_guard lock(mu_);
    // "\r" goes to the first column and "\033[K" erases from there to the end of the row. Wipe,
    // text and prompt are joined into one string, so they go out in a single write.
    std::string out = prompt_ ? "\r\033[K" : "";
    out.append(text);
    out += '\n';
    if (prompt_) out += promptText_;
    write(stdout, out);
  }

  void error(std::string_view text) {
    std::lock_guard lock(mu_);
    // The wipe goes to stdout, where the prompt is, and the message to stderr. The prompt is not
    // drawn again here: a caller that goes on reading input calls showPrompt() afterwards.
    if (prompt_) write(stdout, "\r\033[K");
    write(stderr, "tamiro-sim: " + std::string(text) + "\n");
  }

  // Leaves the terminal as it found it: no prompt on the last line.
  void finish() {
    std::lock_guard lock(mu_);
    if (prompt_) write(stdout, "\r\033[K");
  }

  void showPrompt() {
    std::lock_guard lock(mu_);
    if (prompt_) write(stdout, promptText_);
  }

 private:
  static void write(std::FILE* f, std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), f);
    // Flushed each time, since the prompt has no newline and piped output would otherwise sit in
    // the buffer.
    std::fflush(f);
  }

  std::mutex mu_;  // one line at a time
  const bool prompt_;
  const std::string promptText_;
};

// What the game has seen, for the script's waits.
struct Transcript {
  // Held briefly by the callbacks and by runScript between its waits. It is not recursive, so code
  // holding it must not call Sim::chat(), which locks it too.
  std::mutex mu;  // guards the members below
  std::condition_variable_any cv;
  std::vector<std::string> tells;
  std::size_t contexts = 0;  // "context" requests answered
  PieceClock pieces{kPieceSettle};
  bool closed = false;
};

// An id shorter than kShortId comes back whole.
std::string shortId(const std::string& id) { return id.substr(0, kShortId); }

// Drops the id from the shown reply, since the line already starts with its short form. A body
// that is not a JSON object is shown as it is.
std::string withoutId(const std::string& replyBody) {
  auto v = json::parse(replyBody);
  if (!v || !v->is_object()) return replyBody;
  v->get_object().erase("id");
  return json::write(*v);
}

std::string addressText(const SimOptions& o) {
  // A colon within the host can only be an IPv6 address, which needs brackets to keep its colons
  // apart from the port's: "::1" and 8765 give "[::1]:8765".
  const bool v6 = o.host.find(':') != std::string::npos;
  return (v6 ? "[" + o.host + "]" : o.host) + ":" + std::to_string(o.port);
}

// Picks advice by how the connection error's text begins, so these prefixes must stay in step with
// the wording GameClient::connect returns. An error that matches none gets the general question
// about service and address.
std::string joinHint(const std::string& error) {
  if (error.starts_with("HTTP 409"))
    return "another game is connected to the service; it admits one at a time";
  if (error.starts_with("HTTP 403")) return "the service refused the request";
  if (error.starts_with("address ")) return "no address was found for that name; give the \"listen\" address of the service's configuration";
  return "is tamiro-native running, and is this the \"listen\" address of its configuration?";
}

Result<std::vector<std::string>> readScript(const std::string& path) {
  // Opened as binary so that line endings arrive unchanged; the "\r" of a Windows file is removed
  // below, before the blank test, so that a line holding nothing else still counts as blank.
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error(path + ": " + std::strerror(errno));
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Blank lines and comments make scripts readable; neither is chat.
    if (line.empty() || line.starts_with("#")) continue;
    lines.push_back(line);
  }
  return lines;
}

// The op of a whole bridge request, or "" for anything else (chunks carry only hex).
std::string bridgeOp(const std::string& line) {
  if (!line.starts_with(kBridgeCommandPrefix)) return {};
  // The text after the prefix must be one JSON object: a command ending in {"op":"context"} gives
  // "context", while a chunk's hex gives "".
  auto v = json::parse(std::string_view(line).substr(kBridgeCommandPrefix.size()));
  if (!v || !v->is_object()) return {};
  const auto* op = v->get_object().if_contains("op");
  return op != nullptr && op->is_string() ? std::string(op->get_string()) : std::string();
}

// The tagged reply inside a "tell" message's rich text, for showing; the message itself when
// there is none.
std::string taggedText(const std::string& message) {
  // A cheap search of the unparsed text first: without the tag anywhere there is nothing to
  // extract.
  const auto at = message.find(kReplyTag);
  if (at == std::string::npos) return message;
  auto v = json::parse(message);
  if (!v || !v->is_object()) return message.substr(at);
  // The fallback when the nested text is not found: everything from the tag on, with whatever JSON
  // follows it.
  std::string found = message.substr(at);
  const auto* raw = v->get_object().if_contains("rawtext");
  if (raw == nullptr || !raw->is_array()) return found;
  // Walks rawtext[].with.rawtext[].text and takes a text that starts with the tag. Each level is
  // checked for its type, so an entry of another shape is skipped. The loops do not stop at a
  // match, so the last one wins.
  for (const auto& e : raw->get_array()) {
    const auto* with = e.is_object() ? e.get_object().if_contains("with") : nullptr;
    const auto* inner = with != nullptr && with->is_object() ? with->get_object().if_contains("rawtext") : nullptr;
    if (inner == nullptr || !inner->is_array()) continue;
    for (const auto& w : inner->get_array()) {
      const auto* text = w.is_object() ? w.get_object().if_contains("text") : nullptr;
      if (text != nullptr && text->is_string() && text->get_string().starts_with(kReplyTag)) found = text->get_string();
    }
  }
  return found;
}

// One joined game with its add-on and world; everything the callbacks touch lives here.
class Sim {
 public:
  // Keeps a reference to the options, which must outlive this object; both run functions pass on
  // their caller's. The prompt looks like a chat line's opening, for example "<Steve> ".
  Sim(const SimOptions& o, bool prompt)
      : o_(o), console_(prompt, "<" + o.name + "> "), world_(o.worldId, o.name), addon_(o.worldId) {}

  ~Sim() {
    addon_.unbind();  // before the game goes
    {
      // The add-on process's callback calls chat() while holding this mutex. Once the pointer is
      // cleared under it, no such call is still running and later ones find null, so the game can
      // be destroyed.
      std::lock_guard lock(gameMu_);
      boundGame_ = nullptr;
    }
    game_.reset();  // no more commands for the real add-on after this
    realAddon_.reset();
  }

  Console& console() { return console_; }
  // Says `line` as the player's chat.
  void chat(const std::string& line) {
    {
      std::lock_guard lock(transcript_.mu);
      transcript_.pieces.asked(std::chrono::steady_clock::now());
    }
    // Sent after the question's time is recorded, and outside the lock, because the answer's
    // onTell takes the same mutex, possibly on another thread.
    game_->chat(line);
  }
  Transcript& transcript() { return transcript_; }
  GameClient& game() { return *game_; }

  // Callbacks and add-on hooks are all set before connecting, because the options are moved into
  // the client and the service may speak as soon as the link is up.
  Status join() {
    GameClient::Options go;
    go.playerName = o_.name;
    go.offerEncryption = !o_.plain;
    go.onTell = [this](const std::string& text) {
      std::string shown = text;
      if (o_.pieces) {
        std::lock_guard lock(transcript_.mu);
        // The stamp is for the screen alone. The transcript gets the bare text below, since
        // runScript compares it with kHistoryClearedText.
        shown = transcript_.pieces.stamp(std::chrono::steady_clock::now()) + text;
      }
      console_.line(shown);
      // Locked again after printing, so that slow terminal output does not hold up the threads
      // waiting on the transcript. A waiter woken by this tell therefore finds it already on
      // screen.
      std::lock_guard lock(transcript_.mu);
      transcript_.tells.push_back(text);
      transcript_.cv.notify_all();
    };
    // Wakes the waits at once, so that a script reports a lost link without sitting out its
    // timeout.
    go.onClosed = [this] {
      std::lock_guard lock(transcript_.mu);
      transcript_.closed = true;
      transcript_.cv.notify_all();
    };
    if (!o_.addonDir.empty()) {
      if (auto st = startRealAddon(go); !st) return st;
    } else {
      useBuiltInAddon(go);
    }

    console_.line("tamiro-sim: joining " + addressText(o_) + "/ws as " + o_.name +
                  (o_.plain ? " (plain link)" : " (encrypted link offered)"));
    {
      // Recorded before connecting, so that a greeting arriving while connect() is still returning
      // is also measured from here.
      std::lock_guard lock(transcript_.mu);
      transcript_.pieces.asked(std::chrono::steady_clock::now());  // the greeting answers the joining
    }
    auto game = GameClient::connect(o_.host, o_.port, std::move(go));
    if (!game) {
      // Trailing line breaks are cut so that the hint follows directly on the next line.
      std::string why = game.error().text;
      while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
      return Error("cannot join " + addressText(o_) + ": " + why + "\n  " + joinHint(why));
    }
    game_ = std::move(*game);
    addon_.bind(*game_);
    {
      // From here the real add-on's chat lines reach the game; those that came earlier found a
      // null pointer and were dropped.
      std::lock_guard lock(gameMu_);
      boundGame_ = game_.get();
    }
    const bool encrypted = game_->subprotocol() == GameClient::kEncryptedSubprotocol;
    console_.line(std::string("tamiro-sim: joined; the link is ") + (encrypted ? "encrypted" : "plain") +
                  (o_.script.empty() ? ". Type chat lines; /quit or Ctrl-D leaves." : "."));
    return {};
  }

 private:
  void countContext() {
    // runScript compares this count before and after a line to tell an answer from an error, so
    // both kinds of add-on must report their context requests here.
    std::lock_guard lock(transcript_.mu);
    ++transcript_.contexts;
    transcript_.cv.notify_all();
  }

  void useBuiltInAddon(GameClient::Options& go) {
    addon_.onRequest([this](const BridgeRequest& r, Reply& reply) {
      // World builds the whole reply body, refusals included; the rest of this handler shows and
      // counts it. The request is counted whether or not the bridge is shown.
      reply.body = world_.reply(r.id, r.op, r.args);
      if (o_.showBridge) {
        std::string in = "  bridge <- [" + shortId(r.id) + "] " + r.op + " " + r.args;
        if (!r.chunks.empty()) in += " (" + std::to_string(r.chunks.size()) + " chunks)";
        console_.line(in);
        console_.line("  bridge -> [" + shortId(r.id) + "] " + withoutId(reply.body));
      }
      if (r.op == kContextOp) countContext();
    });
    addon_.attach(go);
  }

  // Every scriptevent goes to the add-on's process, which the game acknowledges at once as it
  // does for any script event; the add-on's chat lines come back as the game's events.
  Status startRealAddon(GameClient::Options& go) {
    // The callback locks gameMu_ for the whole chat() call, which is what lets the destructor wait
    // for it. Printing comes before the lock and needs no game.
    auto started = AddonProcess::start(o_.addonDir, o_.name, [this](const std::string& message, const std::string& sender,
                                                                     const std::string& type) {
      if (o_.showBridge) console_.line("  bridge -> " + taggedText(message));
      std::lock_guard lock(gameMu_);
      if (boundGame_ != nullptr) boundGame_->chat(message, sender, type);
    });
    if (!started) return started.error();
    realAddon_ = std::move(*started);
    // The responder already set, if any, is kept and asked about commands that are not script
    // events; without one, nullopt is returned for them.
    auto chained = std::move(go.responder);
    go.responder = [this, chained](const Command& c) -> std::optional<std::string> {
      if (!c.line.starts_with(kScriptEventPrefix)) return chained ? chained(c) : std::nullopt;
      if (o_.showBridge) console_.line("  bridge <- " + c.line);
      // Counted before the relay, so the count is in place before the add-on can react to this
      // request. A request sent in chunks yields no op and is not counted.
      if (bridgeOp(c.line) == kContextOp) countContext();
      realAddon_->relay(c.line);
      return std::string(WorldAddon::kAck);
    };
    return {};
  }

  const SimOptions& o_;
  Console console_;
  Transcript transcript_;
  World world_;
  std::unique_ptr<GameClient> game_;  // replies go through it, so the add-on unbinds first
  WorldAddon addon_;
  std::unique_ptr<AddonProcess> realAddon_;  // with --addon, in place of addon_ and world_
  std::mutex gameMu_;                        // guards boundGame_
  GameClient* boundGame_ = nullptr;          // where the real add-on's chat lines go
};

// Needs the exact word or a space after it, so "/pttx" stays ordinary chat.
bool isPttLine(std::string_view line) { return line == kPttLine || line.starts_with(std::string(kPttLine) + " "); }

// "/ptt SECONDS": the key held that long, while the person speaks; false (and said why) when
// the key cannot be pressed or SECONDS is no positive number.
bool holdPtt(Console& console, const SimOptions& o, std::string_view line) {
  // Skips the word and one space: "/ptt 2.5" leaves "2.5". For a bare "/ptt" the start is capped
  // at the line's length, 4 rather than 5, since substr throws beyond the end.
  const std::string arg(line.substr(std::min(line.size(), kPttLine.size() + 1)));
  char* end = nullptr;
  const double seconds = std::strtod(arg.c_str(), &end);
  // strtod must have used the whole text, so "2s" is refused. Writing !(seconds > 0) rather than
  // seconds <= 0 also refuses NaN, which compares false either way.
  if (arg.empty() || end != arg.c_str() + arg.size() || !(seconds > 0)) {
    console.error("/ptt takes a number of seconds to hold the key: " + std::string(line));
    return false;
  }
  auto key = PttPress::forCode(o.pttKey);
  if (!key) {
    console.error(key.error().text);
    return false;
  }
  if (auto st = key->press(); !st) {
    console.error("cannot press " + key->name() + ": " + st.error().text);
    return false;
  }
  console.line("tamiro-sim: " + key->name() + " held for " + arg + " s: speak now");
  // Blocks the caller with the key down. Tells that arrive meanwhile are still printed if they
  // come on another thread, but the interactive loop reads no input until this ends.
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  if (auto st = key->release(); !st) {
    console.error("cannot let go of " + key->name() + ": " + st.error().text);
    return false;
  }
  console.line("tamiro-sim: " + key->name() + " let go");
  return true;
}

// "/ptt" alone: the key pressed, or let go when it is held; whether it is held afterwards.
bool togglePtt(Console& console, const SimOptions& o, bool held) {
  auto key = PttPress::forCode(o.pttKey);
  if (!key) {
    console.error(key.error().text);
    // Each failure returns the old state, so the next "/ptt" tries the same action again: a failed
    // release leaves the key counted as held.
    return held;
  }
  const Status st = held ? key->release() : key->press();
  if (!st) {
    console.error("cannot " + std::string(held ? "let go of " : "press ") + key->name() + ": " + st.error().text);
    return held;
  }
  console.line(held ? "tamiro-sim: " + key->name() + " let go"
                    : "tamiro-sim: " + key->name() + " held: speak, then /ptt or an empty line lets go");
  return !held;
}

// The script is read before joining, so an unreadable file costs no connection. The lock on the
// transcript is held at the top of each pass of the loop and released around anything that prints
// or sends.
int runScript(const SimOptions& o) {
  auto lines = readScript(o.script);
  Sim sim(o, false);
  if (!lines) {
    sim.console().error("cannot read the script: " + lines.error().text);
    return kExitFailed;
  }
  if (auto st = sim.join(); !st) {
    sim.console().error(st.error().text);
    return kExitFailed;
  }
  Transcript& t = sim.transcript();
  std::unique_lock lock(t.mu);
  // The wait also ends when the link closes, so its result alone does not prove a greeting; the
  // second test does. A greeting followed by a close passes here and shows up at the first line
  // instead.
  if (!t.cv.wait_for(lock, o.timeout, [&] { return !t.tells.empty() || t.closed; }) || t.tells.empty()) {
    lock.unlock();
    sim.console().error(t.closed ? "the service closed the link before greeting (see its tamiro.log)"
                                 : "no greeting within " + std::to_string(o.timeout.count()) + " s");
    return kExitFailed;
  }
  for (std::size_t i = 0; i < lines->size(); ++i) {
    const std::string& line = (*lines)[i];
    const std::string which = "line " + std::to_string(i + 1) + " (" + line + ")";
    // Taken under the lock before the line goes out, so that even an immediate answer counts as
    // new.
    const std::size_t told = t.tells.size(), contexts = t.contexts;
    // Must be released here: Sim::chat() locks the same mutex on this thread, and the callbacks
    // need it to record the answer.
    lock.unlock();
    if (isPttLine(line)) {
      // Speech during the hold is the question, and its answer is awaited below like a chat
      // line's. No asking time is recorded for it. holdPtt has already printed why it failed.
      if (!holdPtt(sim.console(), o, line)) return kExitFailed;
    } else {
      sim.console().line("<" + o.name + "> " + line);
      sim.chat(line);
    }
    lock.lock();
    t.cv.wait_for(lock, o.timeout, [&] { return t.tells.size() > told || t.closed; });
    // Decides by the count rather than by the wait's result, so an answer that came just before
    // the link closed still counts.
    if (t.tells.size() == told) {
      lock.unlock();
      sim.console().error(t.closed ? "the service closed the link before " + which + " was answered (see its tamiro.log)"
                                   : "no answer to " + which + " within " + std::to_string(o.timeout.count()) +
                                         " s (with require_address on, lines must name the companion)");
      return kExitFailed;
    }
    // A real answer passes the service's world check, a second "context" request after the
    // model's last reply; an error is told without it. Clearing the history asks no model.
    if (t.contexts - contexts < 2 && t.tells[told] != kHistoryClearedText) {
      // With 3 context requests before the line, the count must reach 5; at 4 this branch is
      // taken, unless the history was cleared. The text is copied while the lock protects it.
      const std::string answer = t.tells[told];
      lock.unlock();
      sim.console().error(which + " got an error instead of an answer: " + answer);
      return kExitFailed;
    }
    // The rest of the answer's pieces, so that they are not taken for the next line's answer.
    if (o.pieces) {
      // Each new piece starts the wait afresh. With kPieceSettle at 2 s, pieces at 0, 1.5 and 3 s
      // end the loop at about 5 s. Without --pieces the first tell is taken as the whole answer.
      for (std::size_t seen = t.tells.size();; seen = t.tells.size()) {
        t.cv.wait_for(lock, kPieceSettle, [&] { return t.tells.size() > seen || t.closed; });
        if (t.tells.size() == seen || t.closed) break;
      }
    }
  }
  const std::size_t n = lines->size();
  lock.unlock();
  // Reached with 0 lines too: a script of blanks and comments succeeds once the greeting has come.
  sim.console().line("tamiro-sim: all " + std::to_string(n) + " lines answered");
  return kExitOk;
}

int runInteractive(const SimOptions& o) {
  // Kept apart from the prompt's condition: the prompt needs a terminal on both sides, while
  // echoing lines depends on the input alone.
  const bool inTerminal = ::isatty(STDIN_FILENO) == 1;
  Sim sim(o, inTerminal && ::isatty(STDOUT_FILENO) == 1);
  if (auto st = sim.join(); !st) {
    sim.console().error(st.error().text);
    return kExitFailed;
  }
  sim.console().showPrompt();
  auto closed = [&] {
    std::lock_guard lock(sim.transcript().mu);
    return sim.transcript().closed;
  };
  bool pttHeld = false;
  // Handles one line without its newline. The order matters: the toggle, including an empty line
  // while the key is held, comes before the timed hold, and other empty lines are dropped before
  // chat. Each path ends by drawing the prompt again.
  auto send = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == kPttLine || (line.empty() && pttHeld)) {
      // The returned state replaces the flag, so a failed press leaves it false.
      pttHeld = togglePtt(sim.console(), o, pttHeld);
      return sim.console().showPrompt();
    }
    if (isPttLine(line)) {
      (void)holdPtt(sim.console(), o, line);
      return sim.console().showPrompt();
    }
    if (line.empty()) return sim.console().showPrompt();
    // A terminal echoes what was typed; piped input shows nowhere unless written here.
    if (!inTerminal) sim.console().line("<" + o.name + "> " + line);
    sim.chat(line);
    sim.console().showPrompt();
  };
  std::string pending;
  while (true) {
    if (closed()) {
      sim.console().error("the service closed the link (see its tamiro.log)");
      return kExitFailed;
    }
    pollfd in{STDIN_FILENO, POLLIN, 0};
    // A timeout and an interrupted poll both return to the top, where the closed flag is looked at
    // again; an idle link's end is thus noticed within about kPollMillis.
    if (::poll(&in, 1, kPollMillis) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of input, or a read error other than EINTR. A last line without a newline is still in
    // pending and is sent first.
    if (n <= 0) {
      if (!pending.empty()) send(std::move(pending));
      sim.console().finish();
      return kExitOk;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    // One read may hold several lines or part of one: "hi\nthe" sends "hi" and keeps "the" for the
    // next read. The line is erased from pending before it is handled.
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      // Leaves at once; lines after it in the same read are not sent.
      if (line == kQuitLine) {
        sim.console().finish();
        return kExitOk;
      }
      send(std::move(line));
    }
  }
}

}  // namespace

Status parseAddress(std::string_view text, SimOptions& o) {
  std::string_view s = text;
  if (s.starts_with("ws://")) s.remove_prefix(5);
  if (s.ends_with("/ws")) s.remove_suffix(3);
  // The last colon parts host and port, so "[::1]:8765" splits into "[::1]" and "8765"; the
  // brackets are then removed.
  const auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return Error("address without a port: " + std::string(text));
  std::string_view host = s.substr(0, colon), port = s.substr(colon + 1);
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The number is read into a wider type so that 65536 is seen as too large instead of wrapping to
  // 0 in an unsigned short. The whole port text must be digits. The options are written after this
  // check, so a bad address leaves them as they were.
  if (host.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
    return Error("not an address with a port: " + std::string(text));
  o.host = std::string(host);
  o.port = static_cast<unsigned short>(value);
  return {};
}

// Goes through all arguments even after --help, so a bad flag beside it is still an error. A
// repeated value flag overwrites the earlier value, but a second address is refused.
Result<SimOptions> parseSimArgs(const std::vector<std::string>& args) {
  SimOptions o;
  bool haveAddress = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (!a.starts_with("-") || a == "-") {
      if (haveAddress) return Error("more than one address: " + std::string(a));
      if (auto st = parseAddress(a, o); !st) return st.error();
      haveAddress = true;
      continue;
    }
    a.remove_prefix(a.starts_with("--") ? 2 : 1);
    std::string name(a), value;
    bool hasValue = false;
    // Splits at the first "=", so a value may contain more of them: "--name=a=b" gives "a=b".
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    // Advances i when it uses the next argument, so it must be called at most once per flag, and
    // just for flags that take a value. The next argument is taken even if it starts with a
    // hyphen.
    auto take = [&]() -> Result<std::string> {
      if (hasValue) return value;
      if (i + 1 >= args.size()) return Error("flag needs a value: --" + name);
      return args[++i];
    };
    if (name == "h" || name == "help") {
      o.help = true;
    } else if (name == "plain" && !hasValue) {
      // The on/off flags take no value: "--plain=1" fails this test and ends as an unknown flag.
      o.plain = true;
    } else if (name == "show-bridge" && !hasValue) {
      o.showBridge = true;
    } else if (name == "pieces" && !hasValue) {
      o.pieces = true;
    } else if (name == "name" || name == "script" || name == "world" || name == "timeout" || name == "addon" ||
               name == "ptt-key") {
      auto v = take();
      if (!v) return v.error();
      if (name == "name") o.name = *v;
      if (name == "script") o.script = *v;
      if (name == "world") o.worldId = *v;
      if (name == "addon") o.addonDir = *v;
      if (name == "timeout") {
        long seconds = 0;
        const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), seconds);
        // The end check refuses trailing text, so "30s" is an error rather than 30.
        if (ec != std::errc() || end != v->data() + v->size() || seconds <= 0)
          return Error("--timeout takes a positive number of seconds: " + *v);
        o.timeout = std::chrono::seconds(seconds);
      }
      if (name == "ptt-key") {
        long code = 0;
        const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), code);
        if (ec != std::errc() || end != v->data() + v->size() || code < 1 || code > 254)
          return Error("--ptt-key takes the service's ptt_key, 1 to 254: " + *v);
        o.pttKey = code;
      }
      // An empty script or add-on directory means "not given" elsewhere, so "--script=" would
      // otherwise quietly start the interactive mode.
      if ((name == "name" || name == "world" || name == "script" || name == "addon") && v->empty())
        return Error("--" + name + " must not be empty");
    } else {
      return Error("unknown flag: " + args[i]);
    }
  }
  return o;
}

// The defaults are written out by hand here and must be changed together with those in SimOptions.
std::string simUsage() {
  return "usage: tamiro-sim [flags] [ADDRESS]\n"
         "Joins a running tamiro-native at ADDRESS (default 127.0.0.1:8765) the way the game does,\n"
         "plays the world add-on, and turns the lines you type into the player's chat.\n"
         "  --name NAME        the player's name the game reports (default Steve)\n"
         "  --plain            do not offer link encryption\n"
         "  --show-bridge      print every add-on request and reply\n"
         "  --pieces           the service tells answers in pieces (stream_answers): show when\n"
         "                     each piece came after the question (\"answer +\": after the first\n"
         "                     piece, for a spoken one), and let --script wait for an answer's\n"
         "                     last piece\n"
         "  --world ID         the world id the add-on reports (default sim-world)\n"
         "  --addon DIR        use the real world add-on in DIR (its built scripts, run by node)\n"
         "                     instead of the built-in one; --world then has no effect\n"
         "  --script FILE      send the lines of FILE one by one (blank lines and lines starting\n"
         "                     with # are skipped); exit 0 when every line got an answer\n"
         "  --timeout SECONDS  how long --script waits for the greeting and each answer (default 180)\n"
         "  --ptt-key CODE     the service's ptt_key, which /ptt presses (default 119, F8)\n"
         "  -h, --help         this text\n"
         "Interactive: type a line and press Enter to say it; /quit or Ctrl-D leaves.\n"
         "/ptt presses the push-to-talk key on the X server in DISPLAY (through xdotool) and the\n"
         "next /ptt or empty line lets it go; /ptt SECONDS holds it that long (also in a script).\n";
}

int runSimulator(const SimOptions& o) { return o.script.empty() ? runInteractive(o) : runScript(o); }

}  // namespace tamiro::sim
