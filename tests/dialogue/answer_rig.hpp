// The answer loop's test rig: a stand-in game with the stand-in world add-on inside it, the
// service in-process, and a stand-in chat-completion service reached over real HTTP; with the
// texts and helpers the answer tests share.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "dialogue/answer.hpp"
#include "dialogue/history.hpp"
#include "support/addon.hpp"
#include "support/chat_stub.hpp"
#include "support/connected.hpp"

namespace tamiro::test {

namespace bj = boost::json;

inline constexpr const char* kModel = "test-model";
inline constexpr const char* kKey = "test-key";
inline constexpr const char* kWorld = "world-1";
inline constexpr const char* kPlayer = "Steve";
inline constexpr const char* kPersonality = "весёлый";
inline constexpr const char* kQuestion = "что вокруг?";

inline constexpr const char* kTooLong = "сообщение слишком длинное";
inline constexpr const char* kNoWorldID = "мир не передал идентификатор";
inline constexpr const char* kRoundLimit = "достигнут лимит игровых действий; уточни запрос";
inline constexpr const char* kEmptyReply = "LLM вернула пустой ответ";
inline constexpr const char* kNoText = "LLM не вернула текст";
inline constexpr const char* kWorldChanged = "мир изменился, ответ отменён";
inline constexpr const char* kInvalidTool = R"({"error":"invalid tool"})";

inline std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string str(const bj::value& v, std::string_view key) {
  const auto* o = v.if_object();
  const auto* m = o != nullptr ? o->if_contains(key) : nullptr;
  return m != nullptr && m->is_string() ? std::string(m->get_string()) : std::string("<none>");
}

inline std::vector<std::string> keys(const bj::value& v) {
  std::vector<std::string> out;
  if (const auto* o = v.if_object())
    for (const auto& m : *o) out.emplace_back(m.key());
  return out;
}

// The model, the add-on and a connected game, all stand-ins; `config` adds to the test
// configuration (model service address, model, key, personality).
struct Rig {
  ChatStub chat;
  WorldAddon addon{kWorld};
  Connected c;

  explicit Rig(const std::function<void(Config&)>& config = {})
      : c(addon, {}, [&](Config& cfg) {
          cfg.llmURL = chat.url();
          cfg.llmModel = kModel;
          cfg.llmKey = kKey;
          cfg.personality = kPersonality;
          if (config) config(cfg);
        }) {}

  Status ask(std::string question) { return runOn(c.loop(), [&] { return answer(*c.companion, question); }); }
  std::string historyFile() { return historyPath(c.service.dir(), kWorld, kPlayer); }
  bool historySaved() { return std::filesystem::exists(historyFile()); }
  App& app() { return c.service.app(); }

  // Bridge requests other than "context", in order.
  std::vector<BridgeRequest> actions() {
    std::vector<BridgeRequest> out;
    for (auto& r : addon.requests())
      if (r.op != "context") out.push_back(r);
    return out;
  }
  std::vector<std::string> ops() {
    std::vector<std::string> out;
    for (const auto& r : addon.requests()) out.push_back(r.op);
    return out;
  }
  // Chat lines told after the greeting.
  std::vector<std::string> told() {
    auto all = c.game->tells();
    if (!all.empty()) all.erase(all.begin());
    return all;
  }
  // The tool messages of the n-th model request, in order.
  std::vector<bj::value> toolMessages(std::size_t n) {
    std::vector<bj::value> out;
    for (const auto& m : chat.messages(n))
      if (str(m, "role") == "tool") out.push_back(m);
    return out;
  }
};

// The add-on answers the n-th "context" request (counting from 1) with `body(id)`.
inline void nthContext(Rig& rig, int n, std::function<std::string(const std::string&)> body) {
  auto seen = std::make_shared<std::atomic<int>>(0);
  rig.addon.onRequest([seen, n, body](const BridgeRequest& r, Reply& reply) {
    if (r.op == "context" && ++*seen == n) reply.body = body(r.id);
  });
}

}  // namespace tamiro::test
