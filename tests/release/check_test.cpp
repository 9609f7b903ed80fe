// The publisher's check: the program's verdict on a manifest and its archive, including what
// the program would pass over quietly (a version it cannot read).
#include "release/check.hpp"

#include <gtest/gtest.h>

#include "release/signing_key.hpp"
#include "release/source_tree.hpp"
#include "update/release.hpp"
#include "update/zip_writer.hpp"
#include "util/json.hpp"

namespace tamiro::release {
namespace {

using test::file;
using test::SourceTree;

// A publisher with a fresh key pair in its own temporary tree. The tree is declared first because
// the constructor writes the keys into it. Two publishers have different keys, which the last
// check relies on.
struct Publisher {
  SourceTree tree;
  std::string publicKey;
  // Optional because the key can only be loaded once the constructor has generated its file, so
  // there is nothing to hold before that.
  std::optional<SigningKey> key;

  Publisher() {
    auto made = generateKeyPair(tree.path("keys"));
    EXPECT_TRUE(made.ok());
    publicKey = *made;
    auto loaded = SigningKey::load(tree.path("keys/release-key.pem"));
    EXPECT_TRUE(loaded.ok());
    key.emplace(std::move(*loaded));
  }

  // The payload is encoded once, and the same string is both signed and sealed. A signature covers
  // exact bytes, so a second encoding that differed anywhere would not verify.
  std::string manifest(const Release& record) const {
    const std::string payload = json::encode(record);
    return sealRelease(payload, *key->sign(payload));
  }
};

// The checksum is taken from the archive passed in. A test gets a mismatch simply by checking the
// manifest against other bytes.
Release releaseOf(const std::string& version, const std::string& archive,
                  const std::string& url = "https://example.org/a.zip") {
  Release r;
  r.version = version;
  r.files["linux-amd64"] = ReleaseFile{url, sha256Hex(archive)};
  return r;
}

// It holds the program and the manifest of each pack. The cases below change one thing at a time
// from this starting point.
const std::string kGoodArchive =
    test::buildZip({file("tamiro-native-linux", "program"),
                    file("addon/behavior_pack/manifest.json", "{}"),
                    file("addon/resource_pack/manifest.json", "{}")});

TEST(Check, PassesAGoodReleaseAndReportsWhatTheProgramWouldRefuse) {
  Publisher p;
  auto good = checkRelease(p.manifest(releaseOf("0.4.0", kGoodArchive)), p.publicKey, kGoodArchive);
  ASSERT_TRUE(good.ok()) << good.error().text;
  EXPECT_EQ(good->version, "0.4.0");
  // Without the archive only the manifest is checked.
  EXPECT_TRUE(checkRelease(p.manifest(releaseOf("0.4.0", "other")), p.publicKey, {}).ok());

  std::string flipped = kGoodArchive;
  // Flipping one bit in the middle keeps the size the same, so only the checksum can tell the two
  // archives apart.
  flipped[flipped.size() / 2] ^= 0x01;
  // The manifest for this archive carries its true checksum, so that check passes and the
  // unexpected entry is what gets refused.
  const std::string outside = test::buildZip({file("tamiro-native-linux", "program"),
                                              file("addon/behavior_pack/manifest.json", "{}"),
                                              file("addon/resource_pack/manifest.json", "{}"),
                                              file("docs/readme.txt", "x")});
  Release noPlatform = releaseOf("0.4.0", kGoodArchive);
  // The right side is built first, copying the Linux entry before the map is replaced. The record
  // stays complete except that its only build is for another platform.
  noPlatform.files = {{"windows-amd64", noPlatform.files.begin()->second}};

  // An absent archive means that only the manifest is checked. The oversized manifest is nothing
  // but spaces, 1048577 of them, and must be refused for its size before its content is looked at.
  struct Case {
    std::string what, manifest;
    std::optional<std::string> archive;
    std::string error;
  } const cases[] = {
      {"flipped archive byte", p.manifest(releaseOf("0.4.0", kGoodArchive)), flipped,
       "update checksum mismatch"},
      {"entry outside the allow-list", p.manifest(releaseOf("0.4.0", outside)), outside,
       R"(unexpected update file "docs/readme.txt")"},
      {"version the program cannot read", p.manifest(releaseOf("0.4", kGoodArchive)),
       kGoodArchive, "invalid version"},
      {"no build for the platform", p.manifest(noPlatform), kGoodArchive,
       "update has no build for this platform"},
      {"archive URL not HTTP", p.manifest(releaseOf("0.4.0", kGoodArchive, "file:///a.zip")),
       kGoodArchive, "update URL must be HTTP(S)"},
      {"manifest over 1 MiB", std::string(1024 * 1024 + 1, ' '), std::nullopt,
       "update exceeds size limit"},
  };
  for (const auto& c : cases) {
    auto r = checkRelease(c.manifest, p.publicKey, c.archive);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().text, c.error) << c.what;
  }

  // This manifest is well formed and matches the archive. It is signed with another publisher's
  // key but checked against p's, so the signature is the only thing wrong.
  Publisher stranger;
  auto foreign = checkRelease(stranger.manifest(releaseOf("0.4.0", kGoodArchive)), p.publicKey,
                              kGoodArchive);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().text, "invalid update signature");
}

}  // namespace
}  // namespace tamiro::release
