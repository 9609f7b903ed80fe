// The game's side of link encryption, for GameClient. Written straight over
// OpenSSL and independently of the program's link code, so that each checks the other: the
// shared secret comes from OpenSSL's elliptic-curve point arithmetic (not from its ECDH
// derivation), base64 from OpenSSL's block coder, and the streams from OpenSSL's own
// AES-256-CFB8 (not the program's hand-made transform).
//
// Threads: answerEnableEncryption may be called from any thread. A GameStream belongs to one
// direction and one user at a time. Nothing here blocks.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "util/result.hpp"

namespace tamiro::sim {

// How the stand-in game answers "enableencryption".
struct GameKeyOptions {
  enum class Key {
    kP384,     // the real answer
    kP256,     // a valid key on another curve
    kRsa,      // a valid key of another kind
    kMissing,  // no "publicKey" member at all
    kEmpty,    // "publicKey": ""
  };
  Key key = Key::kP384;
  bool padded = true;    // base64 with "=" padding (a P-384 key needs none either way)
  bool urlSafe = false;  // "-" and "_" instead of "+" and "/"; then at least one occurs
};

// The two quoted texts of "enableencryption <key> <salt> cfb8", unquoted; none when the line
// has any other form.
struct EnableEncryptionArgs {
  std::string publicKey;
  std::string salt;
};
std::optional<EnableEncryptionArgs> parseEnableEncryption(std::string_view line);

// One direction of the game's stream: AES-256-CFB8 keyed with the session key, initial register
// = its first 16 bytes, one OpenSSL context kept across messages.
class GameStream {
 public:
  GameStream(const std::array<unsigned char, 32>& key, bool decrypt);
  ~GameStream();
  GameStream(const GameStream&) = delete;
  GameStream& operator=(const GameStream&) = delete;

  void apply(std::string& data);  // in place
  std::string applied(std::string_view data);

 private:
  EVP_CIPHER_CTX* ctx_;
};

struct GameKeyAnswer {
  std::string body;  // the response body, a JSON object text
  // Filled only for a P-384 answer, the only one that leads to a session key.
  std::optional<std::array<unsigned char, 48>> sharedSecret;
  std::optional<std::array<unsigned char, 32>> sessionKey;
  std::unique_ptr<GameStream> toProgram;    // encrypts what the game sends
  std::unique_ptr<GameStream> fromProgram;  // decrypts what the game receives
};

// Answers the program's command line as the game would. Fails on a line or key the game would
// not accept.
Result<GameKeyAnswer> answerEnableEncryption(std::string_view commandLine,
                                             const GameKeyOptions& options = {});

// Base64 of `bytes` with the standard alphabet, with or without padding (OpenSSL's coder).
std::string gameBase64(std::string_view bytes, bool padded);

}  // namespace tamiro::sim
