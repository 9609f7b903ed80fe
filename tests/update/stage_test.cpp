/*
 * Runs stageUpdate end to end against a local host that serves a signed manifest and an archive. A
 * test calls publish() to set what the host holds, then stage() to run one update, then looks at
 * the Status, the requests made and the updates/ directory. A good run must leave a new directory
 * and a pending.json naming it. A failed run must leave updates/ as it was, or absent if it did
 * not exist.
 */
#include "update/stage.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>

#include "support/files.hpp"
#include "support/http_loop.hpp"
#include "support/http_stub.hpp"
#include "update/archive.hpp"
#include "update/signer.hpp"
#include "update/zip_writer.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"

namespace tamiro {
namespace {

namespace stdfs = std::filesystem;
using test::modeOf;
using test::readWhole;
using test::file;
using test::HttpStub;
using test::Signer;
using test::StubRequest;
using test::StubResponse;

// The hex is lower case, the form the digest check accepts; the test with an upper-case digest
// relies on that.
std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return hexLower(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// The tag goes into the executable and one manifest, so a test can tell which release a staged
// directory came from.
std::string goodArchive(const std::string& tag) {
  return test::buildZip({file("tamiro-native-linux", "binary " + tag),
                         file("addon/behavior_pack/manifest.json", "{\"bp\":\"" + tag + "\"}"),
                         file("addon/resource_pack/manifest.json", "{}"),
                         file("README.md", "read me")});
}

// The update host: a signed manifest at /manifest.json and one archive at /update.zip; the
// test sets what they hold between runs.
class StageUpdate : public ::testing::Test {
 protected:
  // The handler runs on the host's thread and copies the response while it holds the lock, so a
  // test may replace the members between runs. It uses mu_, manifest_ and archive_, which must
  // stay declared before host_: members are built in order and destroyed in reverse, so they exist
  // for as long as the host does.
  StageUpdate()
      : host_([this](const StubRequest& r) {
          std::lock_guard lock(mu_);
          if (r.target == "/manifest.json") return manifest_;
          if (r.target == "/update.zip") return archive_;
          return StubResponse::text(404, "no");
        }) {}

  void SetUp() override {
    std::string pattern = (stdfs::temp_directory_path() / "stage-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  // Serves `archive` as release `version`, with the digest `sha` (default: the right one).
  void publish(const std::string& version, const std::string& archive,
               std::optional<std::string> sha = {}, const std::string& platform = "linux-amd64") {
    // The URL and digest lie inside the signed payload, so a wrong `sha` or `platform` here still
    // gives a manifest whose signature is valid.
    const std::string payload = json::encode(std::map<std::string, boost::json::value>{
        {"version", boost::json::value(version)},
        {"files", boost::json::object{{platform,
                                       {{"url", host_.url("/update.zip")},
                                        {"sha256", sha.value_or(sha256Hex(archive))}}}}}});
    // Both responses are replaced whole, which also clears a repeatTo or status set by an earlier
    // case. The lock is taken here, so a caller must not hold mu_.
    std::lock_guard lock(mu_);
    manifest_ = StubResponse::text(200, signer_.manifest(payload), "application/json");
    archive_ = StubResponse::text(200, archive, "application/zip");
  }

  Status stage() {
    return loop_.run(stageUpdate(dir_.string(), host_.url("/manifest.json"), signer_.publicKeyBase64(),
                                  loop_.client));
  }

  std::size_t archiveFetches() const {
    std::size_t n = 0;
    // The comparison adds 1 for each match and 0 otherwise.
    for (const auto& r : host_.requests()) n += r.target == "/update.zip";
    return n;
  }

  // Names in updates/, sorted.
  std::vector<std::string> staged() const {
    // Sorted because directory_iterator gives no fixed order. It throws if updates/ does not
    // exist, so call this only after a successful run.
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(dir_ / "updates"))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::mutex mu_;  // guards manifest_ and archive_, read on the host's thread
  StubResponse manifest_;
  StubResponse archive_;
  HttpStub host_;
  Signer signer_;
  test::HttpLoop loop_;
  stdfs::path dir_;
};

TEST_F(StageUpdate, EmptyAddressDoesNothing) {
  const Status s = loop_.run(stageUpdate(dir_.string(), "", signer_.publicKeyBase64(), loop_.client));
  ASSERT_TRUE(s.ok()) << s.error().text;
  EXPECT_FALSE(stdfs::exists(dir_ / "updates"));
  EXPECT_TRUE(host_.requests().empty());
}

TEST_F(StageUpdate, ReleaseNotNewerDoesNothing) {
  // Versions not in three-number form, such as "1.0" and "v9.0.0", count as not newer even though
  // their numbers are larger. The result is success, not an error.
  for (const char* version : {"0.3.1", "0.3.0", "0.2.99", "1.0", "v9.0.0", ""}) {
    publish(version, goodArchive("x"));
    const Status s = stage();
    ASSERT_TRUE(s.ok()) << version << ": " << s.error().text;
    EXPECT_FALSE(stdfs::exists(dir_ / "updates")) << version;
  }
  // The decision is made from the manifest alone, without fetching the archive.
  EXPECT_EQ(archiveFetches(), 0u);
}

TEST_F(StageUpdate, FailuresBeforeUnpackingLeaveNothing) {
  const std::string archive = goodArchive("x");
  struct Case {
    const char* what;
    std::function<void()> setUp;
    std::string error;
  };
  // Each case publishes a release first, which undoes the previous case, and most then spoil one
  // response. Those take mu_ only after publish() has returned, because publish() locks the same
  // mutex and it is not recursive.
  const std::vector<Case> cases = {
      {"no build for this platform", [&] { publish("0.4.0", archive, {}, "windows-amd64"); },
       kUpdateNoPlatform},
      {"upper-case digest",
       [&] {
         // The same digest in other letters: the comparison is on the exact text, so this counts
         // as a mismatch.
         std::string upper = sha256Hex(archive);
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         publish("0.4.0", archive, upper);
       },
       kUpdateChecksumMismatch},
      {"digest of other bytes", [&] { publish("0.4.0", archive, sha256Hex(archive + " ")); },
       kUpdateChecksumMismatch},
      {"manifest missing",
       [&] {
         publish("0.4.0", archive);
         std::lock_guard lock(mu_);
         manifest_ = StubResponse::text(404, "gone");
       },
       "update HTTP 404"},
      {"manifest over 1 MiB",
       [&] {
         publish("0.4.0", archive);
         std::lock_guard lock(mu_);
         // One byte over the limit is enough; the body is stretched to that length.
         manifest_.repeatTo = kMaxManifestBytes + 1;
       },
       "update exceeds size limit"},
      {"archive over 128 MiB",
       [&] {
         publish("0.4.0", archive);
         std::lock_guard lock(mu_);
         archive_.repeatTo = kMaxArchiveBytes + 1;
       },
       "update exceeds size limit"},
      {"manifest signed by another key",
       [&] {
         publish("0.4.0", archive);
         std::lock_guard lock(mu_);
         // The payload names a newer version and is well formed, so only the unknown key can be
         // the reason for the refusal.
         manifest_.body = Signer().manifest(R"({"version":"0.4.0"})");
       },
       "invalid update signature"},
  };
  for (const Case& c : cases) {
    c.setUp();
    const Status s = stage();
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_EQ(s.error().text, c.error) << c.what;
    EXPECT_FALSE(stdfs::exists(dir_ / "updates")) << c.what;
  }
}

TEST_F(StageUpdate, EachRunStagesANewDirectoryAndTheMarkerNamesTheLast) {
  const std::regex stagedName(
      R"(0\.[45]\.0-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})");
  publish("0.4.0", goodArchive("first"));
  Status s = stage();
  ASSERT_TRUE(s.ok()) << s.error().text;
  publish("0.5.0", goodArchive("second"));
  s = stage();
  ASSERT_TRUE(s.ok()) << s.error().text;

  const auto names = staged();
  // In sorted order the digits of the versions come before the p of pending.json, so the marker is
  // last and 0.4.0 precedes 0.5.0.
  ASSERT_EQ(names.size(), 3u);  // two staged directories and pending.json
  EXPECT_EQ(names[2], "pending.json");
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_TRUE(std::regex_match(names[i], stagedName)) << names[i];
  EXPECT_EQ(names[0].substr(0, 6), "0.4.0-");
  EXPECT_EQ(names[1].substr(0, 6), "0.5.0-");

  const stdfs::path updates = dir_ / "updates";
  // The marker holds the directory's bare name, not a path, and the second run has replaced the
  // first one's marker.
  EXPECT_EQ(readWhole(updates / "pending.json"),
            R"({"directory":")" + names[1] + R"(","version":"0.5.0"})");
  EXPECT_EQ(modeOf(updates), 0700u);
  EXPECT_EQ(modeOf(updates / "pending.json"), 0600u);
  // The earlier staged directory is kept intact, although the marker no longer names it.
  EXPECT_EQ(readWhole(updates / names[0] / "tamiro-native-linux"), "binary first");
  EXPECT_EQ(readWhole(updates / names[1] / "tamiro-native-linux"), "binary second");
  const stdfs::path latest = updates / names[1];
  EXPECT_EQ(modeOf(latest), 0700u);
  EXPECT_EQ(modeOf(latest / "tamiro-native-linux"), 0700u);
  for (const char* f :
       {"README.md", "addon/behavior_pack/manifest.json", "addon/resource_pack/manifest.json"})
    EXPECT_EQ(modeOf(latest / f), 0600u) << f;
}

TEST_F(StageUpdate, FailedUnpackingLeavesNoTemporaryDirectoryAndTheMarkerAlone) {
  publish("0.4.0", goodArchive("first"));
  Status s = stage();
  ASSERT_TRUE(s.ok()) << s.error().text;
  // One staged directory and the marker; both failed runs below must leave exactly these names.
  const auto before = staged();
  const std::string marker = readWhole(dir_ / "updates/pending.json");

  // Files are written before the bad entry is met, so there is something to clean up.
  const std::string hostile =
      test::buildZip({file("tamiro-native-linux", "b"),
                      file("addon/behavior_pack/manifest.json", "{}"), file("../x", "x")});
  // A zip file keeps its directory at the end, so the first 100 bytes cannot be opened as an
  // archive. publish() computes the digest over these cut bytes, so the checksum passes and the
  // failure comes in unpacking.
  const std::string truncated = goodArchive("second").substr(0, 100);
  for (const std::string& archive : {hostile, truncated}) {
    publish("0.5.0", archive);
    s = stage();
    ASSERT_FALSE(s.ok());
    // An equal list means that neither a half-written directory nor an escaped "x" is left in
    // updates/.
    EXPECT_EQ(staged(), before) << s.error().text;
    EXPECT_EQ(readWhole(dir_ / "updates/pending.json"), marker);
  }
  // Looks one level above updates/, which staged() does not cover.
  EXPECT_FALSE(stdfs::exists(dir_ / "x"));
}

}  // namespace
}  // namespace tamiro
