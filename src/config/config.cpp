/*
 * Turns configuration bytes into a checked Config and writes a Config back as JSON. Both
 * directions run through the field list of ConfigFile, so a key added there is read and written
 * alike. Decoding fills the Config directly, except for the mode and the address, which stay text
 * until parseConfig has checked them. Checks run in a fixed order (JSON, mode, microphone numbers,
 * address), and the first failure is the one returned.
 */
#include "config/config.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "util/fs.hpp"
#include "util/json.hpp"

namespace tamiro {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::int64_t kMinPTTKey = 1, kMaxPTTKey = 254;
constexpr double kMinVAD = 1.0, kMaxVAD = 32767.0;

constexpr const char* kBadMicMode = "mic_mode: off, ptt or wake_word";
constexpr const char* kBadMicSettings = "invalid microphone settings";
constexpr const char* kBadListen = "listen must be a numeric loopback address";

// Splits "host:port" or "[v6]:port" as network addresses are usually split.
bool splitHostPort(std::string_view s, std::string& host, std::string& port) {
  if (!s.empty() && s[0] == '[') {
    const auto close = s.find(']');
    // A port part must follow the bracket at once: in "[::1]:80" the bracket is at 4 and the colon
    // at 5, while a bare "[::1]" fails.
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    return host.find_first_of("[]") == std::string::npos && port.find_first_of("[]:") == std::string::npos;
  }
  // Splitting at the last colon leaves any earlier one in the host, where the check below refuses
  // it: "::1:80" gives host "::1" and fails, so IPv6 needs brackets.
  const auto colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  host = s.substr(0, colon);
  port = s.substr(colon + 1);
  return host.find_first_of("[]:") == std::string::npos && port.find_first_of("[]") == std::string::npos;
}

bool isLoopback(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;  // names and zones fail here
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// The file's view of the record: the members as the file names them, the mode and the address
// as written until they are checked.
struct ConfigFile {
  // Borrowed, so the Config must outlive this view.
  Config& cfg;
  // Taken from the Config, so encoding needs no extra step for the mode; `listen` starts empty and
  // encodeConfig has to fill it.
  std::string micMode{micModeName(cfg.micMode)};
  std::string listen;

  template <class V>
  void fields(V& v) {
    v("update_url", cfg.updateURL);
    v("update_public_key", cfg.updatePublicKey);
    v("require_address", cfg.requireAddress);
    v("mic_mode", micMode);
    v("ptt_key", cfg.pttKey);
    v("vad_threshold", cfg.vadThreshold);
    v("custom_name", cfg.customName);
    v("personality", cfg.personality);
    v("listen", listen);
    v("llm_url", cfg.llmURL);
    v("llm_model", cfg.llmModel);
    v("llm_key", cfg.llmKey);
    v("stt_url", cfg.sttURL);
    v("stt_model", cfg.sttModel);
    v("stt_key", cfg.sttKey);
    v("tts_url", cfg.ttsURL);
    v("tts_model", cfg.ttsModel);
    v("tts_voice", cfg.ttsVoice);
    v("tts_key", cfg.ttsKey);
    v("voice_enabled", cfg.voiceEnabled);
    v("stream_answers", cfg.streamAnswers);
    v("barge_in", cfg.bargeIn);
    v("status_page", cfg.statusPage);
  }
};

constexpr std::pair<MicMode, std::string_view> kMicModeNames[] = {
    {MicMode::off, "off"}, {MicMode::ptt, "ptt"}, {MicMode::wakeWord, "wake_word"}};

}  // namespace

std::string_view micModeName(MicMode mode) {
  for (const auto& [m, name] : kMicModeNames)
    if (m == mode) return name;
  return {};
}

std::optional<MicMode> micModeNamed(std::string_view name) {
  for (const auto& [m, n] : kMicModeNames)
    if (n == name) return m;
  return std::nullopt;
}

std::optional<ListenAddress> parseListen(std::string_view text) {
  ListenAddress a{std::string(text), {}, {}};
  if (!splitHostPort(text, a.host, a.port) || !isLoopback(a.host)) return std::nullopt;
  return a;
}

Result<Config> parseConfig(std::string_view bytes, std::string_view envKey) {
  Config cfg;
  ConfigFile file{cfg};
  if (bytes.size() >= 3 && bytes.substr(0, 3) == kByteOrderMark) bytes.remove_prefix(3);
  if (auto st = json::decode(bytes, file); !st) return st.error();
  const auto mode = micModeNamed(file.micMode);
  if (!mode) return Error(kBadMicMode);
  cfg.micMode = *mode;
  // The threshold tests are negated because every comparison with NaN is false: this form rejects
  // NaN, where `< kMinVAD` would let it through.
  if (cfg.pttKey < kMinPTTKey || cfg.pttKey > kMaxPTTKey || !(cfg.vadThreshold >= kMinVAD) ||
      !(cfg.vadThreshold <= kMaxVAD))
    return Error(kBadMicSettings);
  // Must come after decoding, or the file's llm_key would replace the environment's.
  if (!envKey.empty()) cfg.llmKey = std::string(envKey);
  auto listen = parseListen(file.listen);
  if (!listen) return Error(kBadListen);
  cfg.listen = std::move(*listen);
  return cfg;
}

Result<Config> loadConfig(const std::string& path) {
  auto bytes = fs::readFile(path);
  if (!bytes) return bytes.error();
  const char* env = std::getenv(kLLMKeyVariable);
  // getenv gives null for an unset variable, and a string_view must not be built from null.
  return parseConfig(*bytes, env != nullptr ? env : "");
}

std::string encodeConfig(const Config& cfg) {
  // ConfigFile needs a Config it may modify, and `cfg` is const.
  Config copy = cfg;
  ConfigFile file{copy};
  file.listen = cfg.listen.text;
  return json::encode(file);
}

}  // namespace tamiro
