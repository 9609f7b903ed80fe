/*
 * Checks how parseConfig turns configuration text and a key from the environment into settings or
 * an error. Both arrive as strings, so no file or variable is touched. A valid listen address is
 * required, so withListen supplies one and lets a case vary the other members alone. Text that
 * can't be decoded fails first; what decodes is then checked for its microphone settings and its
 * address, each with a fixed message.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

namespace tamiro {
namespace {

constexpr const char* kListen = "\"listen\":\"127.0.0.1:8765\"";

std::string withListen(const std::string& members) {
  return "{" + std::string(kListen) + (members.empty() ? "" : "," + members) + "}";
}

TEST(Config, DefaultsAndOverrides) {
  // Only the address is given, so the values below are the defaults.
  auto cfg = parseConfig(withListen(""), "");
  ASSERT_TRUE(cfg.ok()) << cfg.error().text;
  EXPECT_EQ(micModeName(cfg->micMode), "wake_word");
  EXPECT_EQ(cfg->pttKey, 119);
  EXPECT_EQ(cfg->vadThreshold, 500.0);
  EXPECT_EQ(cfg->customName, "Тамиро");
  EXPECT_FALSE(cfg->requireAddress);
  EXPECT_FALSE(cfg->voiceEnabled);
  EXPECT_FALSE(cfg->streamAnswers);
  EXPECT_FALSE(cfg->bargeIn);
  EXPECT_EQ(cfg->llmKey, "");

  // Besides overriding values, this shows that member names match in any letter case, an unknown
  // member is ignored and null is accepted for a string. The key 1 and the threshold 32767 are the
  // outer ends of their ranges.
  auto all = parseConfig(withListen(R"("MIC_MODE":"ptt","ptt_key":1,"vad_threshold":32767,"custom_name":"Шар",)"
                                    R"("require_address":true,"voice_enabled":true,"llm_key":"k","mystery":[1],)"
                                    R"("tts_voice":null,"stream_answers":true,"barge_in":true)"),
                         "");
  ASSERT_TRUE(all.ok()) << all.error().text;
  EXPECT_EQ(micModeName(all->micMode), "ptt");
  EXPECT_EQ(all->pttKey, 1);
  EXPECT_EQ(all->vadThreshold, 32767.0);
  EXPECT_EQ(all->customName, "Шар");
  EXPECT_TRUE(all->requireAddress && all->voiceEnabled && all->streamAnswers && all->bargeIn);
  EXPECT_EQ(all->llmKey, "k");
}

TEST(Config, ByteOrderMarkAndEnvironmentKey) {
  const std::string text = withListen(R"("llm_key":"file")");
  auto bom = parseConfig("\xEF\xBB\xBF" + text, "");
  ASSERT_TRUE(bom.ok());
  EXPECT_EQ(bom->llmKey, "file");
  // A key from the environment wins over the file's, but an empty one counts as not given.
  EXPECT_EQ(parseConfig(text, "env")->llmKey, "env");
  EXPECT_EQ(parseConfig(text, "")->llmKey, "file");
  EXPECT_FALSE(parseConfig("\xEF\xBB", "").ok());  // shorter than the mark: decoded as it is
}

TEST(Config, Checks) {
  struct Case {
    std::string text;
    std::string error;  // empty: passes
  };
  const std::string mic = "mic_mode: off, ptt or wake_word";
  // One message covers both numbers: the key must be 1 to 254 and the threshold 1 to 32767. The
  // key is checked even when the microphone is off.
  const std::string range = "invalid microphone settings";
  const std::string listen = "listen must be a numeric loopback address";
  const Case cases[] = {
      {"{}", listen},
      {"null", listen},
      {withListen(R"("mic_mode":"OFF")"), mic},
      {withListen(R"("mic_mode":"")"), mic},
      {withListen(R"("mic_mode":null)"), ""},
      {withListen(R"("mic_mode":"off","ptt_key":0)"), range},
      {withListen(R"("ptt_key":255)"), range},
      {withListen(R"("ptt_key":254)"), ""},
      {withListen(R"("vad_threshold":0.5)"), range},
      {withListen(R"("vad_threshold":32767.5)"), range},
      {withListen(R"("vad_threshold":1)"), ""},
      {R"({"listen":"127.10.0.1:80"})", ""},
      {R"({"listen":"[::1]:8765"})", ""},
      {R"({"listen":"[::ffff:127.0.0.1]:8765"})", ""},
      {R"({"listen":"localhost:8765"})", listen},
      {R"({"listen":"0.0.0.0:8765"})", listen},
      {R"({"listen":"192.168.1.2:8765"})", listen},
      {R"({"listen":"[::1%lo]:8765"})", listen},
      {R"({"listen":"127.0.0.1"})", listen},
      {R"({"listen":"::1:8765"})", listen},
      {R"({"listen":"[::1]8765"})", listen},
      // Checks run in order: the microphone before the address.
      {R"({"mic_mode":"x","listen":"bad"})", mic},
  };
  for (const auto& c : cases) {
    auto cfg = parseConfig(c.text, "");
    if (c.error.empty()) {
      EXPECT_TRUE(cfg.ok()) << c.text << ": " << cfg.error().text;
    } else {
      ASSERT_FALSE(cfg.ok()) << c.text;
      EXPECT_EQ(cfg.error().text, c.error) << c.text;
    }
  }
}

TEST(Config, DecodingErrors) {
  for (const char* text : {"", "[]", "\"x\"", "{", R"({"listen":"127.0.0.1:1"} {})", R"({"ptt_key":"7"})",
                           R"({"ptt_key":7.5})", R"({"mic_mode":3})", R"({"require_address":"yes"})"}) {
    auto cfg = parseConfig(text, "");
    ASSERT_FALSE(cfg.ok()) << text;
    // The listen message would mean that the text had been decoded and reached the checks. The
    // case with a second object has a good address, so there it is the assertion above that
    // matters.
    EXPECT_NE(cfg.error().text, "listen must be a numeric loopback address") << text;
  }
}

}  // namespace
}  // namespace tamiro
