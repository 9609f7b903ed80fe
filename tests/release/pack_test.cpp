// Packing: what goes into the archive, a manifest the program accepts, and every refusal the
// program would make, made before anything is written.
#include "release/pack.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include "release/check.hpp"
#include "release/signing_key.hpp"
#include "release/source_tree.hpp"
#include "update/archive.hpp"
#include "update/release.hpp"

namespace tamiro::release {
namespace {

namespace stdfs = std::filesystem;
using test::modeOf;
using test::readAll;
using test::SourceTree;

constexpr const char* kUrlBase = "https://example.org/releases";

// A source tree ready to pack, with its key pair. The tree must be declared before keyPath, whose
// initializer calls into it. The path is only a name until the constructor generates the key
// there.
struct Packing {
  SourceTree tree;
  std::string publicKey;
  std::string keyPath = tree.path("keys/release-key.pem");

  Packing() {
    auto made = generateKeyPair(tree.path("keys"));
    EXPECT_TRUE(made.ok());
    publicKey = *made;
  }
  // Each call returns a new set of options, so a test can alter its copy without affecting a later
  // packing from the same tree.
  PackOptions options() const { return tree.options(keyPath, kUrlBase); }
};

// Names are relative to dir and use forward slashes, so they compare directly with archive names.
// Directories are left out, and the set makes the order of the walk irrelevant.
std::set<std::string> filesBelow(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : stdfs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) names.insert(e.path().lexically_relative(dir).generic_string());
  return names;
}

TEST(Pack, ArchiveHoldsTheProgramTheAddonAndTheAllowedDocumentsAndStages) {
  Packing p;
  auto packed = packRelease(p.options());
  ASSERT_TRUE(packed.ok()) << packed.error().text;
  EXPECT_EQ(packed->archivePath, p.tree.path("out/tamiro-native-0.4.0-linux-amd64.zip"));
  EXPECT_EQ(packed->url, "https://example.org/releases/tamiro-native-0.4.0-linux-amd64.zip");

  // Manifest and archive are read back from disk, so the check covers the files that would be
  // published, not values held in memory.
  const std::string manifest = readAll(packed->manifestPath);
  const std::string archive = readAll(packed->archivePath);
  auto release = checkRelease(manifest, p.publicKey, archive);
  ASSERT_TRUE(release.ok()) << release.error().text;
  EXPECT_EQ(release->version, "0.4.0");
  ASSERT_EQ(release->files.size(), 1u);
  EXPECT_EQ(release->files.at("linux-amd64").url, packed->url);
  EXPECT_EQ(release->files.at("linux-amd64").sha256, sha256Hex(archive));

  auto staged = fs::TempDir::make(p.tree.path(""), "staged-");
  ASSERT_TRUE(staged.ok());
  const std::string dir = (*staged)->path();
  // The archive is opened with the updater's own unpacking function, so its rules on names and
  // sizes apply here as well.
  ASSERT_TRUE(unpackUpdate(archive, dir).ok());
  // The whole set is compared, so an extra file fails the test just as a missing one does. The
  // packed add-on comes from addon/dist in the tree but lies at the top of the archive.
  const std::set<std::string> expected = {
      "tamiro-native-linux",
      "addon/behavior_pack/manifest.json",
      "addon/behavior_pack/scripts/main.js",
      "addon/resource_pack/manifest.json",
      "addon/resource_pack/textures/ball.png",
      "Tamiro-Bedrock.mcaddon",
      "README.md",
      "config.example.json",
  };
  EXPECT_EQ(filesBelow(dir), expected);
  // The reported count covers files only and comes to 8 here.
  EXPECT_EQ(packed->files, expected.size());
  EXPECT_EQ(readAll(dir + "/tamiro-native-linux"), "the program");
  // The image is compared with its source, which shows that the packed bytes come back unchanged.
  EXPECT_EQ(readAll(dir + "/addon/resource_pack/textures/ball.png"),
            readAll(p.tree.path("addon/resource_pack/textures/ball.png")));
  EXPECT_EQ(readAll(dir + "/Tamiro-Bedrock.mcaddon"), "packed add-on");

  // A URL base that already ends in "/" gets no second one.
  auto options = p.options();
  options.urlBase = "http://127.0.0.1:8000/";
  auto again = packRelease(options);
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_EQ(again->url, "http://127.0.0.1:8000/tamiro-native-0.4.0-linux-amd64.zip");
}

// Each case spoils either the tree or the options of an otherwise good packing. The refusal must
// come before the output directory is created, not just before the archive is complete.
TEST(Pack, RefusesWhatTheProgramWouldRefuseAndWritesNothing) {
  // Only the end of the error is compared, because a message may begin with a path that differs
  // from run to run. In the backslash case the file name holds one backslash, and the error shows
  // two because it prints the name quoted and escaped.
  struct Case {
    std::string what;
    std::function<void(const SourceTree&, PackOptions&)> change;
    std::string error;  // how the error ends
  };
  const Case cases[] = {
      {"version of two numbers", [](auto&, auto& o) { o.version = "1.2"; }, "invalid version"},
      {"version with a leading zero", [](auto&, auto& o) { o.version = "0.04.0"; },
       "invalid version"},
      {"version with a sign", [](auto&, auto& o) { o.version = "+1.2.3"; }, "invalid version"},
      {"URL that is not HTTP", [](auto&, auto& o) { o.urlBase = "ftp://example.org"; },
       "update URL must be HTTP(S)"},
      {"name with a colon",
       [](auto& t, auto&) { t.write("addon/behavior_pack/a:b.json", "{}"); },
       R"(unexpected update file "addon/behavior_pack/a:b.json")"},
      {"name with a backslash",
       [](auto& t, auto&) { t.write("addon/resource_pack/a\\b.png", "x"); },
       R"(unexpected update file "addon/resource_pack/a\\b.png")"},
      {"two names equal but for case",
       [](auto& t, auto&) {
         // The two names can exist side by side only where the file system tells case apart. On
         // one that does not, they would overwrite each other when unpacked. The error names
         // ball.json, which sorts after Ball.json.
         t.write("addon/behavior_pack/items/Ball.json", "{}");
         t.write("addon/behavior_pack/items/ball.json", "{}");
       },
       R"(unexpected update file "addon/behavior_pack/items/ball.json")"},
      {"one file over 128 MiB",
       [](auto& t, auto&) { t.sparse("addon/resource_pack/big.bin", kMaxUpdateFileSize + 1); },
       "unpacked update too large"},
      {"all files over 256 MiB",
       [](auto& t, auto&) {
         // Each file is exactly at the limit for one file, so neither is refused alone. Together
         // they make 256 MiB, and the other files in the tree push the total over.
         t.sparse("addon/resource_pack/big1.bin", kMaxUpdateFileSize);
         t.sparse("addon/resource_pack/big2.bin", kMaxUpdateFileSize);
       },
       "unpacked update too large"},
      {"more than 2000 files",
       [](auto& t, auto&) {
         // These 2000 files alone would only reach the limit. The program, the manifests and the
         // rest of the tree take the count past it. They are empty, so no size limit comes into
         // play.
         for (int i = 0; i < 2000; ++i) t.write("addon/behavior_pack/n/" + std::to_string(i), "");
       },
       "too many update files"},
      {"no resource pack manifest",
       [](auto& t, auto&) { stdfs::remove(t.path("addon/resource_pack/manifest.json")); },
       "update missing addon/resource_pack/manifest.json"},
      {"symbolic link in a pack",
       [](auto& t, auto&) {
         // The link is refused for being a link, so what it points to does not matter.
         stdfs::create_symlink("/etc/passwd", t.path("addon/behavior_pack/link.json"));
       },
       "a symbolic link; the archive holds regular files only"},
      {"add-on not built",
       [](auto& t, auto&) { stdfs::remove(t.path("addon/dist/Tamiro-Bedrock.mcaddon")); },
       "(build it: cd addon && npm ci && node tools/build.mjs)"},
      {"no program", [](auto& t, auto& o) { o.binary = t.path("bin/missing"); },
       "No such file or directory"},
      {"key that does not exist", [](auto& t, auto& o) { o.keyPath = t.path("nokey.pem"); },
       "No such file or directory"},
  };
  // Each case packs from a fresh tree, so damage done by one change cannot be the reason for the
  // next refusal.
  for (const auto& c : cases) {
    Packing p;
    PackOptions options = p.options();
    c.change(p.tree, options);
    auto packed = packRelease(options);
    ASSERT_FALSE(packed.ok()) << c.what;
    EXPECT_TRUE(packed.error().text.ends_with(c.error)) << c.what << ": " << packed.error().text;
    // The output directory itself must be absent, which rules out leftovers such as a half-written
    // archive or a manifest without one.
    EXPECT_FALSE(stdfs::exists(options.outDir)) << c.what;
  }
}

}  // namespace
}  // namespace tamiro::release
