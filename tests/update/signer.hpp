// The publisher's side of the signed release manifest for the update tests: an Ed25519 key
// made with OpenSSL, signatures, and manifests wrapped the way the update host serves them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/types.h>

namespace tamiro::test {

class Signer {
 public:
  Signer();                                         // a fresh key pair
  explicit Signer(std::string_view rawPrivateKey);  // the 32-byte seed of RFC 8032
  ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  std::string publicKey() const;        // raw 32 bytes
  std::string publicKeyBase64() const;  // padded base64, as in the configuration
  std::string sign(std::string_view message) const;

  // {"payload": base64(payload), "signature": base64(signature of the payload bytes)}.
  std::string manifest(std::string_view payload) const;

 private:
  EVP_PKEY* key_ = nullptr;
};

std::string fromHex(std::string_view hex);

}  // namespace tamiro::test
