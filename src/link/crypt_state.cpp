#include "link/crypt_state.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "util/openssl_error.hpp"

namespace tamiro {
namespace {

constexpr int kBlockInt = static_cast<int>(CryptState::kRegisterBytes);

// A context that encrypts single AES-256 blocks (ECB, no padding): CFB uses only the forward
// direction of the block cipher, for encrypting and decrypting alike.
Result<EVP_CIPHER_CTX*> blockCipher(CryptState::Key key) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return opensslError("cannot make a cipher context");
  if (EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return opensslError("cannot key the block cipher");
  }
  return ctx;
}

// Encrypts `blocks` whole blocks. With a valid ECB context and whole blocks this cannot fail, so
// the result is not looked at on the hot path.
void encryptBlocks(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in,
                   std::size_t blocks) {
  int written = 0;
  EVP_EncryptUpdate(ctx, out, &written, in, static_cast<int>(blocks) * kBlockInt);
}

}  // namespace

Result<std::unique_ptr<CryptState>> CryptState::make(Key key) {
  return make(key, key.first<kRegisterBytes>());
}

Result<std::unique_ptr<CryptState>> CryptState::make(Key key, Register iv) {
  clearOpensslErrors();
  std::unique_ptr<CryptState> state(new CryptState());
  for (Stream* s : {&state->enc_, &state->dec_}) {
    auto ctx = blockCipher(key);
    if (!ctx) return ctx.error();
    s->ctx = *ctx;
    std::copy(iv.begin(), iv.end(), s->reg.begin());
  }
  return state;
}

CryptState::~CryptState() {
  // The contexts wipe their key schedules when freed; the registers began as key bytes.
  EVP_CIPHER_CTX_free(enc_.ctx);
  EVP_CIPHER_CTX_free(dec_.ctx);
  OPENSSL_cleanse(enc_.reg.data(), enc_.reg.size());
  OPENSSL_cleanse(dec_.reg.data(), dec_.reg.size());
  OPENSSL_cleanse(keystream_.data(), keystream_.size());
}

void CryptState::transform(std::span<char> data, bool decrypting) {
  const std::span<unsigned char> bytes(reinterpret_cast<unsigned char*>(data.data()), data.size());
  if (decrypting) decrypt(bytes);
  else encrypt(bytes);
}

// Each output byte feeds the register of the next one, so encryption goes one block per byte.
void CryptState::encrypt(std::span<unsigned char> data) {
  auto& reg = enc_.reg;
  std::array<unsigned char, kRegisterBytes> out{};
  for (unsigned char& b : data) {
    encryptBlocks(enc_.ctx, out.data(), reg.data(), 1);
    b ^= out[0];
    std::memmove(reg.data(), reg.data() + 1, kRegisterBytes - 1);
    reg[kRegisterBytes - 1] = b;
  }
  OPENSSL_cleanse(out.data(), out.size());
}

// In decryption every register is known in advance: the register before byte i is the 16 bytes
// that precede it in [register || ciphertext]. So a whole batch of registers is laid out and
// encrypted in one call, which lets the cipher work on many blocks at once.
void CryptState::decrypt(std::span<unsigned char> data) {
  auto& reg = dec_.reg;
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), kDecryptBatch);
    std::copy(reg.begin(), reg.end(), history_.begin());
    std::copy_n(data.begin(), n, history_.begin() + kRegisterBytes);
    for (std::size_t i = 0; i < n; ++i)
      std::memcpy(windows_.data() + i * kRegisterBytes, history_.data() + i, kRegisterBytes);
    encryptBlocks(dec_.ctx, keystream_.data(), windows_.data(), n);
    for (std::size_t i = 0; i < n; ++i) data[i] ^= keystream_[i * kRegisterBytes];
    std::copy_n(history_.begin() + n, kRegisterBytes, reg.begin());
    data = data.subspan(n);
  }
}

}  // namespace tamiro
