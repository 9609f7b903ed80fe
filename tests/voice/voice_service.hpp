// The service in-process with a stand-in game (with its world add-on) connected, and the
// speech and chat services as stand-ins; the voice features' own tasks are started by the
// test, so each test picks the moment.
#pragma once

#include <boost/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/modes.hpp"
#include "support/addon.hpp"
#include "support/connected.hpp"
#include "support/loop.hpp"
#include "support/speech_stub.hpp"
#include "util/voice_gate.hpp"
#include "voice_helpers.hpp"

namespace tamiro::test {

// The stand-in chat service's answer, as told to the player.
inline constexpr const char* kAnswerTold = "Тамиро: Привет";

struct VoiceService {
  SpeechServices speech;
  WorldAddon addon;
  std::unique_ptr<Connected> c;  // stopped before the stand-ins it talks to

  explicit VoiceService(const std::string& micMode, const std::function<void(Config&)>& configure = {}) {
    c = std::make_unique<Connected>(addon, GameClient::Options{}, [&](Config& cfg) {
      cfg.micMode = *micModeNamed(micMode);
      cfg.vadThreshold = kThreshold;
      speech.configure(cfg);
      if (configure) configure(cfg);
    });
  }

  App& app() { return c->service.app(); }
  // Starts the service's background tasks (the audio loop), as the entry does.
  void startTasks() { startBackgroundTasks(app(), c->service.endpoint()); }
  // Takes or lets go of the voice gate on the loop, as the answer loop and the listen command do.
  void setBusy(bool busy) {
    onLoop(c->loop(), [&] {
      if (busy) {
        held_.emplace(app().voice);
      } else {
        held_.reset();
      }
    });
  }
  GameClient& game() { return *c->game; }
  LogCapture& log() { return c->log; }

  std::vector<StubRequest> recognitions() { return speech.recognition().requests(); }
  bool waitRecognitions(std::size_t n, std::chrono::milliseconds timeout) {
    return eventually([&] { return recognitions().size() >= n; }, timeout);
  }

  // The question of every chat-service request so far: the last "user" message.
  std::vector<std::string> questions() {
    std::vector<std::string> out;
    for (const auto& r : speech.chat().requests()) {
      boost::system::error_code ec;
      const auto v = boost::json::parse(r.body, ec);
      std::string q = "<unreadable>";
      if (!ec && v.is_object() && v.as_object().contains("messages")) {
        for (const auto& m : v.at("messages").as_array())
          if (m.at("role") == "user") q = std::string(m.at("content").as_string());
      }
      out.push_back(q);
    }
    return out;
  }

  // Whether a log line starts with `prefix`.
  bool logged(const std::string& prefix) {
    for (const auto& l : log().lines())
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }

  std::size_t tellsOf(const std::string& text) {
    std::size_t n = 0;
    for (const auto& t : game().tells()) n += t == text;
    return n;
  }

  ~VoiceService() {
    if (held_) setBusy(false);
  }

 private:
  std::optional<VoiceGate::Hold> held_;  // the test's own hold, taken and let go on the loop
};

}  // namespace tamiro::test
