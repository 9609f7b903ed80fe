// The companion of one game session: the session's question queue and its worker, the bridge
// to the world add-on, and the wait notices for questions that find the queue full.
//
// Lives on the loop with its session. The worker answers one question at a time (or runs the
// listen command) until the session ends; questions still queued then are dropped. The worker
// waits on the game, the add-on, the model and speech services, the microphone and the
// player's audio, all on the loop. The player may cut an answer short (`interrupt`); the worker
// then goes on with the next question.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "bridge/world_request.hpp"
#include "config/config.hpp"
#include "dialogue/answer_trace.hpp"
#include "dialogue/question_queue.hpp"
#include "link/session.hpp"
#include "services/http_client.hpp"
#include "util/status_events.hpp"
#include "util/task_group.hpp"
#include "util/voice_gate.hpp"
#include "util/wakeup.hpp"

namespace tamiro {

// What the dialogue takes from the program; all of it outlives every session.
struct DialogueContext {
  const Config& cfg;
  std::string dir;             // beside the configuration: history/ is here
  const HttpClient& client;    // the model and speech services
  VoiceGate& voice;            // held while an answer or a listen command runs
  std::chrono::milliseconds replyTimeout = kReplyTimeout;  // the add-on's time to reply
  StatusEvents* events = nullptr;  // the status page's, when it is on
};

class Companion : public std::enable_shared_from_this<Companion> {
 public:
  Companion(std::shared_ptr<Session> session, DialogueContext context);
  Companion(const Companion&) = delete;
  Companion& operator=(const Companion&) = delete;

  // The handlers the session is started with: the add-on's replies go to the bridge, the
  // player's chat lines become questions, the end of start-up greets the player and starts the
  // worker.
  SessionHandlers handlers();

  Session& session() { return *session_; }
  WorldBridge& bridge() { return bridge_; }
  QuestionQueue& questions() { return questions_; }
  const DialogueContext& context() const { return context_; }
  AnswerTrace& trace() { return trace_; }

  // Queues a question without waiting; a full queue drops it and tells the player to wait.
  void enqueue(std::string question, Road road = Road::chat);
  // Whether the session has ended; `untilEnded` completes when it does (or when its wait is
  // cancelled).
  bool ended() const { return session_->ended(); }
  Task<void> untilEnded();

  // Stops the answer under way, if any, as the player asked: its speech stops at once (the
  // player process is killed, pieces not yet played are dropped, syntheses under way are
  // abandoned) and so does a model reply still streaming. What was told in chat stays told, and
  // the answer's history is saved with the text told so far (none told, nothing saved). The
  // answer lets go of the voice gate as soon as its speech has stopped. Returns whether an
  // answer was interrupted: false with none under way, or when it is already being stopped.
  bool interrupt();
  // Whether the answer under way has been interrupted.
  bool interrupted() const { return interrupted_; }
  // Whether an answer runs (the listen command is none).
  bool answering() const { return answering_; }

 private:
  void onChat(ChatLine line);
  void onEnded();
  // The game's state for the status page.
  void noteGame(bool connected);
  Task<void> greetAndServe();
  Task<void> worker();
  // One answer, unless interrupted first; the answer's own failure otherwise.
  Task<Status> answerUnlessInterrupted(std::string question);
  Task<void> untilInterrupted();
  Task<void> tellWaitNotices();

  const std::shared_ptr<Session> session_;
  const DialogueContext context_;
  WorldBridge bridge_;
  QuestionQueue questions_;
  boost::asio::steady_timer endWaits_;  // never expires: the end cancels its waits
  // Wait notices owed to the player for questions that found the queue full. One coroutine
  // tells them one after another, so a flood of questions costs one, not one per question.
  std::size_t waitNotices_ = 0;
  bool answering_ = false;    // an answer runs: `interrupt` has something to stop
  bool interrupted_ = false;  // and it has been asked to stop
  Wakeup interruption_;
  AnswerTrace trace_;
  const std::int64_t since_;  // when the game joined, for the status page
  // The worker and the wait notices. Each holds the companion, so the group goes only once
  // both have ended.
  TaskGroup tasks_;
};

}  // namespace tamiro
