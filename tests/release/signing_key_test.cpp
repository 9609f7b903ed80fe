// The publisher's key: made owner-only and never replaced, loaded back, and signing what the
// program's verifier accepts.
#include "release/signing_key.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include "release/source_tree.hpp"
#include "update/release.hpp"
#include "util/encoding.hpp"

namespace tamiro::release {
namespace {

using test::modeOf;
using test::readAll;
using test::SourceTree;

TEST(SigningKey, KeygenMakesAnOwnerOnlyKeyWhosePublicHalfVerifies) {
  SourceTree tree;
  const std::string dir = tree.path("keys");
  auto publicKey = generateKeyPair(dir);
  ASSERT_TRUE(publicKey.ok()) << publicKey.error().text;
  EXPECT_EQ(publicKey->size(), 44u);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(fs::join(dir, kPrivateKeyFile)), 0600u);
  EXPECT_EQ(readAll(fs::join(dir, kPublicKeyFile)), *publicKey + "\n");

  auto key = SigningKey::load(fs::join(dir, kPrivateKeyFile));
  ASSERT_TRUE(key.ok()) << key.error().text;
  EXPECT_EQ(key->publicKeyBase64(), *publicKey);
  const std::string payload = R"({"version":"1.2.3","files":{}})";
  auto signature = key->sign(payload);
  ASSERT_TRUE(signature.ok());
  auto release = verifyRelease(sealRelease(payload, *signature), *publicKey);
  ASSERT_TRUE(release.ok()) << release.error().text;
  EXPECT_EQ(release->version, "1.2.3");

  // A second pair is a different key.
  auto other = generateKeyPair(tree.path("other"));
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*other, *publicKey);
  EXPECT_FALSE(verifyRelease(sealRelease(payload, *signature), *other).ok());
}

TEST(SigningKey, KeygenNeverReplacesAPrivateKey) {
  SourceTree tree;
  const std::string dir = tree.path("keys");
  ASSERT_TRUE(generateKeyPair(dir).ok());
  const std::string before = readAll(fs::join(dir, kPrivateKeyFile));
  const std::string publicBefore = readAll(fs::join(dir, kPublicKeyFile));
  auto again = generateKeyPair(dir);
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().text.find("already exists"), std::string::npos) << again.error().text;
  EXPECT_EQ(readAll(fs::join(dir, kPrivateKeyFile)), before);
  EXPECT_EQ(readAll(fs::join(dir, kPublicKeyFile)), publicBefore);
}

TEST(SigningKey, LoadRefusesWhatIsNotAnEd25519PrivateKey) {
  SourceTree tree;
  EVP_PKEY* ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  ASSERT_NE(ec, nullptr);
  BIO* mem = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(mem, ec, nullptr, nullptr, 0, nullptr, nullptr);
  char* text = nullptr;
  const long length = BIO_get_mem_data(mem, &text);
  tree.write("ec.pem", std::string(text, static_cast<std::size_t>(length)));
  BIO_free(mem);
  EVP_PKEY_free(ec);
  tree.write("garbage.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");

  struct Case {
    std::string file, error;
  } const cases[] = {
      {"ec.pem", "not an Ed25519 private key"},
      {"garbage.pem", "not a PEM private key"},
      {"missing.pem", "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto key = SigningKey::load(tree.path(c.file));
    ASSERT_FALSE(key.ok()) << c.file;
    EXPECT_NE(key.error().text.find(c.error), std::string::npos) << key.error().text;
  }
}

}  // namespace
}  // namespace tamiro::release
