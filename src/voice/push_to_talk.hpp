// Push-to-talk (mic_mode "ptt"): while a game is connected, holding the key records the
// microphone, and letting go has what was said transcribed once and queued whole as a question
// of that session; no name is needed. A hold shorter than kShortestHold, or with fewer than two
// voiced frames, sends nothing to the recognition service. A hold is cut at the capture window
// and what was heard is used. A press while an answer is told stops it first; a press while the
// listen command records does nothing. A hold that was only a stop word ("стоп") goes to no
// model: it stops an answer begun meanwhile.
//
// The key comes from the X server when DISPLAY is set, else from an input device (x11_keys,
// evdev_keys). `pushToTalk` is a coroutine on the loop for the life of the process: it waits
// on the key's source (woken only by input), on the recorder while the key is held, and on
// recognition calls (bounded by the HTTP client's limit), which run beside it so that the next
// press is heard at once. Idle, it runs no child process. A source that ends (the X server or
// the device gone) is logged and looked for again when a new session starts; without one the
// service runs on and chat works. It returns at once in modes other than "ptt", otherwise when
// it is cancelled (the end of the process).
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "util/coro.hpp"
#include "util/result.hpp"
#include "voice/audio_loop.hpp"
#include "voice/key_source.hpp"
#include "voice/ptt_keys.hpp"

namespace tamiro {

struct Config;
class HttpClient;
class StatusEvents;
class VoiceGate;

inline constexpr std::chrono::milliseconds kShortestHold{300};

using KeySourceOpener =
    std::function<Result<std::unique_ptr<KeySource>>(const boost::asio::any_io_executor&, const PttKey&)>;

// X11 when DISPLAY is set, else the readable input devices with the key; the error says
// why neither serves.
Result<std::unique_ptr<KeySource>> openKeySource(const boost::asio::any_io_executor& ex, const PttKey& key);

// What push-to-talk works with; all of it outlives it.
struct PushToTalkContext {
  const Config& cfg;
  const HttpClient& client;  // the recognition service
  VoiceGate& gate;           // held while the companion answers or the listen command records
  std::function<std::optional<VoiceListener>()> current;  // the session of the moment, if any
  KeySourceOpener open = openKeySource;
  std::chrono::milliseconds captureWindow = kCaptureWindow;  // the longest hold heard
  StatusEvents* events = nullptr;  // the status page's, when it is on
};

Task<void> pushToTalk(PushToTalkContext ctx);

}  // namespace tamiro
