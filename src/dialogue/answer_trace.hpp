// The status page's account of the questions of one companion: where each came from, and for
// each answer the actions it ran, what it told, how it ended and where its time went (the world,
// the model to its first text and to its end, the synthesis, the first sound).
//
// Lives in its companion, on the loop; one answer at a time, as the worker runs them. Without a
// status page (no events) every call does nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

#include "util/result.hpp"
#include "util/status_events.hpp"

namespace tamiro {

// How a question reached the companion.
enum class Road { chat, wakeWord, pushToTalk, listenCommand };
std::string_view roadName(Road road);

class AnswerTrace {
 public:
  using Clock = std::chrono::steady_clock;

  explicit AnswerTrace(StatusEvents* events) : events_(events) {}
  bool on() const { return events_ != nullptr; }

  // A question was queued (or, `taken` false, dropped because the queue was full).
  void queued(std::string_view question, Road road, bool taken);
  // The worker took the next queued question.
  void begin();
  void worldFetched(std::string_view worldID);
  void modelStarted();
  void modelText();  // text of the model's reply arrived
  void modelEnded();
  void action(std::string_view op, std::string_view arguments, std::string_view result);
  void told(std::string_view text);
  void synthesisStarted();
  void synthesisEnded();
  void soundStarted();
  // The answer is over: its outcome and timings.
  void ended(const Status& outcome);

 private:
  using Moment = std::optional<Clock::time_point>;
  static double span(const Moment& from, const Moment& to);

  StatusEvents* const events_;
  std::deque<std::uint64_t> waiting_;  // numbers of the queued questions, oldest first
  std::uint64_t current_ = 0;
  Moment start_, world_, modelStart_, firstText_, modelEnd_, synthStart_, synthEnd_, sound_;
};

}  // namespace tamiro
