// The key agreement that switches a game link to encryption: the program offers a fresh P-384
// public key and a salt in the "enableencryption" command, the game answers with its own P-384
// public key, and both derive the AES-256 session key as SHA-256(salt || x), where x is the
// x-coordinate of the shared ECDH point as 48 big-endian bytes.
//
// Usage: makeOffer, send offer.command as a game command, finishExchange with the response body,
// then CryptState::make with the key. Key material is never logged; private keys and
// intermediate secrets are wiped when they go out of scope.
//
// Threads: every function may be called from any thread; a KeyOffer belongs to one caller.
// Nothing here blocks. OpenSSL failures come back with OpenSSL's own error text.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/crypto.h>
#include <openssl/types.h>

#include "util/result.hpp"

namespace tamiro {

inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kSharedSecretBytes = 48;  // a P-384 field element
inline constexpr std::size_t kSessionKeyBytes = 32;

// The answer's key is readable but is no P-384 elliptic-curve key.
inline constexpr const char* kInvalidEncryptionKey = "invalid encryption key";

struct PkeyFree {
  void operator()(EVP_PKEY* key) const;
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Bytes that are wiped when they go out of scope.
template <std::size_t N>
struct SecretBytes {
  std::array<unsigned char, N> bytes{};
  SecretBytes() = default;
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  ~SecretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};
using SessionKey = SecretBytes<kSessionKeyBytes>;
using SharedSecret = SecretBytes<kSharedSecretBytes>;

// ---------------------------------------------------------------------------------------------
// The whole exchange

// The program's half: the command line to send and the private state needed to finish.
class KeyOffer {
 public:
  std::string command;  // "enableencryption <public key> <salt> cfb8"

 private:
  friend Result<KeyOffer> makeOffer();
  friend Result<SessionKey> finishExchange(const KeyOffer& offer, std::string_view responseBody);
  PkeyPtr key_;
  SecretBytes<kSaltBytes> salt_;
};

// A fresh P-384 key pair and a fresh salt from the secure random source.
Result<KeyOffer> makeOffer();

// Reads the game's public key from the response body and derives the session key.
// Errors: the base64 decoder's error (unpadded attempt), the key parser's error (also for a
// missing or empty "publicKey"), kInvalidEncryptionKey, or an OpenSSL error of the derivation.
Result<SessionKey> finishExchange(const KeyOffer& offer, std::string_view responseBody);

// ---------------------------------------------------------------------------------------------
// The steps, one by one

Result<PkeyPtr> generateP384Key();

// DER SubjectPublicKeyInfo of `key`'s public half (for P-384, 120 bytes: uncompressed point).
Result<std::string> publicKeyDer(EVP_PKEY* key);

// "enableencryption %q %q cfb8" with both texts in double quotes, backslash-escaped as needed.
std::string enableEncryptionCommand(std::string_view publicKeyText, std::string_view saltText);

// The game's public key from its response body: member "publicKey" as base64 (with padding, or
// failing that without), parsed as DER SubjectPublicKeyInfo, and checked to be on P-384.
Result<PkeyPtr> readPeerKey(std::string_view responseBody);

// The x-coordinate of peer * own as 48 big-endian bytes, zero-filled on the left.
Result<SharedSecret> deriveSharedSecret(EVP_PKEY* own, EVP_PKEY* peer);

// SHA-256(salt || secret).
Result<SessionKey> deriveSessionKey(const SecretBytes<kSaltBytes>& salt, const SharedSecret& secret);

}  // namespace tamiro
