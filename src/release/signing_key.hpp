// The publisher's Ed25519 key: making a key pair, loading the private key from its PEM file,
// and signing release records. The private key never leaves this file's objects except into
// its own file, created owner-only. Pure apart from those files; call from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "util/result.hpp"

namespace tamiro::release {

// File names that `generateKeyPair` writes into its directory.
inline constexpr const char* kPrivateKeyFile = "release-key.pem";
inline constexpr const char* kPublicKeyFile = "release-key.pub";

class SigningKey {
 public:
  // A PKCS#8 PEM file holding an Ed25519 private key.
  static Result<SigningKey> load(const std::string& path);

  // The 32-byte public key in padded base64: the configuration's update_public_key.
  std::string publicKeyBase64() const;
  // Plain Ed25519 (no pre-hash, no context): what the program's verifier checks.
  Result<std::string> sign(std::string_view message) const;

 private:
  struct Free {
    void operator()(EVP_PKEY* k) const;
  };
  explicit SigningKey(EVP_PKEY* key) : key_(key) {}
  std::unique_ptr<EVP_PKEY, Free> key_;
};

// Makes a fresh key pair in `dir` (created 0700 when missing): the private key as
// release-key.pem (0600, never replacing an existing file) and the public key's base64 text
// as release-key.pub. Returns that text.
Result<std::string> generateKeyPair(const std::string& dir);

}  // namespace tamiro::release
