#include "app/service_checks.hpp"

#include <string>
#include <string_view>

#include "config/config.hpp"
#include "services/model_client.hpp"
#include "services/self_check.hpp"
#include "services/speech.hpp"
#include "util/json.hpp"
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

// The question -check asks, written as -check writes it.
std::string checkChatBody(const Config& cfg) {
  json::Writer w;
  w.beginObject();
  w.key("messages");
  w.beginArray();
  w.beginObject();
  w.key("role");
  w.string("user");
  w.key("content");
  w.string(kCheckQuestion);
  w.endObject();
  w.endArray();
  w.key("model");
  w.string(cfg.llmModel);
  w.key("stream");
  w.boolean(false);
  w.endObject();
  return w.take();
}

Task<Status> checkChat(const Config& cfg, const HttpClient& client) {
  auto reply = co_await postBody(client, cfg.llmURL, cfg.llmKey, std::string(kJsonContentType), checkChatBody(cfg));
  if (!reply) co_return reply.error();
  if (reply->find(kCheckChoicesMark) == std::string::npos) co_return Error(kMissingChoices);
  co_return Status{};
}

}  // namespace

Task<void> checkServices(const Config& cfg, const HttpClient& client, StatusEvents& events) {
  noteCheck(events, "chat", co_await checkChat(cfg, client));

  auto audio = co_await synthesize(cfg, client, kCheckGreeting);
  if (audio && !looksLikeWAV(*audio)) audio = Error(kNotWAV);
  noteCheck(events, "synthesis", audio ? Status{} : Status(audio.error()));
  if (!audio) {
    noteCheck(events, "recognition", Error(kRecognitionNeedsSynthesis));
    co_return;
  }

  auto text = co_await transcribe(cfg, client, *audio);
  if (text && text->empty()) text = Error(kEmptyTranscript);
  noteCheck(events, "recognition", text ? Status{} : Status(text.error()));
}

}  // namespace tamiro
