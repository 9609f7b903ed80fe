// Session start-up and `tell`: the parts of a session that talk to the player.
#include "link/session.hpp"
#include "util/ids.hpp"
#include "util/log.hpp"

namespace tamiro {
namespace {

constexpr std::string_view kSubscriptionBody = R"({"eventName":"PlayerMessage"})";

struct PlayerNameResponse {
  std::string localplayername;
  template <class V> void fields(V& v) { v("localplayername", localplayername); }
};

// The name from a "getlocalplayername" body, also when the member is spelled in other letter
// cases; a member of any other type than string gives no name.
std::string playerNameFrom(const std::string& body) {
  PlayerNameResponse r;
  (void)json::decode(body, r);
  if (!r.localplayername.empty()) return r.localplayername;
  auto v = json::parse(body);
  if (!v || !v->is_object()) return {};
  std::string name;
  for (const auto& m : v->get_object()) {
    if (!json::detail::equalFoldAscii(m.key(), "localplayername")) continue;
    const auto* s = m.value().if_string();
    name = s != nullptr ? std::string(s->data(), s->size()) : std::string();
  }
  return name;
}

struct ChatLine {
  struct Part {
    std::string text;
    template <class V> void fields(V& v) { v("text", text); }
  };
  std::vector<Part> rawtext;
  template <class V> void fields(V& v) { v("rawtext", rawtext); }
};

}  // namespace

Task<void> Session::initialize() {
  const auto self = shared_from_this();
  auto response = co_await command("getlocalplayername");
  if (!response) {
    log::line(response.error().text);
    finish();
    co_return;
  }
  std::string player = playerNameFrom(*response);
  if (player.empty()) {
    log::line("getlocalplayername returned no name");
    finish();
    co_return;
  }
  name_ = std::move(player);
  log::line("Minecraft handshake: subprotocol=" + json::quote(subprotocol_));

  if (subprotocol_ == kEncryptedSubprotocol) {
    if (auto st = co_await enableEncryption(); !st) {
      log::line("Encryption: " + st.error().text);
      finish();
      co_return;
    }
  }
  if (!(co_await send(kPurposeSubscribe, newID(), std::string(kSubscriptionBody))).ok()) co_return;
  log::line("Minecraft connected; chat subscribed");
  if (handlers_.ready) handlers_.ready();
}

Task<void> Session::tell(std::string text) {
  const std::string line = "tellraw @s " + json::encode(ChatLine{{{std::move(text)}}});
  if (auto r = co_await command(line); !r) log::line("tellraw: " + r.error().text);
}

}  // namespace tamiro
