#include "dialogue/companion.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <optional>

#include "bridge/addon_reply.hpp"
#include "dialogue/addressing.hpp"
#include "dialogue/answer.hpp"
#include "dialogue/listen.hpp"
#include "util/log.hpp"

namespace tamiro {
namespace {

constexpr const char* kGreetingAddressed = "Тамиро: я здесь. Напиши «Тамиро, привет».";
constexpr const char* kGreetingOpen = "Тамиро: я здесь. Можно просто писать в чат.";
constexpr const char* kWaitText = "Тамиро: подожди, я ещё отвечаю.";
constexpr std::string_view kErrorPrefix = "Тамиро: ";
constexpr const char* kInterruptedLog = "dialogue: answer stopped by the player";

// The answer's outcome lands in `out` also when the answer loses a race: it is cancelled then,
// and ends through the ways out it has for every other failure (never by an exception).
Task<void> answerInto(Companion& companion, std::string question, std::optional<Status>& out) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  out = co_await answer(companion, std::move(question));
}

}  // namespace

Companion::Companion(std::shared_ptr<Session> session, DialogueContext context)
    : session_(std::move(session)),
      context_(std::move(context)),
      bridge_(*session_, context_.replyTimeout),
      questions_(session_->executor()),
      endWaits_(session_->executor(), boost::asio::steady_timer::time_point::max()),
      trace_(context_.events),
      since_(StatusEvents::now()),
      tasks_(session_->executor()) {
  noteGame(true);
}

void Companion::noteGame(bool connected) {
  noteState(context_.events, "game", {{"connected", connected},
                                      {"player", session_->playerName()},
                                      {"encrypted", !session_->subprotocol().empty()},
                                      {"since", since_}});
}

SessionHandlers Companion::handlers() {
  // The session holds its handlers until it ends, and lets them go then: the companion lives
  // exactly as long as its session runs (and its worker finishes).
  auto self = shared_from_this();
  return SessionHandlers{
      .chat = [self](ChatLine line) { self->onChat(std::move(line)); },
      .ready = [self] { self->tasks_.start(self->greetAndServe()); },
      .ended = [self] { self->onEnded(); },
  };
}

// The add-on's replies go to the bridge (from anyone: the add-on writes them); the player's own
// plain lines may be questions.
void Companion::onChat(ChatLine line) {
  if (auto reply = addonReply(line)) return bridge_.deliver(std::move(*reply));
  if (!line.saidBy(session_->playerName())) return;
  if (auto question = chatQuestion(line.text, context_.cfg.requireAddress)) enqueue(std::move(*question));
}

void Companion::enqueue(std::string question, Road road) {
  if (session_->ended()) return;
  if (context_.events == nullptr) {
    if (questions_.tryPush(std::move(question))) return;
  } else {
    const std::string text = question;
    const bool taken = questions_.tryPush(std::move(question));
    trace_.queued(text, road, taken);
    if (taken) return;
  }
  if (waitNotices_++ == 0) tasks_.start(tellWaitNotices());
}

Task<void> Companion::untilEnded() {
  const bool stopped = co_await cancelled();
  if (!session_->ended() && !stopped) (void)co_await endWaits_.async_wait(kAsTuple);
}

Task<void> Companion::tellWaitNotices() {
  const auto self = shared_from_this();
  while (waitNotices_ > 0 && !session_->ended()) {
    co_await session_->tell(kWaitText);
    --waitNotices_;
  }
  waitNotices_ = 0;
}

void Companion::onEnded() {
  noteGame(false);
  endWaits_.cancel();
  questions_.close();
  bridge_.endAll();
}

Task<void> Companion::greetAndServe() {
  const auto self = shared_from_this();
  noteGame(true);  // now with the player's name
  co_await session_->tell(context_.cfg.requireAddress ? kGreetingAddressed : kGreetingOpen);
  co_await worker();
}

Task<void> Companion::worker() {
  while (auto question = co_await questions_.pop()) {
    trace_.begin();
    if (isListenWord(*question)) {
      co_await listen(*this);
      trace_.ended(Status{});
      continue;
    }
    const Status st = co_await answerUnlessInterrupted(std::move(*question));
    trace_.ended(st);
    if (!st) {
      log::line("dialogue: " + st.error().text);
      const std::string told = std::string(kErrorPrefix) + st.error().text;
      report(context_.events, "error", {{"text", told}});
      co_await session_->tell(told);
    }
  }
}

bool Companion::interrupt() {
  if (!answering_ || interrupted_) return false;
  interrupted_ = true;
  interruption_.notify();
  return true;
}

Task<void> Companion::untilInterrupted() {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  (void)co_await interruption_.wait();
}

Task<Status> Companion::answerUnlessInterrupted(std::string question) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::optional<Status> outcome;
  answering_ = true;
  interrupted_ = false;
  interruption_.forget();
  // Whichever ends first cancels the other and waits for it: an interrupted answer has stopped
  // its speech and let go of the voice gate by the time this goes on. Cancelling the worker
  // cancels both, and the answer's outcome is then what it was before an answer could be
  // interrupted.
  (void)co_await (answerInto(*this, std::move(question), outcome) || untilInterrupted());
  answering_ = false;
  interruption_.forget();
  // The player asked for silence: whatever the stopped answer ran into is not told.
  if (std::exchange(interrupted_, false)) {
    log::line(kInterruptedLog);
    co_return Status{};
  }
  co_return outcome.value_or(Status{});
}

}  // namespace tamiro
