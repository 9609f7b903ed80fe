#include "link/key_exchange.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "util/openssl_error.hpp"
#include "util/encoding.hpp"
#include "util/ids.hpp"
#include "util/json.hpp"

namespace tamiro {
namespace {

constexpr const char* kCurveName = "P-384";           // as OpenSSL's key generator spells it
constexpr const char* kCurveShortName = SN_secp384r1;  // as a parsed key reports its group
constexpr std::size_t kGroupNameBytes = 64;            // longer than any curve name

// Texts for the rare OpenSSL failures that queue no reason of their own.
constexpr const char* kKeygenFailed = "P-384 key generation failed";
constexpr const char* kEncodeFailed = "public key encoding failed";
constexpr const char* kParseFailed = "public key parsing failed";
constexpr const char* kDeriveFailed = "key agreement failed";
constexpr const char* kDigestFailed = "SHA-256 failed";
// A SubjectPublicKeyInfo followed by more bytes is refused, as strict DER readers do.
constexpr const char* kTrailingData = "trailing data after public key";

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// The game's response: only its public key is read.
struct KeyResponse {
  std::string publicKey;
  template <class V>
  void fields(V& v) {
    v("publicKey", publicKey);
  }
};

// One command argument in double quotes: backslash escapes for the quote, the backslash and
// control characters, everything else as it stands.
void appendQuotedArg(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace

void PkeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

Result<PkeyPtr> generateP384Key() {
  clearOpensslErrors();
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_group_name(ctx.get(), kCurveName) != 1 ||
      EVP_PKEY_generate(ctx.get(), &key) != 1)
    return opensslError(kKeygenFailed);
  return PkeyPtr(key);
}

Result<std::string> publicKeyDer(EVP_PKEY* key) {
  clearOpensslErrors();
  const int n = i2d_PUBKEY(key, nullptr);
  if (n <= 0) return opensslError(kEncodeFailed);
  std::string der(static_cast<std::size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_PUBKEY(key, &p) != n) return opensslError(kEncodeFailed);
  return der;
}

std::string enableEncryptionCommand(std::string_view publicKeyText, std::string_view saltText) {
  std::string line = "enableencryption ";
  appendQuotedArg(line, publicKeyText);
  line += ' ';
  appendQuotedArg(line, saltText);
  line += " cfb8";
  return line;
}

Result<PkeyPtr> readPeerKey(std::string_view responseBody) {
  // A body that is no object, or lacks the member, leaves the text empty: the parser then
  // refuses the empty key with its own error.
  KeyResponse response;
  (void)json::decode(responseBody, response);

  std::string der;
  if (auto padded = base64Decode(response.publicKey)) {
    der = std::move(*padded);
  } else {
    auto unpadded = base64DecodeUnpadded(response.publicKey);
    if (!unpadded) return unpadded.error();
    der = std::move(*unpadded);
  }

  clearOpensslErrors();
  const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* p = begin;
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) return opensslError(kParseFailed);
  if (static_cast<std::size_t>(p - begin) != der.size()) return Error(kTrailingData);
  // The decoder checks that a point lies on its curve but lets the point at infinity through;
  // that is no public key either, and is refused here as a parse failure.
  if (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_EC) {
    PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) return opensslError(kParseFailed);
  }

  std::array<char, kGroupNameBytes> group{};
  std::size_t groupLen = 0;
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC ||
      EVP_PKEY_get_group_name(key.get(), group.data(), group.size(), &groupLen) != 1 ||
      std::strcmp(group.data(), kCurveShortName) != 0) {
    clearOpensslErrors();
    return Error(kInvalidEncryptionKey);
  }
  return key;
}

Result<SharedSecret> deriveSharedSecret(EVP_PKEY* own, EVP_PKEY* peer) {
  clearOpensslErrors();
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  std::size_t len = 0;
  // Setting the peer also checks that its point is a valid public point of the same group.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1)
    return opensslError(kDeriveFailed);
  if (len == 0 || len > kSharedSecretBytes) return Error(kDeriveFailed);

  // OpenSSL already pads x to the field size; the right-aligned copy keeps the width fixed
  // even if a shorter x ever came back.
  SharedSecret raw;
  if (EVP_PKEY_derive(ctx.get(), raw.bytes.data(), &len) != 1) return opensslError(kDeriveFailed);
  SharedSecret secret;
  std::copy_n(raw.bytes.begin(), len, secret.bytes.end() - static_cast<std::ptrdiff_t>(len));
  return secret;
}

Result<SessionKey> deriveSessionKey(const SecretBytes<kSaltBytes>& salt,
                                    const SharedSecret& secret) {
  SecretBytes<kSaltBytes + kSharedSecretBytes> input;
  std::copy(salt.bytes.begin(), salt.bytes.end(), input.bytes.begin());
  std::copy(secret.bytes.begin(), secret.bytes.end(), input.bytes.begin() + kSaltBytes);
  clearOpensslErrors();
  SessionKey key;
  unsigned int written = 0;
  if (EVP_Digest(input.bytes.data(), input.bytes.size(), key.bytes.data(), &written,
                 EVP_sha256(), nullptr) != 1 ||
      written != kSessionKeyBytes)
    return opensslError(kDigestFailed);
  return key;
}

Result<KeyOffer> makeOffer() {
  auto key = generateP384Key();
  if (!key) return key.error();
  auto der = publicKeyDer(key->get());
  if (!der) return der.error();

  KeyOffer offer;
  std::string salt = randomBytes(kSaltBytes);
  std::copy(salt.begin(), salt.end(), offer.salt_.bytes.begin());
  offer.command = enableEncryptionCommand(base64Encode(*der, false), base64Encode(salt, false));
  OPENSSL_cleanse(salt.data(), salt.size());
  offer.key_ = std::move(*key);
  return offer;
}

Result<SessionKey> finishExchange(const KeyOffer& offer, std::string_view responseBody) {
  auto peer = readPeerKey(responseBody);
  if (!peer) return peer.error();
  auto secret = deriveSharedSecret(offer.key_.get(), peer->get());
  if (!secret) return secret.error();
  return deriveSessionKey(offer.salt_, *secret);
}

}  // namespace tamiro
