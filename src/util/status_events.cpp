#include "util/status_events.hpp"

#include <algorithm>
#include <cmath>

#include "util/json.hpp"

namespace tamiro {
namespace {

void writeMembers(json::Writer& w, StatusEvents::Members members) {
  for (const auto& m : members) {
    w.key(m.name);
    std::visit(
        [&w](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string_view>) w.string(v);
          else if constexpr (std::is_same_v<V, bool>) w.boolean(v);
          else if constexpr (std::is_same_v<V, std::int64_t>) w.integer(v);
          else w.number(std::round(v * 10) / 10);  // tenths of a millisecond are plenty
        },
        m.value);
  }
}

}  // namespace

std::int64_t StatusEvents::now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string StatusEvents::encode(std::string_view kind, Members members, std::int64_t seq) {
  json::Writer w;
  w.beginObject();
  w.key("kind");
  w.string(kind);
  w.key("seq");
  w.integer(seq);
  w.key("t");
  w.integer(now());
  writeMembers(w, members);
  w.endObject();
  return w.take();
}

void StatusEvents::record(std::string_view kind, Members members) {
  record_.push_back(encode(kind, members, static_cast<std::int64_t>(++seq_)));
  if (record_.size() > kKeptEvents) record_.pop_front();
  send(record_.back());
}

void StatusEvents::state(std::string_view kind, Members members) {
  json::Writer body;
  body.beginObject();
  writeMembers(body, members);
  body.endObject();
  auto it = states_.find(kind);
  if (it != states_.end() && it->second.members == body.text()) return;
  State s{body.take(), encode(kind, members, static_cast<std::int64_t>(++seq_))};
  if (it == states_.end()) it = states_.emplace(std::string(kind), std::move(s)).first;
  else it->second = std::move(s);
  send(it->second.event);
}

void StatusEvents::send(const std::string& event) {
  for (const auto& w : watchers_) {
    if (w->dropped) continue;
    if (w->queued.size() >= kMaxQueued) {
      w->dropped = true;
      w->queued.clear();
    } else {
      w->queued.push_back(event);
    }
    w->more.notify();
  }
}

std::shared_ptr<StatusEvents::Watcher> StatusEvents::watch() {
  auto w = std::make_shared<Watcher>();
  for (const auto& [kind, s] : states_) w->queued.push_back(s.event);
  w->queued.insert(w->queued.end(), record_.begin(), record_.end());
  watchers_.push_back(w);
  return w;
}

void StatusEvents::unwatch(const std::shared_ptr<Watcher>& watcher) {
  watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), watcher), watchers_.end());
}

}  // namespace tamiro
