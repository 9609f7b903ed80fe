/*
 * Implements the publisher's half of the update tests on OpenSSL's EVP interface. One key handle,
 * made or loaded in the constructor and freed in the destructor, serves both the public key and
 * the signatures, and manifest() builds on sign().
 */
#include "update/signer.hpp"

#include <openssl/evp.h>

#include <stdexcept>

#include "util/encoding.hpp"
#include "util/json.hpp"

namespace tamiro::test {
namespace {

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Signer::Signer() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
  if (key_ == nullptr) throw std::runtime_error("ed25519 key generation failed");
}

Signer::Signer(std::string_view rawPrivateKey)
    : key_(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(rawPrivateKey),
                                        rawPrivateKey.size())) {
  // OpenSSL returns null for a seed that is not 32 bytes long.
  if (key_ == nullptr) throw std::runtime_error("bad ed25519 private key");
}

Signer::~Signer() {
  EVP_PKEY_free(key_);
}

std::string Signer::publicKey() const {
  std::string out(32, '\0');
  // In and out: the buffer's capacity before the call, the bytes written after it.
  std::size_t size = out.size();
  EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(out.data()), &size);
  out.resize(size);
  return out;
}

std::string Signer::publicKeyBase64() const {
  return base64Encode(publicKey());
}

std::string Signer::sign(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  std::size_t size = sig.size();
  // No digest is named because Ed25519 does its own hashing; it also requires this one-shot call
  // in place of update and final.
  const bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_) == 1 &&
                  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &size,
                                 bytes(message), message.size()) == 1;
  // Freed before the throw, so a failure does not leak the context.
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("ed25519 signing failed");
  sig.resize(size);
  return sig;
}

std::string Signer::manifest(std::string_view payload) const {
  return "{\"payload\":" + json::quote(base64Encode(payload)) +
         ",\"signature\":" + json::quote(base64Encode(sign(payload))) + "}";
}

std::string fromHex(std::string_view hex) {
  std::string out;
  // Written as i + 1 so that an empty string ends the loop at once. A last odd digit is dropped:
  // "abc" gives the single byte 0xab.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

}  // namespace tamiro::test
