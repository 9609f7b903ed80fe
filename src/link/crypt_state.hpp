// The cipher state of an encrypted game link: AES-256 in CFB mode with 8-bit segments, one
// continuous stream per direction. Both directions use the block cipher's forward direction only.
//
// Threads: not thread-safe by itself. The caller guarantees one user per direction at a time:
// the outgoing stream is used only while the session's write lock is held, the incoming stream
// only by the session's reader loop. The two directions have separate cipher contexts and
// registers, so one encrypting thread and one decrypting thread may run at the same time.
// Nothing here blocks.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include <openssl/types.h>

#include "util/result.hpp"

namespace tamiro {

class CryptState {
 public:
  static constexpr std::size_t kKeyBytes = 32;       // AES-256
  static constexpr std::size_t kRegisterBytes = 16;  // one AES block
  // Decryption encrypts this many register windows in one call (see transform).
  static constexpr std::size_t kDecryptBatch = 256;

  using Key = std::span<const unsigned char, kKeyBytes>;
  using Register = std::span<const unsigned char, kRegisterBytes>;

  // The link's state: both registers start as bytes 0..15 of the key. Fails only when OpenSSL
  // cannot make a cipher context (its error text is passed on).
  static Result<std::unique_ptr<CryptState>> make(Key key);
  // The same with an explicit initial register for both directions.
  static Result<std::unique_ptr<CryptState>> make(Key key, Register iv);

  ~CryptState();
  CryptState(const CryptState&) = delete;
  CryptState& operator=(const CryptState&) = delete;

  // Transforms `data` in place: `decrypt` false encrypts with the outgoing register, true
  // decrypts with the incoming one. Each call continues its direction's stream exactly where the
  // previous call ended, so splitting a text over several calls changes nothing.
  void transform(std::span<char> data, bool decrypt);
  void transform(std::string& data, bool decrypt) { transform(std::span<char>(data), decrypt); }

 private:
  // One direction: its own cipher context and shift register.
  struct Stream {
    EVP_CIPHER_CTX* ctx = nullptr;
    std::array<unsigned char, kRegisterBytes> reg{};
  };

  CryptState() = default;
  void encrypt(std::span<unsigned char> data);
  void decrypt(std::span<unsigned char> data);

  Stream enc_;
  Stream dec_;
  // Decryption scratch: the register followed by one batch of ciphertext, the windows laid out
  // one after another, and their encryptions.
  std::array<unsigned char, kRegisterBytes + kDecryptBatch> history_{};
  std::array<unsigned char, kRegisterBytes * kDecryptBatch> windows_{};
  std::array<unsigned char, kRegisterBytes * kDecryptBatch> keystream_{};
};

}  // namespace tamiro
