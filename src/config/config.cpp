#include "config/config.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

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
bool splitHostPort(const std::string& s, std::string& host, std::string& port) {
  if (!s.empty() && s[0] == '[') {
    const auto close = s.find(']');
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    return host.find_first_of("[]") == std::string::npos && port.find_first_of("[]:") == std::string::npos;
  }
  const auto colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  host = s.substr(0, colon);
  port = s.substr(colon + 1);
  return host.find_first_of("[]:") == std::string::npos && port.find_first_of("[]") == std::string::npos;
}

}  // namespace

bool isLoopbackListen(const std::string& listen) {
  std::string host, port;
  if (!splitHostPort(listen, host, port)) return false;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;  // names and zones fail here
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

Result<Config> parseConfig(std::string_view bytes, std::string_view envKey) {
  Config cfg;
  if (bytes.size() >= 3 && bytes.substr(0, 3) == kByteOrderMark) bytes.remove_prefix(3);
  if (auto st = json::decode(bytes, cfg); !st) return st.error();
  if (cfg.micMode != "off" && cfg.micMode != "ptt" && cfg.micMode != "wake_word")
    return Error(kBadMicMode);
  if (cfg.pttKey < kMinPTTKey || cfg.pttKey > kMaxPTTKey || !(cfg.vadThreshold >= kMinVAD) ||
      !(cfg.vadThreshold <= kMaxVAD))
    return Error(kBadMicSettings);
  if (!envKey.empty()) cfg.llmKey = std::string(envKey);
  if (!isLoopbackListen(cfg.listen)) return Error(kBadListen);
  return cfg;
}

Result<Config> loadConfig(const std::string& path) {
  auto bytes = fs::readFile(path);
  if (!bytes) return bytes.error();
  const char* env = std::getenv(kLLMKeyVariable);
  return parseConfig(*bytes, env != nullptr ? env : "");
}

}  // namespace tamiro
