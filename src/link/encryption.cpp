// Switching a session to an encrypted link.
#include "link/crypt_state.hpp"
#include "link/key_exchange.hpp"
#include "link/session.hpp"

namespace tamiro {

Status Session::enableEncryption() {
  auto gate = std::make_shared<Gate>();
  {
    std::lock_guard lock(mu);
    encryptionReady = gate;
  }
  // The reader waits at the gate after the game's response; open it on every way out.
  struct FireOnExit {
    Gate& g;
    ~FireOnExit() { g.fire(); }
  } fireOnExit{*gate};

  auto offer = makeOffer();
  if (!offer) return offer.error();
  auto response = command(offer->command);
  if (!response) return response.error();
  auto key = finishExchange(*offer, *response);
  if (!key) return key.error();
  auto state = CryptState::make(CryptState::Key(key->bytes));
  if (!state) return state.error();

  std::lock_guard lock(mu);
  crypt = std::shared_ptr<CryptState>(std::move(*state));
  return {};
}

}  // namespace tamiro
