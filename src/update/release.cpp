/*
 * Wraps a release record and its signature in a JSON envelope, and gives the record back from such
 * an envelope only if the signature holds. Sealing does not sign: the caller brings a finished
 * signature. Opening goes through envelope, key, payload and signature before it parses the
 * record, and the first failure ends it.
 */
#include "update/release.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "util/encoding.hpp"
#include "util/json.hpp"

namespace tamiro {
namespace {

constexpr std::size_t kEd25519KeyBytes = 32;
constexpr std::size_t kEd25519SignatureBytes = 64;

// Both members hold base64 text; the signature covers the decoded payload bytes, not this text.
struct Envelope {
  std::string payload;
  std::string signature;
  template <class V>
  void fields(V& v) {
    v("payload", payload);
    v("signature", signature);
  }
};

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

namespace {

bool verifyOnce(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != kEd25519KeyBytes || signature.size() != kEd25519SignatureBytes)
    return false;
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(publicKey), publicKey.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return false;
  // Ed25519 takes no digest: the null digest selects the plain (pure) form.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // OpenSSL returns 0 for a mismatch and may return a negative value for other errors, so only a
  // comparison with 1 keeps an error from counting as true.
  return EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message),
                          message.size()) == 1;
}

}  // namespace

bool ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature) {
  const bool ok = verifyOnce(publicKey, message, signature);
  // A refusal leaves entries in this thread's OpenSSL error queue; they are not news to
  // anyone who looks at the queue later.
  if (!ok) ERR_clear_error();
  return ok;
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
  // SHA-256 fills 32 bytes of the larger buffer, so `size` bounds what is encoded: 32 bytes give
  // 64 digits.
  return hexLower(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string sealRelease(std::string_view payload, std::string_view signature) {
  return json::encode(Envelope{base64Encode(payload), base64Encode(signature)});
}

Result<Release> verifyRelease(std::string_view raw, std::string_view publicKey) {
  Envelope envelope;
  if (auto s = json::decode(raw, envelope); !s) return s.error();
  auto key = base64Decode(publicKey);
  // Tested here although verification tests the length again, so that a malformed key is not
  // reported as a bad signature.
  if (!key || key->size() != kEd25519KeyBytes) return Error(kInvalidUpdateKey);
  auto payload = base64Decode(envelope.payload);
  if (!payload) return payload.error();
  auto signature = base64Decode(envelope.signature);
  if (!signature) return Error(kInvalidUpdateSignature);
  if (!ed25519Verify(*key, *payload, *signature)) return Error(kInvalidUpdateSignature);
  Release release;
  // Parses the very bytes that were verified, so no field of an unsigned record reaches the
  // caller.
  if (auto s = json::decode(*payload, release); !s) return s.error();
  return release;
}

}  // namespace tamiro
