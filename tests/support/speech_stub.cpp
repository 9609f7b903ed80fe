/*
 * Builds the WAV and JSON replies that three loopback HTTP stubs hand out, and takes multipart
 * bodies apart. A request reaches a lambda set up in the SpeechServices constructor, which copies
 * the current reply under mu_; the setters swap replies under the same lock. Synthesis can go
 * through a test's handler instead, and recognition uses up a one-shot reply before the standing
 * one. parseForm cuts a body at its boundaries and hands each piece to parsePart, stopping at the
 * first error.
 */
#include "support/speech_stub.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "util/json.hpp"

namespace tamiro::test {
namespace {

constexpr double kToneHz = 440.0;
// Peak sample value, about a quarter of the 16-bit full scale, so the tone cannot clip.
constexpr double kToneAmplitude = 8000.0;
constexpr std::uint16_t kPCMFormat = 1;
constexpr std::uint16_t kMono = 1;
constexpr std::uint16_t kSampleBits = 16;
constexpr std::uint16_t kSampleBytes = kSampleBits / 8;
constexpr std::uint32_t kFmtChunkBytes = 16;
// RIFF size counts everything after its own field: "WAVE", the fmt chunk and the data header.
constexpr std::uint32_t kRiffOverhead = 4 + (8 + kFmtChunkBytes) + 8;
constexpr std::int64_t kMillisPerSecond = 1000;

constexpr std::string_view kCRLF = "\r\n";
constexpr std::string_view kFormType = "multipart/form-data; boundary=";
constexpr std::string_view kFormData = "form-data";

constexpr const char* kChatReply =
    R"({"id":"chatcmpl-test","object":"chat.completion","model":"chat-test",)"
    R"("choices":[{"index":0,"message":{"role":"assistant","content":"Привет"},)"
    R"("finish_reason":"stop"}]})";

// Appends the low `bytes` bytes of `v`, least significant first: 16000 (0x3E80) in two bytes goes
// out as 80 3E.
void putLE(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

StubResponse transcriptReply(std::string_view text) {
  return StubResponse::text(200, R"({"text":)" + json::quote(text) + "}", "application/json");
}

// Reads a quoted string with backslash escapes from the front of `s`, leaving `s` after it.
std::optional<std::string> takeQuoted(std::string_view& s) {
  if (s.empty() || s.front() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    // A backslash makes the next character literal, so an escaped quote does not end the value. A
    // backslash as the last character leaves the string unterminated, and `s` is then left as it
    // was.
    if (s[i] == '\\' && ++i == s.size()) break;
    out += s[i];
  }
  return std::nullopt;
}

Result<FormPart> parsePart(std::string_view raw) {
  FormPart part;
  // The header block ends with an empty line; a part without headers starts with one.
  std::size_t end = raw.substr(0, kCRLF.size()) == kCRLF ? 0 : raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return Error("part without the empty line after its headers");
  std::string_view block = raw.substr(0, end);
  // Without headers only the leading CRLF is skipped; otherwise four bytes go, the CRLF of the
  // last header line and the empty line.
  part.body = std::string(raw.substr(end == 0 ? kCRLF.size() : end + 2 * kCRLF.size()));
  while (!block.empty()) {
    const auto eol = block.find(kCRLF);
    const std::string_view line = block.substr(0, eol);
    // The last header line has no CRLF left inside the block, so finding none empties the block
    // and ends the loop.
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + kCRLF.size());
    const auto colon = line.find(": ");
    if (colon == std::string_view::npos || colon == 0)
      return Error("bad part header line: " + std::string(line));
    part.headers.emplace_back(std::string(line.substr(0, colon)),
                              std::string(line.substr(colon + 2)));
  }
  auto disposition = part.header("Content-Disposition");
  if (!disposition) return Error("part without Content-Disposition");
  std::string_view d = *disposition;
  if (d.substr(0, kFormData.size()) != kFormData) return Error("not form-data: " + *disposition);
  d.remove_prefix(kFormData.size());
  bool named = false;
  while (!d.empty()) {
    // One round per parameter: in `form-data; name="file"; filename="a.wav"` takeQuoted leaves `d`
    // just after each closing quote, so the next round must start at "; " again. If a parameter is
    // repeated, the last value wins.
    if (d.substr(0, 2) != "; ") return Error("bad Content-Disposition: " + *disposition);
    d.remove_prefix(2);
    const auto eq = d.find('=');
    if (eq == std::string_view::npos) return Error("bad Content-Disposition: " + *disposition);
    const std::string_view key = d.substr(0, eq);
    d.remove_prefix(eq + 1);
    auto value = takeQuoted(d);
    if (!value) return Error("unquoted Content-Disposition value: " + *disposition);
    if (key == "name") {
      part.name = *value;
      named = true;
    } else if (key == "filename") {
      part.fileName = *value;
    } else {
      return Error("unexpected Content-Disposition parameter: " + std::string(key));
    }
  }
  if (!named) return Error("part without a field name");
  return part;
}

}  // namespace

StubResponse streamedSynthesis(std::string_view wav, const StreamedWAV& pace) {
  StubResponse r;
  r.headers.emplace_back("Content-Type", "audio/wav");
  // Clamped so that a short `wav` is sent whole in the first part and the substr for the rest
  // stays in range.
  const std::size_t head = std::min(pace.firstBytes, wav.size());
  r.parts.push_back({pace.first, std::string(wav.substr(0, head)), {}});
  const std::string_view rest = wav.substr(head);
  const std::size_t parts = std::max<std::size_t>(1, pace.parts);
  for (std::size_t n = 0; n < parts; ++n) {
    // Checked before part n is added: 0 resets right after the first bytes, and a value of `parts`
    // or more never resets.
    if (pace.breakAfter && n == *pace.breakAfter) {
      r.partsEnd = StubResponse::Action::kReset;
      break;
    }
    // Multiplying before dividing spreads the remainder and loses no byte: 10 bytes in 3 parts are
    // cut at 0, 3, 6 and 10.
    const std::size_t from = rest.size() * n / parts, to = rest.size() * (n + 1) / parts;
    r.parts.push_back({pace.every, std::string(rest.substr(from, to - from)), {}});
  }
  return r;
}

std::string toneWAV(std::chrono::milliseconds length, std::uint32_t sampleRate) {
  // The defaults, 200 ms at 22050 Hz, give 4410 samples and 8820 data bytes, so the RIFF size
  // field holds 36 + 8820 = 8856.
  const auto samples = static_cast<std::uint32_t>(length.count() * sampleRate / kMillisPerSecond);
  const std::uint32_t dataBytes = samples * kSampleBytes;
  std::string wav = "RIFF";
  putLE(wav, kRiffOverhead + dataBytes, 4);
  wav += "WAVEfmt ";
  putLE(wav, kFmtChunkBytes, 4);
  putLE(wav, kPCMFormat, 2);
  putLE(wav, kMono, 2);
  putLE(wav, sampleRate, 4);
  putLE(wav, sampleRate * kSampleBytes * kMono, 4);
  putLE(wav, kSampleBytes * kMono, 2);
  putLE(wav, kSampleBits, 2);
  wav += "data";
  putLE(wav, dataBytes, 4);
  for (std::uint32_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / sampleRate;
    const auto s =
        static_cast<std::int16_t>(kToneAmplitude * std::sin(2 * std::numbers::pi * kToneHz * t));
    // The unsigned cast keeps the two's complement bits, so -2 is written as FE FF.
    putLE(wav, static_cast<std::uint16_t>(s), 2);
  }
  return wav;
}

// Names are compared exactly, case included, and the first match wins.
std::optional<std::string> FormPart::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return std::nullopt;
}

Result<Form> parseForm(std::string_view contentType, std::string_view body) {
  if (contentType.substr(0, kFormType.size()) != kFormType)
    return Error("content type is not multipart/form-data: " + std::string(contentType));
  Form form;
  form.boundary = std::string(contentType.substr(kFormType.size()));
  if (form.boundary.empty()) return Error("empty boundary");
  const std::string open = "--" + form.boundary + "\r\n";
  // The leading CRLF belongs to the separator, not to the part before it, so a part body that ends
  // in a line break keeps its own.
  const std::string between = "\r\n--" + form.boundary + "\r\n";
  const std::string close = "\r\n--" + form.boundary + "--\r\n";
  if (body.substr(0, open.size()) != open) return Error("body does not open with the boundary");
  // The size check comes first: it keeps the subtractions from wrapping and the opening and
  // closing boundaries from sharing bytes.
  if (body.size() < open.size() + close.size() || body.substr(body.size() - close.size()) != close)
    return Error("body does not end with the closing boundary");
  std::string_view rest = body.substr(open.size(), body.size() - open.size() - close.size());
  const std::string delimiter = "\r\n--" + form.boundary;
  for (;;) {
    const auto next = rest.find(between);
    const std::string_view raw = rest.substr(0, next);
    // A piece cut at full separators can still hold a boundary not followed by CRLF, such as a
    // closing one that comes too early.
    if (raw.find(delimiter) != std::string_view::npos) return Error("stray boundary inside a part");
    auto part = parsePart(raw);
    if (!part) return part.error();
    form.parts.push_back(std::move(*part));
    // Must come before remove_prefix, because adding to npos would wrap round to a small offset.
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + between.size());
  }
  return form;
}

// Members are built in declaration order: wav_ is ready when synthesisReply_ is made from it, and
// the replies and mu_ exist before the stubs whose handlers use them.
SpeechServices::SpeechServices()
    : wav_(toneWAV()),
      chatReply_(StubResponse::text(200, kChatReply, "application/json")),
      synthesisReply_(StubResponse::text(200, wav_, "audio/wav")),
      recognitionReply_(transcriptReply(kStubTranscript)),
      chat_([this](const StubRequest&) { return reply(chatReply_); }),
      synthesis_([this](const StubRequest& r) {
        std::function<StubResponse(const StubRequest&)> handler;
        {
          // The handler is copied out and called with the lock released, so it may take its time
          // or call a setter. reply() also locks mu_, which is not recursive, and would deadlock
          // inside this block.
          std::lock_guard lock(mu_);
          handler = synthesisHandler_;
        }
        return handler ? handler(r) : reply(synthesisReply_);
      }),
      recognition_([this](const StubRequest&) { return recognitionReply(); }) {}

void SpeechServices::configure(Config& cfg) const {
  cfg.llmURL = chat_.url("/v1/chat/completions");
  cfg.llmModel = kStubLLMModel;
  cfg.llmKey = kStubLLMKey;
  cfg.sttURL = recognition_.url("/v1/audio/transcriptions");
  cfg.sttModel = kStubSTTModel;
  cfg.sttKey = kStubSTTKey;
  cfg.ttsURL = synthesis_.url("/v1/audio/speech");
  cfg.ttsModel = kStubTTSModel;
  cfg.ttsVoice = kStubTTSVoice;
  cfg.ttsKey = kStubTTSKey;
}

// `which` refers to a member, so it must be a reference: passing by value would copy the reply
// before the lock is taken.
StubResponse SpeechServices::reply(const StubResponse& which) const {
  std::lock_guard lock(mu_);
  return which;
}

void SpeechServices::setChatReply(StubResponse r) {
  std::lock_guard lock(mu_);
  chatReply_ = std::move(r);
}

void SpeechServices::setSynthesisReply(StubResponse r) {
  std::lock_guard lock(mu_);
  synthesisReply_ = std::move(r);
}

// An empty handler brings the fixed synthesis reply back.
void SpeechServices::setSynthesisHandler(std::function<StubResponse(const StubRequest&)> handler) {
  std::lock_guard lock(mu_);
  synthesisHandler_ = std::move(handler);
}

void SpeechServices::setTranscript(std::string_view text) {
  setRecognitionReply(transcriptReply(text));
}

void SpeechServices::setRecognitionReply(StubResponse r) {
  std::lock_guard lock(mu_);
  recognitionReply_ = std::move(r);
}

void SpeechServices::setNextTranscript(std::string_view text) {
  setNextRecognitionReply(transcriptReply(text));
}

// Holds one reply, not a queue: a second call before the next request replaces the first.
void SpeechServices::setNextRecognitionReply(StubResponse r) {
  std::lock_guard lock(mu_);
  nextRecognitionReply_ = std::move(r);
}

StubResponse SpeechServices::recognitionReply() {
  std::lock_guard lock(mu_);
  if (!nextRecognitionReply_) return recognitionReply_;
  StubResponse once = std::move(*nextRecognitionReply_);
  // Moving out of an optional leaves it engaged, so without the reset the next request would get
  // the moved-from reply.
  nextRecognitionReply_.reset();
  return once;
}

// The three counts are read one after another with no common lock, so the sum is a snapshot only
// while no requests are arriving.
std::size_t SpeechServices::requestCount() const {
  return chat_.requests().size() + synthesis_.requests().size() + recognition_.requests().size();
}

}  // namespace tamiro::test
