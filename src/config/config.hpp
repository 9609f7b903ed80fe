// The configuration record, read once at start-up and read-only afterwards (no locking).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tamiro {

// How the microphone is used: not at all, push-to-talk, or listening for the companion's name.
enum class MicMode { off, ptt, wakeWord };

// The configuration's names of the modes: "off", "ptt", "wake_word".
std::string_view micModeName(MicMode mode);
std::optional<MicMode> micModeNamed(std::string_view name);

// Where the endpoint listens, as `listen` gives it: "HOST:PORT" or "[HOST]:PORT".
struct ListenAddress {
  std::string text;  // as configured
  std::string host;  // the numeric address, without brackets
  std::string port;  // as written; listening fails when it is no port number
};

// The address of `text` when it is a numeric loopback address with a port: 127.0.0.0/8 (also
// IPv4-mapped) or ::1. None for anything else (names, zones, other addresses).
std::optional<ListenAddress> parseListen(std::string_view text);

struct Config {
  std::string updateURL;
  std::string updatePublicKey;
  bool requireAddress = false;
  MicMode micMode = MicMode::wakeWord;
  std::int64_t pttKey = 119;
  double vadThreshold = 500.0;
  std::string customName = "Тамиро";
  std::string personality;
  ListenAddress listen;
  std::string llmURL;
  std::string llmModel;
  std::string llmKey;
  std::string sttURL;
  std::string sttModel;
  std::string sttKey;
  std::string ttsURL;
  std::string ttsModel;
  std::string ttsVoice;
  std::string ttsKey;
  bool voiceEnabled = false;
  // Read model replies as they are written and tell (and speak) them sentence by sentence.
  bool streamAnswers = false;
  // In wake-word mode, keep listening while the companion answers: naming it stops the answer.
  bool bargeIn = false;
  // Serve the status page (and its settings) at / on the endpoint's address.
  bool statusPage = false;
};

inline constexpr const char* kLLMKeyVariable = "TAMIRO_LLM_KEY";

// Decodes and checks configuration file bytes; `envKey` is the value of TAMIRO_LLM_KEY (or
// empty). Every failure's text is the line the program logs before it exits.
Result<Config> parseConfig(std::string_view bytes, std::string_view envKey);

// Reads the file at `path` and parses it with the environment's key.
Result<Config> loadConfig(const std::string& path);

// The record as a configuration file's JSON object: every key, in the record's order.
std::string encodeConfig(const Config& cfg);


}  // namespace tamiro
