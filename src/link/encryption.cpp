// Switching a session to an encrypted link.
#include "link/crypt_state.hpp"
#include "link/key_exchange.hpp"
#include "link/session.hpp"

namespace tamiro {

Task<Status> Session::enableEncryption() {
  const auto self = shared_from_this();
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
