/*
 * Follows one answer at a time and reports its steps and durations as events. An accepted
 * question's number waits in waiting_ until begin() takes the oldest and clears the previous
 * answer's moments; the step methods then stamp times, and ended() turns them into durations. So
 * begin() has to come before an answer's steps and ended() after them. Without an event sink,
 * every recording method does nothing.
 */
#include "dialogue/answer_trace.hpp"

#include "dialogue/question_queue.hpp"

namespace tamiro {

std::string_view roadName(Road road) {
  switch (road) {
    case Road::chat: return "chat";
    case Road::wakeWord: return "wake word";
    case Road::pushToTalk: return "push-to-talk";
    case Road::listenCommand: return "listen command";
  }
  return "";
}

void AnswerTrace::queued(std::string_view question, Road road, bool taken) {
  if (events_ == nullptr) return;
  const std::uint64_t id = events_->nextQuestion();
  events_->record("question", {{"id", id}, {"text", question}, {"road", roadName(road)}, {"dropped", !taken}});
  // A dropped question is recorded but its number must not wait, or begin() would give it to a
  // later question.
  if (!taken) return;
  waiting_.push_back(id);
  // Only a question taken off the queue by someone else than the worker leaves a number
  // behind; the oldest ones are then the stale ones.
  while (waiting_.size() > QuestionQueue::kCapacity) waiting_.pop_front();
}

void AnswerTrace::begin() {
  if (events_ == nullptr) return;
  // Stays 0 when no number is waiting, and the answer's events then carry id 0.
  current_ = 0;
  if (!waiting_.empty()) {
    current_ = waiting_.front();
    waiting_.pop_front();
  }
  start_ = Clock::now();
  // The start methods stamp only an empty moment, so a leftover would block the new answer's time.
  world_ = modelStart_ = firstText_ = modelEnd_ = synthStart_ = synthEnd_ = sound_ = std::nullopt;
}

void AnswerTrace::worldFetched(std::string_view worldID) {
  if (events_ == nullptr) return;
  if (!world_) world_ = Clock::now();
  // Recorded on every call, though only the first one sets the time.
  events_->state("world", {{"id", worldID}});
}

void AnswerTrace::modelStarted() {
  if (events_ != nullptr && !modelStart_) modelStart_ = Clock::now();
}

void AnswerTrace::modelText() {
  if (events_ != nullptr && !firstText_) firstText_ = Clock::now();
}

void AnswerTrace::modelEnded() {
  if (events_ != nullptr) modelEnd_ = Clock::now();
}

void AnswerTrace::action(std::string_view op, std::string_view arguments, std::string_view result) {
  if (events_ == nullptr) return;
  events_->record("action", {{"id", current_}, {"op", op}, {"args", arguments}, {"result", result}});
}

void AnswerTrace::told(std::string_view text) {
  if (events_ == nullptr) return;
  events_->record("told", {{"id", current_}, {"text", text}});
}

void AnswerTrace::synthesisStarted() {
  if (events_ != nullptr && !synthStart_) synthStart_ = Clock::now();
}

void AnswerTrace::synthesisEnded() {
  // Overwritten each time, while the start keeps its first value: pieces running from 100 to 300
  // ms and from 400 to 700 ms give 600 ms, the gap included.
  if (events_ != nullptr) synthEnd_ = Clock::now();
}

void AnswerTrace::soundStarted() {
  if (events_ != nullptr && !sound_) sound_ = Clock::now();
}

double AnswerTrace::span(const Moment& from, const Moment& to) {
  // Negative, so a missing step can't be mistaken for one that took 0 ms.
  if (!from || !to) return -1;  // that step did not happen
  return millisBetween(*from, *to);
}

void AnswerTrace::ended(const Status& outcome) {
  if (events_ == nullptr) return;
  // The spans have different origins: with begin at 0, the model started at 200, first text at 900
  // and sound at 1500 ms, first_text_ms is 700 but first_sound_ms is 1500.
  events_->record("answered", {{"id", current_},
                               {"ok", outcome.ok()},
                               {"error", outcome.ok() ? std::string_view() : std::string_view(outcome.error().text)},
                               {"world_ms", span(start_, world_)},
                               {"first_text_ms", span(modelStart_, firstText_)},
                               {"model_ms", span(modelStart_, modelEnd_)},
                               {"synthesis_ms", span(synthStart_, synthEnd_)},
                               {"first_sound_ms", span(start_, sound_)}});
}

}  // namespace tamiro
