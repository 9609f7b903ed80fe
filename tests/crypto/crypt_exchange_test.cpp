// The key agreement against an independent implementation of the game's side: the offer's
// form, end-to-end traffic in both directions, and every way the game's answer can fail.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "link/crypt_state.hpp"
#include "link/key_exchange.hpp"
#include "support/game_crypto.hpp"
#include "util/encoding.hpp"

namespace tamiro {
namespace {

using test::GameKeyOptions;
using Key = GameKeyOptions::Key;

KeyOffer offer() {
  auto o = makeOffer();
  EXPECT_TRUE(o.ok()) << o.error().text;
  return std::move(*o);
}

test::GameKeyAnswer answer(const KeyOffer& o, const GameKeyOptions& options = {}) {
  auto a = test::answerEnableEncryption(o.command, options);
  EXPECT_TRUE(a.ok()) << a.error().text;
  return std::move(*a);
}

std::string bodyWithKey(std::string_view text) {
  return "{\"publicKey\":\"" + std::string(text) + "\"}";
}

TEST(KeyExchange, OfferHasTheExpectedShape) {
  const KeyOffer o = offer();
  const auto args = test::parseEnableEncryption(o.command);
  ASSERT_TRUE(args) << o.command;
  EXPECT_EQ(args->publicKey.size(), 160u);
  EXPECT_EQ(args->salt.size(), 22u);
  EXPECT_EQ(args->publicKey.find('='), std::string::npos);
  EXPECT_EQ(args->salt.find('='), std::string::npos);
  EXPECT_EQ(base64DecodeUnpadded(args->salt)->size(), kSaltBytes);

  const auto der = base64DecodeUnpadded(args->publicKey);
  ASSERT_TRUE(der.ok());
  ASSERT_EQ(der->size(), 120u);
  // A P-384 key, uncompressed point (0x04 then x and y), readable by OpenSSL as it stands.
  EXPECT_EQ(static_cast<unsigned char>((*der)[23]), 0x04);
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  EVP_PKEY* parsed = d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size()));
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(parsed), EVP_PKEY_EC);
  EXPECT_EQ(EVP_PKEY_get_bits(parsed), 384);
  EVP_PKEY_free(parsed);
}

TEST(KeyExchange, EveryOfferDrawsANewKeyAndSalt) {
  const auto a = test::parseEnableEncryption(offer().command);
  const auto b = test::parseEnableEncryption(offer().command);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->publicKey, b->publicKey);
  EXPECT_NE(a->salt, b->salt);
}

TEST(KeyExchange, CommandQuotesItsArguments) {
  EXPECT_EQ(enableEncryptionCommand("ab+/", "cd"), R"(enableencryption "ab+/" "cd" cfb8)");
  EXPECT_EQ(enableEncryptionCommand("a\"b", "c\\d"), R"(enableencryption "a\"b" "c\\d" cfb8)");
  EXPECT_EQ(enableEncryptionCommand("x\ny", std::string_view("\0", 1)),
            R"(enableencryption "x\ny" "\x00" cfb8)");
}

// Both sides derive the same key, and traffic flows both ways as two continuous streams.
TEST(KeyExchange, ProgramAndGameTalkThroughOneStreamPerDirection) {
  for (const bool padded : {true, false}) {
    SCOPED_TRACE(padded ? "padded answer" : "unpadded answer");
    const KeyOffer o = offer();
    auto game = answer(o, {.key = Key::kP384, .padded = padded});
    auto key = finishExchange(o, game.body);
    ASSERT_TRUE(key.ok()) << key.error().text;
    ASSERT_TRUE(game.sessionKey);
    EXPECT_EQ(key->bytes, *game.sessionKey);

    auto crypt = CryptState::make(key->bytes);
    ASSERT_TRUE(crypt.ok());
    const std::vector<std::string> outgoing = {
        R"({"body":{"eventName":"PlayerMessage"},"header":{"messagePurpose":"subscribe"}})",
        R"({"body":{"commandLine":"tellraw @s {}"},"header":{"messagePurpose":"commandRequest"}})",
        R"({"body":{"commandLine":"tellraw @s {}"},"header":{"messagePurpose":"commandRequest"}})"};
    const std::vector<std::string> incoming = {
        R"({"body":{"message":"Тамиро, привет"},"header":{"eventName":"PlayerMessage"}})",
        R"({"body":{"statusCode":0},"header":{"messagePurpose":"commandResponse"}})"};
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < outgoing.size(); ++i) {
      std::string wire = outgoing[i];
      (*crypt)->transform(wire, false);
      sent.push_back(wire);
      EXPECT_EQ(game.fromProgram->applied(wire), outgoing[i]);
      if (i < incoming.size()) {
        std::string reply = game.toProgram->applied(incoming[i]);
        (*crypt)->transform(reply, true);
        EXPECT_EQ(reply, incoming[i]);
      }
    }
    // The same text twice is two different pieces of one stream.
    EXPECT_NE(sent[1], sent[2]);
  }
}

// x-coordinates with leading zero bytes keep their full 48 bytes before hashing.
TEST(KeyExchange, SharedSecretWithLeadingZeroKeepsItsWidth) {
  constexpr int kTries = 4096;  // one answer in 256 has a zero first byte
  const KeyOffer o = offer();
  for (int i = 0; i < kTries; ++i) {
    auto game = answer(o);
    ASSERT_TRUE(game.sharedSecret);
    if ((*game.sharedSecret)[0] != 0) continue;
    auto key = finishExchange(o, game.body);
    ASSERT_TRUE(key.ok()) << key.error().text;
    EXPECT_EQ(key->bytes, *game.sessionKey);
    return;
  }
  FAIL() << "no shared secret with a leading zero byte in " << kTries << " answers";
}

// Answers that must fail, and the error each must give.
TEST(KeyExchange, RefusesForeignKeysWithItsOwnText) {
  const struct {
    const char* name;
    GameKeyOptions options;
  } cases[] = {
      {"P-256 padded", {.key = Key::kP256, .padded = true}},
      {"P-256 unpadded", {.key = Key::kP256, .padded = false}},
      {"RSA padded", {.key = Key::kRsa, .padded = true}},
      {"RSA unpadded", {.key = Key::kRsa, .padded = false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const KeyOffer o = offer();
    auto game = answer(o, c.options);
    auto key = finishExchange(o, game.body);
    ASSERT_FALSE(key.ok());
    // Reaching the key check shows that both base64 forms were read.
    EXPECT_EQ(key.error().text, kInvalidEncryptionKey);
  }
}

TEST(KeyExchange, UrlSafeKeyFailsWithTheUnpaddedDecodersError) {
  const KeyOffer o = offer();
  auto game = answer(o, {.key = Key::kP384, .urlSafe = true});
  auto key = finishExchange(o, game.body);
  ASSERT_FALSE(key.ok());
  const std::size_t text = game.body.find("\"publicKey\":\"") + 13;
  const std::size_t bad = game.body.find_first_of("-_", text);
  ASSERT_NE(bad, std::string::npos);
  EXPECT_EQ(key.error().text, "illegal base64 data at input byte " + std::to_string(bad - text));
}

// Without a readable key the parser's own error comes back, never the foreign-key text.
TEST(KeyExchange, UnreadableKeysFailWithTheParsersError) {
  auto own = generateP384Key();
  ASSERT_TRUE(own.ok());
  const std::string der = *publicKeyDer(own->get());
  std::string offCurve = der;
  offCurve.back() = static_cast<char>(offCurve.back() ^ 1);
  // The same key with its point replaced by the point at infinity (a single zero byte).
  const std::string infinity =
      std::string("\x30\x18", 2) + der.substr(2, 18) + std::string("\x03\x02\x00\x00", 4);

  const KeyOffer o = offer();
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"missing", answer(o, {.key = Key::kMissing}).body},
      {"empty", answer(o, {.key = Key::kEmpty}).body},
      {"not JSON", "not json"},
      {"not an object", "[\"publicKey\"]"},
      {"not a string", R"({"publicKey":5})"},
      {"not DER", bodyWithKey(base64Encode("hello"))},
      {"point off the curve", bodyWithKey(base64Encode(offCurve))},
      {"point at infinity", bodyWithKey(base64Encode(infinity))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = finishExchange(o, c.body);
    ASSERT_FALSE(key.ok());
    EXPECT_NE(key.error().text, kInvalidEncryptionKey);
    // OpenSSL's own texts read "error:<code>:<library>::<reason>".
    EXPECT_EQ(key.error().text.rfind("error:", 0), 0u) << key.error().text;
  }
  // Bytes after a complete key are refused too, though OpenSSL's reader would stop before them.
  EXPECT_EQ(finishExchange(o, bodyWithKey(base64Encode(der + "x"))).error().text,
            "trailing data after public key");
}

}  // namespace
}  // namespace tamiro
