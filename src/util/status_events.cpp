/*
 * Keeps what the program reports and hands it as JSON text to the pages that watch. `record` and
 * `state` both copy the caller's members through `keep`, number the copy from one shared counter
 * and pass it to `send`, which queues its text for the watchers. `watch` fills a new queue from
 * those same kept events before the watcher joins the list, so no event reaches a page twice.
 */
#include "util/status_events.hpp"

#include <algorithm>
#include <cmath>

#include "util/json.hpp"

namespace tamiro {

std::int64_t StatusEvents::now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string StatusEvents::Kept::text() const {
  json::Writer w;
  w.beginObject();
  w.key("kind");
  w.string(kind);
  w.key("seq");
  w.integer(seq);
  w.key("t");
  w.integer(t);
  for (const auto& [name, value] : members) {
    w.key(name);
    std::visit(
        [&w](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) w.string(v);
          else if constexpr (std::is_same_v<V, bool>) w.boolean(v);
          else if constexpr (std::is_same_v<V, std::int64_t>) w.integer(v);
          else w.number(std::round(v * 10) / 10);  // tenths of a millisecond are plenty
        },
        value);
  }
  w.endObject();
  return w.take();
}

StatusEvents::Kept StatusEvents::keep(std::string_view kind, Members members) {
  // The number stays 0 here and is given by the caller, so a state that turns out unchanged uses
  // none up.
  Kept e{std::string(kind), 0, now(), {}};
  e.members.reserve(members.size());
  for (const auto& m : members) {
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          // Text arrives as a view of the caller's string, so it is copied to outlive the call.
          if constexpr (std::is_same_v<V, std::string_view>) e.members.emplace_back(m.name, std::string(v));
          else e.members.emplace_back(m.name, v);
        },
        m.value);
  }
  return e;
}

void StatusEvents::record(std::string_view kind, Members members) {
  record_.push_back(keep(kind, members));
  record_.back().seq = ++seq_;
  if (record_.size() > kKeptEvents) record_.pop_front();
  send(record_.back());
}

void StatusEvents::state(std::string_view kind, Members members) {
  Kept next = keep(kind, members);
  auto it = states_.find(kind);
  // Time and number are left out of the comparison, so a repeat keeps the time of the last change.
  // The first report of a kind goes out even without members.
  if (it != states_.end() && it->second.members == next.members) return;
  next.seq = ++seq_;
  if (it == states_.end()) it = states_.emplace(std::string(kind), std::move(next)).first;
  else it->second = std::move(next);
  send(it->second);
}

void StatusEvents::send(const Kept& event) {
  if (watchers_.empty()) return;
  const std::string text = event.text();
  for (const auto& w : watchers_) {
    if (w->dropped) continue;
    // Tested before the push, so a queue holds at most kMaxQueued texts; the next one empties it
    // and marks the watcher, which is still notified.
    if (w->queued.size() >= kMaxQueued) {
      w->dropped = true;
      w->queued.clear();
    } else {
      w->queued.push_back(text);
    }
    w->more.notify();
  }
}

std::shared_ptr<StatusEvents::Watcher> StatusEvents::watch() {
  auto w = std::make_shared<Watcher>();
  // States come in the order of their kind names and ahead of the record, so numbers may run
  // backwards: a state numbered 9 can precede a question numbered 4.
  for (const auto& [kind, s] : states_) w->queued.push_back(s.text());
  for (const auto& e : record_) w->queued.push_back(e.text());
  watchers_.push_back(w);
  return w;
}

void StatusEvents::unwatch(const std::shared_ptr<Watcher>& watcher) {
  watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), watcher), watchers_.end());
}

}  // namespace tamiro
