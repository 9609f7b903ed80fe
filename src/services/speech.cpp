/*
 * Turns text into audio and audio into text, each with one POST through `postBody`. Synthesis
 * sends a JSON body and returns the reply's bytes unexamined, so a caller that needs WAV must
 * check for it. Recognition sends a multipart form and decodes a JSON reply. The calls share no
 * state, and an error from `postBody` reaches the caller unchanged.
 */
#include "services/speech.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "config/config.hpp"
#include "services/model_client.hpp"
#include "services/multipart.hpp"
#include "util/json.hpp"
#include "util/unicode.hpp"

namespace tamiro {
namespace {

constexpr const char* kSynthesisFormat = "wav";
// Normal speaking rate; written as the number 1.
constexpr double kSynthesisSpeed = 1.0;
// The companion speaks and listens in Russian only.
constexpr const char* kRecognitionLanguage = "ru";
constexpr const char* kRecordingFileName = "voice.wav";

// The one member of a recognition reply the program reads.
struct Transcript {
  std::string text;

  template <class V>
  void fields(V& v) {
    v("text", text);
  }
};

}  // namespace

std::string synthesisBody(const Config& cfg, std::string_view text) {
  const boost::json::value payload = boost::json::object{
      {"input", text},
      {"model", cfg.ttsModel},
      {"response_format", kSynthesisFormat},
      {"speed", kSynthesisSpeed},
      {"voice", cfg.ttsVoice},
  };
  return json::write(payload);
}

Task<Result<std::string>> synthesize(const Config& cfg, const HttpClient& client, std::string_view text) {
  co_return co_await postBody(client, cfg.ttsURL, cfg.ttsKey, std::string(kJsonContentType), synthesisBody(cfg, text));
}

Task<Result<std::string>> transcribe(const Config& cfg, const HttpClient& client, std::string_view wav) {
  MultipartForm form;
  form.field("model", cfg.sttModel);
  form.field("language", kRecognitionLanguage);
  form.file("file", kRecordingFileName, wav);
  // Taken before `finish`, which spends the form; the header must name the same random boundary
  // that separates the parts in the body.
  const std::string contentType = form.contentType();

  auto reply = co_await postBody(client, cfg.sttURL, cfg.sttKey, contentType, std::move(form).finish());
  if (!reply) co_return reply.error();
  Transcript transcript;
  if (auto st = json::decode(*reply, transcript); !st) co_return st.error();
  // A transcript of nothing but white space becomes an empty string and still counts as success;
  // `checkRecognition` turns that into its own error.
  co_return std::string(unicode::trimSpace(transcript.text));
}

}  // namespace tamiro
