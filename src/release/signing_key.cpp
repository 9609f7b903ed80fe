/*
 * Creates, loads and uses Ed25519 keys through OpenSSL. `generateKeyPair` writes a new private key
 * as PEM, reads it back with `SigningKey::load` and takes the public text from that loaded copy,
 * so the public file matches what is on disk. A loaded `SigningKey` owns its EVP_PKEY, which
 * `sign` and `publicKeyBase64` use without changing it.
 */
#include "release/signing_key.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include "util/encoding.hpp"
#include "util/fs.hpp"
#include "util/openssl_error.hpp"

namespace tamiro::release {
namespace {

// Ed25519 fixes both lengths, so the output buffers below can be sized without asking OpenSSL
// first.
constexpr std::size_t kPublicKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;
constexpr unsigned kKeyDirMode = 0700;
constexpr unsigned kPrivateKeyMode = 0600;
constexpr unsigned kPublicKeyMode = 0644;  // the public key is meant to be handed out

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

void SigningKey::Free::operator()(EVP_PKEY* k) const {
  EVP_PKEY_free(k);
}

Result<SigningKey> SigningKey::load(const std::string& path) {
  auto text = fs::readFile(path);
  if (!text) return text.error();
  std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  EVP_PKEY* raw =
      in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr;
  // The BIO reads straight from `text` without a copy, so it has to go before the bytes are wiped.
  in.reset();
  // Runs before the result is looked at, so the PEM text is wiped whether or not it parsed.
  OPENSSL_cleanse(text->data(), text->size());
  if (raw == nullptr) {
    clearOpensslErrors();
    return Error(path + ": not a PEM private key");
  }
  // Ownership is taken before the type check, so that refusing another kind of key still frees it.
  SigningKey key(raw);
  if (!EVP_PKEY_is_a(raw, "ED25519")) return Error(path + ": not an Ed25519 private key");
  return key;
}

// Returns an empty string when OpenSSL cannot give the raw key.
std::string SigningKey::publicKeyBase64() const {
  std::string raw(kPublicKeyBytes, '\0');
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  std::size_t size = raw.size();
  if (EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()),
                                  &size) != 1) {
    clearOpensslErrors();
    return {};
  }
  raw.resize(size);
  return base64Encode(raw);
}

// Signs in one call, since Ed25519 needs the whole message at once and has no piecewise update.
Result<std::string> SigningKey::sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::string signature(kSignatureBytes, '\0');
  std::size_t size = signature.size();
  // Ed25519 takes no digest: the null digest selects the plain form the verifier expects.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1)
    return opensslError("ed25519 signing failed");
  signature.resize(size);
  return signature;
}

Result<std::string> generateKeyPair(const std::string& dir) {
  const std::string privatePath = fs::join(dir, kPrivateKeyFile);
  const std::string publicPath = fs::join(dir, kPublicKeyFile);
  // Looked at before anything is made, so that a refusal leaves no stray public key behind.
  struct stat st {};
  // `lstat` does not follow links, so even a dangling symbolic link by this name counts as
  // existing.
  if (::lstat(privatePath.c_str(), &st) == 0)
    return Error(privatePath + " already exists; a signing key is never overwritten");
  if (auto s = fs::makeDirs(dir, kKeyDirMode); !s) return s.error();

  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (raw == nullptr) return opensslError("ed25519 key generation failed");
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(raw, EVP_PKEY_free);

  // Secure memory is wiped when freed, so the PEM text does not linger in the heap.
  std::unique_ptr<BIO, BioFree> pem(BIO_new(BIO_s_secmem()));
  if (!pem || PEM_write_bio_PrivateKey(pem.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                       nullptr) != 1)
    return opensslError("encoding the private key failed");
  char* text = nullptr;
  // `text` points into the BIO's own memory, so `pem` must outlive the write below.
  const long length = BIO_get_mem_data(pem.get(), &text);
  // Exclusive creation: a key made between the look above and here is not replaced either.
  if (auto s = fs::writeFile(privatePath, std::string_view(text, static_cast<std::size_t>(length)),
                             kPrivateKeyMode, true);
      !s)
    return s.error();

  auto loaded = SigningKey::load(privatePath);
  if (!loaded) return loaded.error();
  std::string publicKey = loaded->publicKeyBase64();
  // Written last, once the private key has been stored and read back. The file gets a line break
  // that the returned text lacks.
  if (auto s = fs::writeFile(publicPath, publicKey + "\n", kPublicKeyMode, false); !s)
    return s.error();
  return publicKey;
}

}  // namespace tamiro::release
