/*
 * Runs the three service calls strictly one after another and publishes each outcome as soon as it
 * is known, so results arrive step by step. A failed synthesis leaves no audio to recognize;
 * recognition then gets an error state of its own rather than none.
 */
#include "app/service_checks.hpp"

#include <string>
#include <string_view>

#include "services/self_check.hpp"
#include "util/status_events.hpp"

namespace tamiro {
namespace {

void noteCheck(StatusEvents& events, std::string_view service, const Status& outcome) {
  const std::string kind = "check." + std::string(service);
  events.state(kind, {{"service", service},
                      {"ok", outcome.ok()},
                      {"text", outcome.ok() ? std::string_view("ok") : std::string_view(outcome.error().text)},
                      {"at", StatusEvents::now()}});
}

}  // namespace

Task<void> checkServices(const Config& cfg, const HttpClient& client, StatusEvents& events) {
  noteCheck(events, "chat", co_await checkChat(cfg, client));
  const auto audio = co_await checkSynthesis(cfg, client);
  noteCheck(events, "synthesis", audio ? Status{} : Status(audio.error()));
  if (!audio) {
    noteCheck(events, "recognition", Error(kRecognitionNeedsSynthesis));
    co_return;
  }
  noteCheck(events, "recognition", co_await checkRecognition(cfg, client, *audio));
}

}  // namespace tamiro
