// The game's messages on an encrypted link: decryption, the packet decoder and the chat-event
// handler.
//
// Attacker controls: every byte of an encrypted message (the ciphertext), one message per
// input, on one long-lived session. The key is fixed here, as if the key exchange had
// happened; each input starts a fresh cipher stream so that a finding replays from its input
// alone.
// Must never happen: a crash or undefined behaviour in the cipher or after it; a decryption
// whose result depends on how the text was split over calls; encrypting the plaintext not
// giving back the ciphertext; and everything the plain target forbids.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "link/crypt_state.hpp"
#include "session_harness.hpp"

namespace {

using namespace tamiro;

// The seeds are encrypted with this key (bytes 0 to 31); the register starts as its first 16.
std::array<unsigned char, CryptState::kKeyBytes> fixedKey() {
  std::array<unsigned char, CryptState::kKeyBytes> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i);
  return key;
}

std::unique_ptr<CryptState> freshState() {
  static const auto key = fixedKey();
  auto state = CryptState::make(key);
  fuzz::check(state.ok(), "a cipher state can be made");
  return std::move(*state);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::SessionHarness harness;
  const std::string ciphertext(fuzz::bytes(data, size));

  std::string plain = ciphertext;
  freshState()->transform(plain, true);

  // The same stream in two calls, split where the first byte says.
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  std::string split = ciphertext;
  auto state = freshState();
  state->transform(std::span<char>(split.data(), cut), true);
  state->transform(std::span<char>(split.data() + cut, split.size() - cut), true);
  fuzz::check(split == plain, "decryption does not depend on how the text is split");

  std::string back = plain;
  freshState()->transform(back, false);
  fuzz::check(back == ciphertext, "encrypting the plaintext gives the ciphertext");

  harness.deliver(plain);
  return 0;
}
