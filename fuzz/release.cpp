// The signed release manifest: `verifyRelease`.
//
// Attacker controls: the manifest the update server returns (any bytes), and here also the
// public key text, which really comes from the configuration. Input layout: the first byte
// picks the mode. Mode 0: the key text up to the first line feed, the manifest after it.
// Mode 1: the rest is a payload that this target signs itself with a fixed key, standing for
// a publisher that signed something odd, so that the release reader behind the signature
// check is fuzzed too.
// Must never happen: a crash or undefined behaviour; a manifest accepted under a key it was not
// signed with (mode 0 also checks it against the fixed key, whose private half only this
// target holds, so any acceptance there must be a signature made by this target); a signed
// payload whose acceptance differs from decoding it directly.
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_util.hpp"
#include "update/release.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"

namespace {

using namespace tamiro;

constexpr std::size_t kSeedBytes = 32;
constexpr std::size_t kSignatureBytes = 64;

struct Signer {
  EVP_PKEY* key = nullptr;
  std::string publicKeyText;

  Signer() {
    std::array<unsigned char, kSeedBytes> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<unsigned char>(0xA0 + i);
    key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    fuzz::check(key != nullptr, "the signing key is made");
    std::array<unsigned char, kSeedBytes> pub{};
    std::size_t n = pub.size();
    fuzz::check(EVP_PKEY_get_raw_public_key(key, pub.data(), &n) == 1, "the public key is read");
    publicKeyText = base64Encode(std::string_view(reinterpret_cast<const char*>(pub.data()), n));
  }
  ~Signer() { EVP_PKEY_free(key); }

  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::array<unsigned char, kSignatureBytes> sig{};
    std::size_t n = sig.size();
    fuzz::check(ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestSign(ctx.get(), sig.data(), &n,
                                   reinterpret_cast<const unsigned char*>(message.data()),
                                   message.size()) == 1,
                "the payload is signed");
    return std::string(reinterpret_cast<const char*>(sig.data()), n);
  }
};

struct Envelope {
  std::string payload, signature;
  template <class V> void fields(V& v) {
    v("payload", payload);
    v("signature", signature);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Signer signer;
  if (size == 0) return 0;
  const std::string_view rest = fuzz::bytes(data + 1, size - 1);

  if ((data[0] & 1) != 0) {
    const std::string manifest = json::encode(
        Envelope{base64Encode(rest), base64Encode(signer.sign(rest))});
    auto release = verifyRelease(manifest, signer.publicKeyText);
    Release direct;
    const Status decoded = json::decode(rest, direct);
    fuzz::check(release.ok() == decoded.ok(), "a signed payload is the release it decodes to");
    if (release) fuzz::check(json::encode(*release) == json::encode(direct), "the same release");
    return 0;
  }

  const std::size_t newline = rest.find('\n');
  const std::string_view keyText = rest.substr(0, newline);
  const std::string_view manifest =
      newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
  (void)verifyRelease(manifest, keyText);

  if (verifyRelease(manifest, signer.publicKeyText)) {
    Envelope envelope;
    fuzz::check(json::decode(manifest, envelope).ok(), "an accepted manifest decodes");
    auto payload = base64Decode(envelope.payload);
    auto signature = base64Decode(envelope.signature);
    fuzz::check(payload && signature && *signature == signer.sign(*payload),
                "only the key's own signature is accepted");
  }
  return 0;
}
