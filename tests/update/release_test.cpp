/*
 * Tests ed25519Verify against published vectors, then verifyRelease, which takes a manifest and a
 * base64 public key and returns the release described in the signed payload. Signer plays the
 * publisher: it makes the keys, the signatures and the JSON envelope around them. The last test
 * pins which check wins when several would fail, since callers see just one error text.
 */
#include "update/release.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "update/signer.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"

namespace tamiro {
namespace {

using test::fromHex;
using test::Signer;

// RFC 8032, section 7.1, TEST 1 to TEST 3.
struct Vector {
  // The four values are hex digits and go through fromHex before use.
  const char* secret;
  const char* publicKey;
  const char* message;
  const char* signature;
};
// The first vector signs an empty message, so its message string is empty on purpose. Each
// signature is one string of 128 digits, split over two literals that the compiler joins.
constexpr Vector kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032Vectors) {
  for (const Vector& v : kRfc8032) {
    const std::string pub = fromHex(v.publicKey);
    const std::string msg = fromHex(v.message);
    const std::string sig = fromHex(v.signature);
    // The vectors as typed here agree with OpenSSL's own signer.
    const Signer signer(fromHex(v.secret));
    ASSERT_EQ(signer.publicKey(), pub);
    ASSERT_EQ(signer.sign(msg), sig);

    EXPECT_TRUE(ed25519Verify(pub, msg, sig)) << v.message;
    // Bits are numbered from the lowest bit of byte 0. Bit 255 is the top bit of byte 31, the end
    // of the signature's first half, and 511 is the top bit of byte 63, its very end, so both
    // halves are covered.
    for (std::size_t bit : {0u, 255u, 511u}) {
      std::string flipped = sig;
      flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
      EXPECT_FALSE(ed25519Verify(pub, msg, flipped)) << v.message << " bit " << bit;
    }
    EXPECT_FALSE(ed25519Verify(pub, msg + "x", sig)) << v.message;
    // Wrong lengths must give false: signatures of 63 and 65 bytes, then a key of 31.
    EXPECT_FALSE(ed25519Verify(pub, msg, sig.substr(0, 63))) << v.message;
    EXPECT_FALSE(ed25519Verify(pub, msg, sig + '\0')) << v.message;
    EXPECT_FALSE(ed25519Verify(pub.substr(0, 31), msg, sig)) << v.message;
  }
}

TEST(VerifyRelease, ReturnsTheSignedRelease) {
  const Signer signer;
  // "notes" and "size" are fields the checks below never look at, and the second platform has no
  // "size". Both must be accepted, so that a manifest can carry more than the program uses.
  const std::string payload =
      R"({"version":"0.4.0","notes":"ignored","files":{"linux-amd64":{"url":"https://h/a.zip","sha256":"ab12","size":3},)"
      R"("windows-amd64":{"url":"https://h/w.zip","sha256":"cd"}}})";
  auto release = verifyRelease(signer.manifest(payload), signer.publicKeyBase64());
  ASSERT_TRUE(release.ok()) << release.error().text;
  EXPECT_EQ(release->version, "0.4.0");
  // An ASSERT, because at() below would throw if the platform were absent.
  ASSERT_EQ(release->files.count(kUpdatePlatform), 1u);
  EXPECT_EQ(release->files.at(kUpdatePlatform).url, "https://h/a.zip");
  EXPECT_EQ(release->files.at(kUpdatePlatform).sha256, "ab12");
  EXPECT_EQ(release->files.size(), 2u);
}

// A manifest and key written by a tool that wraps base64 at 76 columns and ends it with a
// line break (as `base64` and MIME encoders do).
TEST(VerifyRelease, AcceptsBase64WrappedAt76Columns) {
  const Signer signer;
  const std::string payload =
      R"({"version":"0.4.0","files":{"linux-amd64":{"url":"https://updates.example/tamiro-0.4.0.zip",)"
      R"("sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"}}})";
  for (const std::string lineEnd : {"\n", "\r\n"}) {
    const auto wrap = [&](const std::string& text) {
      std::string out;
      // Each piece gets a line end, the last one too. A signature of 64 bytes is 88 base64
      // characters and so becomes lines of 76 and 12.
      for (std::size_t i = 0; i < text.size(); i += 76) out += text.substr(i, 76) + lineEnd;
      return out;
    };
    const std::string payload64 = wrap(base64Encode(payload));
    const std::string signature64 = wrap(base64Encode(signer.sign(payload)));
    // Makes sure the sample really has a break inside the text and not just at its end: the 88
    // characters give two breaks.
    ASSERT_GT(std::count(signature64.begin(), signature64.end(), '\n'), 1);
    // json::quote escapes the line breaks, so the envelope stays valid JSON and the decoded
    // strings still contain them.
    const std::string manifest =
        "{\"payload\":" + json::quote(payload64) + ",\"signature\":" + json::quote(signature64) + "}";
    auto release = verifyRelease(manifest, wrap(signer.publicKeyBase64()));
    ASSERT_TRUE(release.ok()) << release.error().text;
    EXPECT_EQ(release->version, "0.4.0");
    EXPECT_EQ(release->files.at(kUpdatePlatform).url, "https://updates.example/tamiro-0.4.0.zip");
  }
}

TEST(VerifyRelease, FailuresInTheirOrder) {
  const Signer signer;
  const Signer stranger;
  const std::string key = signer.publicKeyBase64();
  const std::string payload = R"({"version":"0.4.0"})";
  const std::string payload64 = base64Encode(payload);
  auto envelope = [](const std::string& p, const std::string& s) {
    return "{\"payload\":" + json::quote(p) + ",\"signature\":" + json::quote(s) + "}";
  };
  const std::string goodSig = base64Encode(signer.sign(payload));
  // Without padding the key is 43 characters instead of 44. It holds the same 32 bytes but is
  // still refused.
  const std::string unpaddedKey = base64Encode(signer.publicKey(), false);
  // Taken from the decoder itself, so the case below follows its wording.
  const std::string base64Error = base64Decode("%%%%").error().text;

  struct Case {
    const char* what;
    std::string raw;
    std::string key;
    std::string error;  // "" : any error but the program's own texts
  };
  const std::string notJsonPayload = "not json";
  // Where a case is wrong in two ways, the expected text tells which check comes first. A broken
  // envelope with an empty key must not report the key, and a bad payload beside a bad signature
  // gives the payload's decoding error. The case signed over the base64 text fails because the
  // signature covers the decoded payload bytes. The last two carry valid signatures, so they fail
  // only when the payload is parsed.
  const std::vector<Case> cases = {
      {"broken envelope before the key", "{\"payload\":", "", ""},
      {"envelope of the wrong type", "[1,2]", key, ""},
      {"key of 31 bytes", envelope(payload64, goodSig), base64Encode(std::string(31, 'k')),
       kInvalidUpdateKey},
      {"key of 33 bytes", envelope(payload64, goodSig), base64Encode(std::string(33, 'k')),
       kInvalidUpdateKey},
      {"empty key", envelope(payload64, goodSig), "", kInvalidUpdateKey},
      {"key without padding", envelope(payload64, goodSig), unpaddedKey, kInvalidUpdateKey},
      {"payload not base64", envelope("%%%%", "also bad"), key, base64Error},
      {"signature not base64", envelope(payload64, "***"), key, kInvalidUpdateSignature},
      {"signature over the base64 text", envelope(payload64, base64Encode(signer.sign(payload64))),
       key, kInvalidUpdateSignature},
      {"signature by another key", envelope(payload64, base64Encode(stranger.sign(payload))), key,
       kInvalidUpdateSignature},
      {"signature of 63 bytes",
       envelope(payload64, base64Encode(signer.sign(payload).substr(0, 63))), key,
       kInvalidUpdateSignature},
      {"no signature", "{\"payload\":" + json::quote(payload64) + "}", key,
       kInvalidUpdateSignature},
      {"signed payload that is not JSON", signer.manifest(notJsonPayload), key, ""},
      {"signed payload with a wrong type", signer.manifest(R"({"version":3})"), key, ""},
  };
  for (const Case& c : cases) {
    auto release = verifyRelease(c.raw, c.key);
    ASSERT_FALSE(release.ok()) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(release.error().text, c.error) << c.what;
    } else {
      EXPECT_FALSE(release.error().text.empty()) << c.what;
      // An error from JSON parsing must not be mistaken for a key or signature failure, so both of
      // those texts are ruled out.
      for (const char* own : {kInvalidUpdateKey, kInvalidUpdateSignature})
        EXPECT_NE(release.error().text, own) << c.what;
    }
  }
}

}  // namespace
}  // namespace tamiro
