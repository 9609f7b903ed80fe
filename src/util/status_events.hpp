// What the service tells the status page about itself, as it happens: the game, the questions
// and their answers, what the microphone heard, the errors the player saw, the service checks.
//
// Each event is one small JSON object {"kind":…,"seq":N,"t":ms since the epoch,…members}.
// Two sorts: states (the game, the microphone, the service's switches, each service's last
// check), of which only the latest of each kind is kept, and the run's record (questions,
// answers, actions, transcripts, errors), of which the last kKeptEvents are kept. A page that
// opens gets the states and the record first, then every new event as it comes.
//
// The kinds the page shows. States: "game" (connected, player, encrypted, since), "world" (id),
// "service" (version, voice, streaming, mic_mode, update), "mic" (mode, state), "ptt" (down),
// "check.<service>" (service, ok, text, at). Record: "question" (id, text, road, dropped),
// "heard" (text, addressed, road), "action" (id, op, args, result), "told" (id, text),
// "answered" (id, ok, error and the timings in ms, -1 for a step not taken), "error" (text),
// "settings" (restart).
//
// The program holds one only when the status page is on; everything that reports takes a
// pointer that is null otherwise, and `report`/`noteState` then cost a test of it. With the page
// on and nobody watching, an event's members are only copied and kept: it is written as JSON
// (most of an event's cost) when a page is there to read it. Nothing runs between events.
//
// Loop thread only. A watcher's queue that grows past kMaxQueued (a page that stopped reading)
// is dropped: its page reconnects and starts again from the kept events.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/wakeup.hpp"

namespace tamiro {

class StatusEvents {
 public:
  static constexpr std::size_t kKeptEvents = 2000;
  static constexpr std::size_t kMaxQueued = 4000;

  // One member of an event: text, a whole number, a yes/no or a number of milliseconds.
  struct Member {
    using Value = std::variant<std::string_view, std::int64_t, bool, double>;
    Member(std::string_view n, std::string_view v) : name(n), value(v) {}
    Member(std::string_view n, const char* v) : name(n), value(std::string_view(v)) {}
    Member(std::string_view n, const std::string& v) : name(n), value(std::string_view(v)) {}
    Member(std::string_view n, std::int64_t v) : name(n), value(v) {}
    Member(std::string_view n, int v) : name(n), value(std::int64_t{v}) {}
    Member(std::string_view n, std::uint64_t v) : name(n), value(static_cast<std::int64_t>(v)) {}
    Member(std::string_view n, bool v) : name(n), value(v) {}
    Member(std::string_view n, double v) : name(n), value(v) {}
    std::string_view name;
    Value value;
  };
  using Members = std::initializer_list<Member>;

  // A page's view: the events not yet sent to it, and a wake-up when more come.
  struct Watcher {
    std::deque<std::string> queued;
    Wakeup more;
    bool dropped = false;  // fell too far behind: the page is to be closed
  };

  // Adds an event to the run's record.
  void record(std::string_view kind, Members members);
  // Replaces the state of `kind`. The same state again is no event.
  void state(std::string_view kind, Members members);

  // A new page: the states and the record so far are queued for it at once.
  std::shared_ptr<Watcher> watch();
  void unwatch(const std::shared_ptr<Watcher>& watcher);
  std::size_t watchers() const { return watchers_.size(); }

  // A number for the next question of this run (the page pairs answers with it).
  std::uint64_t nextQuestion() { return ++questions_; }

  // Milliseconds since the epoch, as events carry them.
  static std::int64_t now();

  // An event as it is kept until a page needs its text.
  struct Kept {
    using Value = std::variant<std::string, std::int64_t, bool, double>;
    std::string kind;
    std::int64_t seq = 0;
    std::int64_t t = 0;
    std::vector<std::pair<std::string_view, Value>> members;  // names are the callers' literals
    std::string text() const;
  };

 private:
  Kept keep(std::string_view kind, Members members);
  void send(const Kept& event);

  std::int64_t seq_ = 0;
  std::uint64_t questions_ = 0;
  std::deque<Kept> record_;
  std::map<std::string, Kept, std::less<>> states_;
  std::vector<std::shared_ptr<Watcher>> watchers_;
};

// The reporting calls as the program makes them: nothing when there is no page.
inline void report(StatusEvents* events, std::string_view kind, StatusEvents::Members members) {
  if (events != nullptr) events->record(kind, members);
}
inline void noteState(StatusEvents* events, std::string_view kind, StatusEvents::Members members) {
  if (events != nullptr) events->state(kind, members);
}

// Milliseconds between two moments, for the timings of an answer.
inline double millisBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace tamiro
