#include "voice/push_to_talk.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdlib>
#include <string>

#include "config/config.hpp"
#include "services/speech.hpp"
#include "util/log.hpp"
#include "util/status_events.hpp"
#include "util/task_group.hpp"
#include "util/unicode.hpp"
#include "util/voice_gate.hpp"
#include "voice/capture.hpp"
#include "voice/evdev_keys.hpp"
#include "voice/stop_words.hpp"
#include "voice/vad.hpp"
#include "voice/wav.hpp"
#include "voice/x11_keys.hpp"

namespace tamiro {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;

constexpr const char* kPttLog = "push-to-talk: ";
constexpr const char* kSeeReadme = " (README: Push-to-talk); chat works as before";

// Waits for the key's release; an error when the source ends first or the wait is cancelled.
Task<Status> untilRelease(KeySource& keys) {
  for (;;) {
    const Result<KeyEdge> edge = co_await keys.next();
    if (!edge) co_return edge.error();
    if (*edge == KeyEdge::release) co_return Status{};
  }
}

// The key and the microphone, for the status page.
void notePress(const PushToTalkContext& ctx, bool down) {
  noteState(ctx.events, "ptt", {{"down", down}});
  noteState(ctx.events, "mic", {{"mode", "ptt"}, {"state", down ? "capturing" : "waiting"}});
}

// One recognition of a hold, beside the watcher; what was said becomes the session's question.
Task<void> transcribeHold(const PushToTalkContext& ctx, VoiceListener session, std::string pcm) {
  const Result<std::string> text = co_await transcribe(ctx.cfg, ctx.client, wrapWAV(pcm));
  if (!text) {
    log::line("STT: " + text.error().text);
    co_return;
  }
  if (session.ended() || unicode::trimSpace(*text).empty()) co_return;
  report(ctx.events, "heard", {{"text", *text}, {"addressed", true}, {"road", "push-to-talk"}});
  // "стоп" alone asks nothing: it stops an answer that began while the key was held, if any.
  if (isStopWord(*text)) {
    if (session.interrupt) (void)session.interrupt();
    co_return;
  }
  session.enqueue(*text);
}

// One hold of the key, from its press: records until the release, the capture window or the
// session's end, and hands what was heard to recognition when it is worth it. An error only
// when the key's source ended meanwhile.
Task<Status> hold(const PushToTalkContext& ctx, KeySource& keys, const VoiceListener& session, TaskGroup& heard) {
  const auto pressed = std::chrono::steady_clock::now();
  std::string pcm;
  int voiced = 0;
  const FrameConsumer keep = [&](std::string_view f) {
    pcm.append(f);
    voiced += level(f) >= ctx.cfg.vadThreshold ? 1 : 0;
    return true;
  };
  auto capture = capturePCM(ctx.captureWindow, keep);
  auto released = untilRelease(keys);
  auto sessionEnd = session.untilEnded();
  notePress(ctx, true);
  auto outcome = co_await (std::move(capture) || std::move(released) || std::move(sessionEnd));
  notePress(ctx, false);
  const auto held = std::chrono::steady_clock::now() - pressed;
  if (co_await cancelled()) co_return Status{};
  if (outcome.index() == 0) {
    // The window is over (what was heard is used; the release comes later and is passed
    // over), or the recorder failed.
    if (const Status& st = std::get<0>(outcome); !st) {
      log::line("microphone: " + st.error().text);
      co_return Status{};
    }
  }
  if (outcome.index() == 1) {
    if (const Status& st = std::get<1>(outcome); !st) co_return st;
  }
  if (outcome.index() == 2 || session.ended()) co_return Status{};
  if (held < kShortestHold || voiced < kMinVoicedFrames) co_return Status{};
  heard.start(transcribeHold(ctx, session, std::move(pcm)));
  co_return Status{};
}

// Presses and releases until the source ends (its error) or the wait is cancelled.
Task<Status> watch(const PushToTalkContext& ctx, KeySource& keys, TaskGroup& heard) {
  for (;;) {
    const Result<KeyEdge> edge = co_await keys.next();
    if (!edge) co_return edge.error();
    // A release without its press (the press was passed over, or came before the watch).
    if (*edge == KeyEdge::release) continue;
    const std::optional<VoiceListener> session = ctx.current();
    if (!session || session->ended()) continue;  // no game to ask for
    // An answer being told stops for the press, which then records the next question. Whatever
    // else holds the gate (the listen command, recording) keeps the microphone, and the press
    // does nothing.
    if (ctx.gate.busy() && !(session->interrupt && session->interrupt())) continue;
    const Status st = co_await hold(ctx, keys, *session, heard);
    if (!st) co_return st;
  }
}

}  // namespace

Result<std::unique_ptr<KeySource>> openKeySource(const asio::any_io_executor& ex, const PttKey& key) {
  std::string why;
  if (const char* display = std::getenv("DISPLAY"); display != nullptr && *display != '\0') {
    auto x11 = openX11Keys(ex, key, display);
    if (x11) return x11;
    why = x11.error().text + "; ";
  } else {
    why = "DISPLAY is not set; ";
  }
  auto device = openEvdevKeys(ex, key);
  if (device) return device;
  return Error(why + device.error().text);
}

Task<void> pushToTalk(PushToTalkContext ctx) {
  if (ctx.cfg.micMode != MicMode::ptt) co_return;
  const PttKey* key = pttKeyFor(ctx.cfg.pttKey);
  if (key == nullptr) {
    log::line(kPttLog + ("ptt_key " + std::to_string(ctx.cfg.pttKey)) +
              " is no key this program can watch on Linux; choose another" + kSeeReadme);
    co_return;
  }
  // Cancelled, it ends at its next wait; the recognitions under way end with it.
  co_await asio::this_coro::throw_if_cancelled(false);
  TaskGroup heard(co_await asio::this_coro::executor);
  std::string lastWhy;
  for (;;) {
    if (co_await cancelled()) break;
    auto source = ctx.open(co_await asio::this_coro::executor, *key);
    if (source) {
      lastWhy.clear();
      KeySource& keys = **source;
      log::line(kPttLog + std::string(key->name) + " on " + keys.where());
      const Status ended = co_await watch(ctx, keys, heard);
      if (co_await cancelled()) break;
      log::line(kPttLog + keys.where() + " ended: " + ended.error().text +
                "; looking for the key again when a game connects");
    } else if (source.error().text != lastWhy) {
      lastWhy = source.error().text;
      log::line(kPttLog + ("cannot watch " + std::string(key->name) + ": ") + lastWhy + kSeeReadme);
    }
    const bool started = co_await ctx.gate.sessionStarted();
    if (!started) break;
  }
  co_await heard.stop();
}

}  // namespace tamiro
