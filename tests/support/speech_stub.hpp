// Stand-ins for the three model services as the self-check and the voice features meet them,
// each a real HTTP server on loopback (HttpStub): speech synthesis answers with a WAV file of a
// short tone, speech recognition answers {"text": <scripted text>} and keeps the uploaded form
// for the test to read, and a minimal chat service answers with a one-choice completion. Every
// reply can be replaced, so a test can script each failure.
//
// Also here: the strict reader of multipart/form-data bodies that the recognition tests use,
// and the tone generator. The stand-ins frame their WAV themselves rather than borrowing the
// program's framing, as a real synthesis service would.
//
// Threads: the handlers run on each stub's I/O thread; the setters and `requests()` may be
// called from any thread and take effect from the next request on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "support/http_stub.hpp"
#include "util/result.hpp"

namespace tamiro::test {

// What `SpeechServices::configure` puts into a configuration.
inline constexpr const char* kStubLLMModel = "chat-test";
inline constexpr const char* kStubLLMKey = "llm-key";
inline constexpr const char* kStubSTTModel = "whisper-test";
inline constexpr const char* kStubSTTKey = "stt-key";
inline constexpr const char* kStubTTSModel = "tts-test";
inline constexpr const char* kStubTTSVoice = "voice-test";
inline constexpr const char* kStubTTSKey = "tts-key";

// The recognition stand-in's text until a test scripts another.
inline constexpr const char* kStubTranscript = "Привет! Я Тамиро.";

inline constexpr std::uint32_t kToneSampleRate = 22050;

// A whole WAV file (RIFF header, 16-bit mono PCM) holding a sine tone.
std::string toneWAV(std::chrono::milliseconds length = std::chrono::milliseconds(200),
                    std::uint32_t sampleRate = kToneSampleRate);

// A synthesis reply as a service that synthesizes as it speaks sends it, with chunked transfer
// encoding: the first `firstBytes` of `wav` after `first`, then the rest in `parts` parts of
// about the same size, one every `every`. With `breakAfter`, the connection is reset after that
// many of those later parts: a body that stops mid-way.
struct StreamedWAV {
  std::chrono::milliseconds first{0};
  std::size_t firstBytes = 0;
  std::size_t parts = 1;
  std::chrono::milliseconds every{0};
  std::optional<std::size_t> breakAfter;
};
StubResponse streamedSynthesis(std::string_view wav, const StreamedWAV& pace);

struct FormPart {
  Headers headers;                      // in the order written
  std::string name;                     // from Content-Disposition
  std::optional<std::string> fileName;  // from Content-Disposition, when given
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
};

struct Form {
  std::string boundary;
  std::vector<FormPart> parts;
};

// Reads a multipart/form-data body, refusing anything but the exact layout: the content type
// "multipart/form-data; boundary=<b>", a body that opens with "--<b>" CRLF, parts separated by
// CRLF "--<b>" CRLF, each part's "Name: value" header lines ended by an empty line with a
// form-data Content-Disposition naming the field (quoted, backslash escapes), and the body
// ending with CRLF "--<b>--" CRLF and nothing after. The error says what broke the layout.
Result<Form> parseForm(std::string_view contentType, std::string_view body);

class SpeechServices {
 public:
  SpeechServices();
  SpeechServices(const SpeechServices&) = delete;
  SpeechServices& operator=(const SpeechServices&) = delete;

  // Points the three services of `cfg` at the stand-ins, with the kStub* models, voice and keys.
  void configure(Config& cfg) const;

  // The default synthesis reply.
  const std::string& wav() const { return wav_; }

  void setChatReply(StubResponse reply);
  void setSynthesisReply(StubResponse reply);
  // Answers each synthesis request with `handler` (on the stub's thread) instead of one fixed
  // reply: a reply that depends on the text, or comes after a time that does.
  void setSynthesisHandler(std::function<StubResponse(const StubRequest&)> handler);
  // The recognition reply becomes {"text": text} with status 200.
  void setTranscript(std::string_view text);
  void setRecognitionReply(StubResponse reply);
  // Answers only the next recognition request with `reply`; later ones get the standing reply
  // again. A test that speaks one utterance per step scripts each step this way, so that a sound
  // heard a second time (the rig replays nothing, but a loaded machine may cut one sound into two
  // utterances) can never carry a step's text into another step.
  void setNextRecognitionReply(StubResponse reply);
  void setNextTranscript(std::string_view text);

  HttpStub& chat() { return chat_; }
  HttpStub& synthesis() { return synthesis_; }
  HttpStub& recognition() { return recognition_; }

  // Every request that reached any of the three.
  std::size_t requestCount() const;

 private:
  StubResponse reply(const StubResponse& which) const;
  StubResponse recognitionReply();

  const std::string wav_;
  mutable std::mutex mu_;  // guards the replies
  StubResponse chatReply_;
  StubResponse synthesisReply_;
  std::function<StubResponse(const StubRequest&)> synthesisHandler_;
  StubResponse recognitionReply_;
  std::optional<StubResponse> nextRecognitionReply_;
  // Declared last: the servers stop (and stop calling the handlers) before the replies go.
  HttpStub chat_;
  HttpStub synthesis_;
  HttpStub recognition_;
};

}  // namespace tamiro::test
