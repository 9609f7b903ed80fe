// The link's stream transform: the published CFB8-AES256 example, and agreement with OpenSSL's
// own AES-256-CFB8 for every length and split around the decryption batch size.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>

#include "link/crypt_state.hpp"
#include "support/game_crypto.hpp"
#include "util/encoding.hpp"

namespace tamiro {
namespace {

std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

template <std::size_t N>
std::array<unsigned char, N> bytesOf(std::string_view hex) {
  const std::string b = unhex(hex);
  std::array<unsigned char, N> out{};
  EXPECT_EQ(b.size(), N);
  std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
  return out;
}

std::string randomText(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

std::unique_ptr<CryptState> make(const std::array<unsigned char, 32>& key) {
  auto state = CryptState::make(key);
  EXPECT_TRUE(state.ok()) << state.error().text;
  return std::move(*state);
}

// NIST SP 800-38A, F.3.17 CFB8-AES256.Encrypt and F.3.18 CFB8-AES256.Decrypt.
TEST(CryptState, ReproducesTheNistCfb8Aes256Example) {
  const auto key =
      bytesOf<32>("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const auto iv = bytesOf<16>("000102030405060708090a0b0c0d0e0f");
  const std::string plain = unhex("6bc1bee22e409f96e93d7e117393172aae2d");
  const std::string cipher = unhex("dc1f1a8520a64db55fcc8ac554844e889700");

  auto state = CryptState::make(key, iv);
  ASSERT_TRUE(state.ok()) << state.error().text;
  std::string data = plain;
  (*state)->transform(data, false);
  EXPECT_EQ(hexLower(data), hexLower(cipher));
  data = cipher;
  (*state)->transform(data, true);
  EXPECT_EQ(hexLower(data), hexLower(plain));
}

TEST(CryptState, NistExampleSplitAcrossCallsIsOneStream) {
  const auto key =
      bytesOf<32>("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const auto iv = bytesOf<16>("000102030405060708090a0b0c0d0e0f");
  const std::string plain = unhex("6bc1bee22e409f96e93d7e117393172aae2d");
  const std::string cipher = unhex("dc1f1a8520a64db55fcc8ac554844e889700");
  for (std::size_t cut = 0; cut <= plain.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto state = CryptState::make(key, iv);
    ASSERT_TRUE(state.ok());
    std::string a = plain.substr(0, cut), b = plain.substr(cut);
    (*state)->transform(a, false);
    (*state)->transform(b, false);
    EXPECT_EQ(hexLower(a + b), hexLower(cipher));
    std::string c = cipher.substr(0, cut), d = cipher.substr(cut);
    (*state)->transform(c, true);
    (*state)->transform(d, true);
    EXPECT_EQ(hexLower(c + d), hexLower(plain));
  }
}

// Both directions against OpenSSL's AES-256-CFB8 with the key's first half as the register,
// over lengths and cuts around the decryption batch, with each direction's stream carried on
// across a second message.
TEST(CryptState, MatchesOpensslCfb8AtEveryLengthAndCut) {
  constexpr std::size_t kBatch = CryptState::kDecryptBatch;
  const auto key = bytesOf<32>(hexLower(randomText(32, 7)));
  const std::size_t lengths[] = {0, 1, 15, 16, 17, kBatch - 1, kBatch, kBatch + 1,
                                 3 * kBatch + 5, 65536 + 3};
  for (const std::size_t n : lengths) {
    for (const std::size_t cut : {std::size_t{0}, n / 3, n}) {
      SCOPED_TRACE("length " + std::to_string(n) + " cut " + std::to_string(cut));
      const std::string first = randomText(n, static_cast<unsigned>(n));
      const std::string second = randomText(n / 2 + 1, static_cast<unsigned>(n + 1));

      auto program = make(key);
      test::GameStream gameIn(key, true), gameOut(key, false);

      // Program to game: the program encrypts in two pieces, OpenSSL decrypts in one.
      std::string a = first.substr(0, cut), b = first.substr(cut), c = second;
      program->transform(a, false);
      program->transform(b, false);
      program->transform(c, false);
      EXPECT_EQ(gameIn.applied(a + b), first);
      EXPECT_EQ(gameIn.applied(c), second);

      // Game to program: OpenSSL encrypts, the program decrypts in two pieces.
      const std::string sealed = gameOut.applied(first);
      std::string d = sealed.substr(0, cut), e = sealed.substr(cut);
      program->transform(d, true);
      program->transform(e, true);
      EXPECT_EQ(d + e, first);
      std::string f = gameOut.applied(second);
      program->transform(f, true);
      EXPECT_EQ(f, second);
    }
  }
}

TEST(CryptState, DirectionsKeepSeparateRegisters) {
  const auto key = bytesOf<32>(hexLower(randomText(32, 11)));
  auto program = make(key);
  test::GameStream gameOut(key, false);
  // Encrypting first must not move the incoming register: the game's first message still
  // decrypts with a fresh one.
  std::string out = "outgoing traffic that advances only the outgoing register";
  program->transform(out, false);
  const std::string in = "{\"header\":{\"messagePurpose\":\"event\"}}";
  std::string sealed = gameOut.applied(in);
  program->transform(sealed, true);
  EXPECT_EQ(sealed, in);
}

}  // namespace
}  // namespace tamiro
