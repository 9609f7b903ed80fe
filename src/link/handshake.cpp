// The game's start-up on a new session: the player's name, the key exchange and the switch to
// encrypted messages where the subprotocol asks for it, and the chat subscription.
#include "link/crypt_state.hpp"
#include "link/key_exchange.hpp"
#include "link/session.hpp"
#include "util/ids.hpp"
#include "util/json.hpp"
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
  return json::stringMemberAnyCase(v->get_object(), "localplayername").value_or(std::string());
}

}  // namespace

Task<void> Session::startUp() {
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

Task<Status> Session::enableEncryption() {
  cipherSettled_ = std::make_shared<Slot<bool>>(executor());
  // The reader waits after the game's response; let it go on every way out.
  struct SettleOnExit {
    Slot<bool>& settled;
    ~SettleOnExit() { settled.put(true); }
  } settleOnExit{*cipherSettled_};

  auto offer = makeOffer();
  if (!offer) co_return offer.error();
  auto response = co_await command(offer->command);
  if (!response) co_return response.error();
  auto key = finishExchange(*offer, *response);
  if (!key) co_return key.error();
  auto state = CryptState::make(CryptState::Key(key->bytes));
  if (!state) co_return state.error();
  crypt_ = std::move(*state);
  co_return Status{};
}

}  // namespace tamiro
