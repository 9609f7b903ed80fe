// The process record, one per process. `cfg`, `dir`, `client` and `limits` are set before
// anything starts and only read afterwards, but for a save from the status page, which assigns
// `cfg` in place on the loop (everything that keeps a reference to it then reads the new values
// at its next look; app/status_page.cpp says why no call mixes the two). `loop` is the one event loop: the endpoint runs it
// in service mode, the one-shot modes on the entry's thread. Everything else is the loop's
// alone: it admits and ends game sessions, holds the voice gate and runs the audio loop
// (tests read it there too).
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "bridge/world_request.hpp"
#include "config/config.hpp"
#include "dialogue/companion.hpp"
#include "link/session.hpp"
#include "services/http_client.hpp"
#include "update/version.hpp"
#include "util/status_events.hpp"
#include "util/voice_gate.hpp"
#include "util/wakeup.hpp"
#include "voice/audio_loop.hpp"

namespace tamiro {

inline constexpr std::string_view kVersion = kProgramVersion;
inline constexpr std::chrono::seconds kHeaderTimeout{5};
inline constexpr std::chrono::seconds kHandshakeTimeout{5};

// The time limits of the game link, the add-on and the endpoint. The program runs with these
// values; tests shorten them so that none waits out a real limit.
struct Limits {
  LinkLimits link;
  std::chrono::milliseconds reply = kReplyTimeout;
  std::chrono::milliseconds header = kHeaderTimeout;
  // The audio loop's pause after a failed capture.
  std::chrono::milliseconds captureErrorPause = kCaptureErrorPause;
  // The longest push-to-talk hold heard.
  std::chrono::milliseconds pushToTalkWindow = kCaptureWindow;
};

struct App {
  // `clientTimeout` is the HTTP client's overall limit per request; tests shorten it.
  explicit App(std::chrono::milliseconds clientTimeout = kRequestTimeout)
      : client(loop.get_executor(), clientTimeout) {}

  Config cfg;
  std::string dir;
  std::string configPath;  // the file `cfg` was read from: the status page's settings write it
  Limits limits;

  // On the loop: held while an answer or a listen command runs; poked when a session becomes
  // active. What the audio loop waits for while it has nothing to hear, and what ends a capture.
  VoiceGate voice;

  std::shared_ptr<Companion> active;  // the one connected game, or none
  bool admitting = false;             // a /ws handshake is under way (it will become `active`)
  // The status page's events, on the loop: only with `status_page` on (the endpoint makes them).
  std::unique_ptr<StatusEvents> events;
  // On the loop: poked when the status page has saved settings into `cfg`.
  Wakeup settingsChanged;

  // After everything the loop's tasks use: tasks still suspended when the App goes are
  // destroyed with the loop, and find all of it still there.
  boost::asio::io_context loop{1};
  // On `loop`, and destroyed before it; its calls under way end then.
  HttpClient client;

  DialogueContext dialogue() {
    return DialogueContext{cfg, dir, client, voice, limits.reply, events.get()};
  }
};

}  // namespace tamiro
