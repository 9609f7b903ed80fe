// The configuration record, read once at start-up and read-only afterwards (no locking).
#pragma once

#include <cstdint>
#include <string>

#include "util/result.hpp"

namespace tamiro {

struct Config {
  std::string updateURL;
  std::string updatePublicKey;
  bool requireAddress = false;
  std::string micMode = "wake_word";
  std::int64_t pttKey = 119;
  double vadThreshold = 500.0;
  std::string customName = "Тамиро";
  std::string personality;
  std::string listen;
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

  template <class V>
  void fields(V& v) {
    v("update_url", updateURL);
    v("update_public_key", updatePublicKey);
    v("require_address", requireAddress);
    v("mic_mode", micMode);
    v("ptt_key", pttKey);
    v("vad_threshold", vadThreshold);
    v("custom_name", customName);
    v("personality", personality);
    v("listen", listen);
    v("llm_url", llmURL);
    v("llm_model", llmModel);
    v("llm_key", llmKey);
    v("stt_url", sttURL);
    v("stt_model", sttModel);
    v("stt_key", sttKey);
    v("tts_url", ttsURL);
    v("tts_model", ttsModel);
    v("tts_voice", ttsVoice);
    v("tts_key", ttsKey);
    v("voice_enabled", voiceEnabled);
  }
};

inline constexpr const char* kLLMKeyVariable = "TAMIRO_LLM_KEY";

// Decodes and checks configuration file bytes; `envKey` is the value of TAMIRO_LLM_KEY (or
// empty). Every failure's text is the line the program logs before it exits.
Result<Config> parseConfig(std::string_view bytes, std::string_view envKey);

// Reads the file at `path` and parses it with the environment's key.
Result<Config> loadConfig(const std::string& path);

// True for a numeric loopback address with a port: 127.0.0.0/8 (also IPv4-mapped) or ::1.
bool isLoopbackListen(const std::string& listen);

}  // namespace tamiro
