#include "services/self_check.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "services/model_client.hpp"
#include "services/speech.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace tamiro {
namespace {

constexpr std::string_view kQuestion = "Ответь одним словом: привет";
constexpr std::string_view kGreeting = "Привет! Я Тамиро.";
// Any chat completion carries this member; the reply is searched for the bytes, not decoded.
constexpr std::string_view kChoicesMark = "choices";
// A WAV file opens with this mark and its header alone is this long.
constexpr std::string_view kWAVMark = "RIFF";
constexpr std::size_t kMinWAVBytes = 44;
constexpr mode_t kOwnerOnlyFile = 0600;

// The chat request: one user message written "role" then "content", no tools, no streaming.
struct CheckMessage {
  std::string role, content;

  template <class V>
  void fields(V& v) {
    v("role", role);
    v("content", content);
  }
};

struct CheckChat {
  std::vector<CheckMessage> messages;
  std::string model;
  bool stream = false;

  template <class V>
  void fields(V& v) {
    v("messages", messages);
    v("model", model);
    v("stream", stream);
  }
};

// Whether synthesized audio is a WAV file: at least a header long, opening with "RIFF".
bool looksLikeWAV(std::string_view audio) {
  return audio.size() >= kMinWAVBytes && audio.substr(0, kWAVMark.size()) == kWAVMark;
}

// Creates the file owner-only, or empties an existing one, and writes `bytes` whole.
Status writeFile(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kOwnerOnlyFile);
  if (fd < 0) return fs::errnoError("open", path);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = fs::errnoError("write", path);
      ::close(fd);
      return e;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return fs::errnoError("close", path);
  return {};
}

}  // namespace


Task<Status> checkChat(const Config& cfg, const HttpClient& client) {
  const CheckChat chat{{CheckMessage{"user", std::string(kQuestion)}}, cfg.llmModel, false};
  // Sent as `postJSON` would send it, but with the message's members in record order.
  auto reply = co_await postBody(client, cfg.llmURL, cfg.llmKey, "application/json", json::encode(chat));
  if (!reply) co_return reply.error();
  if (reply->find(kChoicesMark) == std::string::npos) co_return Error(kMissingChoices);
  co_return Status{};
}

Task<Result<std::string>> checkSynthesis(const Config& cfg, const HttpClient& client) {
  auto audio = co_await synthesize(cfg, client, kGreeting);
  if (audio && !looksLikeWAV(*audio)) co_return Error(kNotWAV);
  co_return audio;
}

Task<Status> checkRecognition(const Config& cfg, const HttpClient& client, std::string_view wav) {
  auto text = co_await transcribe(cfg, client, wav);
  if (!text) co_return text.error();
  if (text->empty()) co_return Error(kEmptyTranscript);
  co_return Status{};
}

Task<Status> checkAPIs(const Config& cfg, const HttpClient& client, const std::string& dir,
                       CheckProgress progress) {
  const auto said = [&](std::string_view service, Status outcome) {
    if (progress) progress(service, outcome);
    return outcome;
  };
  if (Status st = said("chat", co_await checkChat(cfg, client)); !st) co_return st;
  auto audio = co_await checkSynthesis(cfg, client);
  if (Status st = said("synthesis", audio ? Status{} : Status(audio.error())); !st) co_return st;
  if (Status st = said("recognition", co_await checkRecognition(cfg, client, *audio)); !st) co_return st;

  log::line(kRoundTripVerified);
  co_return writeFile(fs::join(dir, kTestVoiceFile), *audio);
}

}  // namespace tamiro
