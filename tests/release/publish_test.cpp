// The whole road of an update with the real programs: tamiro-release makes a key, packs and
// signs a release, a stand-in update host serves it over loopback HTTP, and tamiro-native
// -stage-update stages it, or refuses it with its own texts when a byte has changed on the way.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <regex>

#include "release/source_tree.hpp"
#include "support/http_stub.hpp"
#include "support/program.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"

namespace tamiro::test {
namespace {

namespace stdfs = std::filesystem;

ProgramResult runRelease(std::vector<std::string> args) {
  ProgramOptions o;
  o.args = std::move(args);
  o.binary = TAMIRO_RELEASE_BINARY;
  return runProgram(o);
}

// The manifest with one bit of its signed payload changed, the signature left as it was.
std::string withFlippedPayload(const std::string& manifest) {
  auto envelope = json::parse(manifest);
  EXPECT_TRUE(envelope.ok());
  auto& object = envelope->as_object();
  std::string payload = *base64Decode(std::string(object["payload"].as_string()));
  payload[payload.find("0.4.0") + 4] = '1';  // 0.4.0 becomes 0.4.1
  object["payload"] = base64Encode(payload);
  return json::write(*envelope);
}

// Serves whatever manifest and archive the test has put up.
class UpdateHost {
 public:
  UpdateHost()
      : stub_([this](const StubRequest& r) {
          std::lock_guard lock(mu_);
          if (r.target == "/manifest.json") return StubResponse::text(200, manifest_);
          if (r.target == "/releases/" + archiveName_) return StubResponse::text(200, archive_);
          return StubResponse::text(404, "not found");
        }) {}

  void put(std::string manifest, std::string archiveName, std::string archive) {
    std::lock_guard lock(mu_);
    manifest_ = std::move(manifest);
    archiveName_ = std::move(archiveName);
    archive_ = std::move(archive);
  }
  std::string url(std::string_view path) const { return stub_.url(path); }

 private:
  std::mutex mu_;  // the stub's thread reads what the test puts up
  std::string manifest_, archiveName_, archive_;
  HttpStub stub_;
};

TEST(Publish, ReleaseToolOutputStagesAndAChangedByteIsRefusedWithTheProgramsTexts) {
  SourceTree tree;
  UpdateHost host;

  auto keygen = runRelease({"keygen", "--out", tree.path("keys")});
  ASSERT_EQ(keygen.status, 0) << keygen.err;
  ASSERT_TRUE(std::regex_match(keygen.out, std::regex("[A-Za-z0-9+/]{43}=\n"))) << keygen.out;
  const std::string publicKey = keygen.out.substr(0, 44);
  EXPECT_EQ(modeOf(tree.path("keys/release-key.pem")), 0600u);
  EXPECT_EQ(keygen.out.find("PRIVATE"), std::string::npos);
  // A second keygen into the same folder leaves the key alone.
  const std::string privateKey = readAll(tree.path("keys/release-key.pem"));
  EXPECT_EQ(runRelease({"keygen", "--out", tree.path("keys")}).status, 1);
  EXPECT_EQ(readAll(tree.path("keys/release-key.pem")), privateKey);

  auto pack = runRelease({"pack", "--version", "0.4.0", "--key", tree.path("keys/release-key.pem"),
                          "--url-base", host.url("/releases"), "--out", tree.path("out"),
                          "--binary", tree.path("bin/tamiro-native"), "--addon-dir",
                          tree.path("addon"), "--docs-dir", tree.path("docs")});
  ASSERT_EQ(pack.status, 0) << pack.err;
  const std::string archiveName = "tamiro-native-0.4.0-linux-amd64.zip";
  const std::string manifestPath = tree.path("out/manifest.json");
  const std::string archivePath = tree.path("out/" + archiveName);
  const std::string manifest = readAll(manifestPath);
  const std::string archive = readAll(archivePath);

  auto verify = runRelease({"verify", "--key", tree.path("keys/release-key.pub"), manifestPath,
                            archivePath});
  EXPECT_EQ(verify.status, 0) << verify.err;
  EXPECT_TRUE(verify.out.ends_with("\narchive checked: it stages\n")) << verify.out;
  EXPECT_EQ(verify.err, "");

  const std::string configDir = tree.path("player");
  stdfs::create_directories(configDir);
  const std::string config = configDir + "/config.json";
  tree.write("player/config.json",
             R"({"listen":"127.0.0.1:8765","update_url":)" + json::quote(host.url("/manifest.json")) +
                 R"(,"update_public_key":)" + json::quote(publicKey) + "}");
  const std::string updates = configDir + "/updates";

  host.put(manifest, archiveName, archive);
  auto staged = runProgram({{"-config", config, "-stage-update"}});
  ASSERT_EQ(staged.status, 0) << staged.err;
  const std::string marker = readAll(updates + "/pending.json");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      marker, m, std::regex(R"re(\{"directory":"(0\.4\.0-[0-9a-f-]{36})","version":"0\.4\.0"\})re")))
      << marker;
  const std::string dir = updates + "/" + m[1].str();
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(readAll(dir + "/tamiro-native-linux"), "the program");
  EXPECT_EQ(modeOf(dir + "/tamiro-native-linux"), 0700u);
  EXPECT_EQ(readAll(dir + "/addon/behavior_pack/scripts/main.js"), "world.say('hi');");
  EXPECT_EQ(readAll(dir + "/Tamiro-Bedrock.mcaddon"), "packed add-on");
  EXPECT_EQ(modeOf(dir + "/README.md"), 0600u);

  std::string flippedArchive = archive;
  flippedArchive[flippedArchive.size() / 2] ^= 0x20;
  struct Case {
    std::string what, manifest, archive, error;
  } const cases[] = {
      {"archive", manifest, flippedArchive, "update checksum mismatch"},
      {"payload", withFlippedPayload(manifest), archive, "invalid update signature"},
  };
  for (const auto& c : cases) {
    host.put(c.manifest, archiveName, c.archive);
    auto refused = runProgram({{"-config", config, "-stage-update"}});
    EXPECT_EQ(refused.status, 1) << c.what;
    EXPECT_TRUE(refused.err.ends_with(c.error + "\n")) << c.what << ": " << refused.err;
    EXPECT_EQ(readAll(updates + "/pending.json"), marker) << c.what;

    // The publisher's check says the same before anything is uploaded.
    tree.write("changed/manifest.json", c.manifest);
    tree.write("changed/" + archiveName, c.archive);
    auto checked = runRelease({"verify", "--key", tree.path("keys/release-key.pub"),
                               tree.path("changed/manifest.json"),
                               tree.path("changed/" + archiveName)});
    EXPECT_EQ(checked.status, 1) << c.what;
    EXPECT_EQ(checked.err, "tamiro-release: " + c.error + "\n") << c.what;
  }
  // Only the one staged directory: a refused update leaves nothing behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(updates)) ++entries;
  EXPECT_EQ(entries, 2u);  // the staged directory and pending.json
}

// A release that is not newer than this build passes every check but would stage nothing; the
// verdict says so on both streams instead of "it stages" on one and "would not" on the other.
TEST(Publish, VerifyOfAnOlderReleaseGivesOneVerdict) {
  SourceTree tree;
  ASSERT_EQ(runRelease({"keygen", "--out", tree.path("keys")}).status, 0);
  auto pack = runRelease({"pack", "--version", "0.0.1", "--key", tree.path("keys/release-key.pem"),
                          "--url-base", "https://example.org/r/", "--out", tree.path("out"),
                          "--binary", tree.path("bin/tamiro-native"), "--addon-dir",
                          tree.path("addon"), "--docs-dir", tree.path("docs")});
  ASSERT_EQ(pack.status, 0) << pack.err;
  const std::string manifest = tree.path("out/manifest.json");
  const std::string archive = tree.path("out/tamiro-native-0.0.1-linux-amd64.zip");
  const std::string key = tree.path("keys/release-key.pub");
  const std::regex refusal("tamiro-native [0-9.]+ would not stage it: the version is not newer");
  struct Case {
    std::vector<std::string> args;
    std::string verdict;  // what stdout's last line says before the refusal
  } const cases[] = {
      {{"verify", "--key", key, manifest, archive}, "archive checked: "},
      {{"verify", "--key", key, manifest}, "archive not checked; "},
  };
  for (const auto& c : cases) {
    auto r = runRelease(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("it stages"), std::string::npos) << r.out;
    const std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
    ASSERT_TRUE(last.starts_with(c.verdict)) << r.out;
    const std::string said = last.substr(c.verdict.size(), last.size() - c.verdict.size() - 1);
    EXPECT_TRUE(std::regex_match(said, refusal)) << r.out;
    EXPECT_EQ(r.err, "note: " + said + "\n");
  }
}

TEST(Publish, BadCommandLinesExitWithUsage) {
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"sign"},
      {"keygen"},
      {"keygen", "--out"},
      {"pack", "--version", "0.4.0"},
      {"verify", "--key", "k"},
      {"verify", "--frob", "x", "m"},
  };
  for (const auto& args : lines) {
    auto r = runRelease(args);
    EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args[0]);
    EXPECT_NE(r.err.find("usage:"), std::string::npos);
  }
}

TEST(Publish, HelpIsAnAnswerNotAMistake) {
  for (const char* flag : {"--help", "-h"}) {
    auto r = runRelease({flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_NE(r.out.find("usage:"), std::string::npos) << flag;
    EXPECT_EQ(r.err, "") << flag;
  }
}

// Run from anywhere but the checkout, the default --binary names nothing; the error says what
// to give instead, and only then.
TEST(Publish, PackOutsideTheCheckoutSuggestsBinary) {
  SourceTree elsewhere;  // a folder with the program under bin/, not build/default/
  ASSERT_EQ(runRelease({"keygen", "--out", elsewhere.path("keys")}).status, 0);
  ProgramOptions o{{"pack", "--version", "0.4.0", "--key", elsewhere.path("keys/release-key.pem"), "--url-base",
                    "https://example.test/", "--out", elsewhere.path("out")}};
  o.binary = TAMIRO_RELEASE_BINARY;
  o.cwd = elsewhere.path("");
  auto r = runProgram(o);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("build/default/tamiro-native"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("give --binary FILE"), std::string::npos) << r.err;

  o.args.insert(o.args.end(), {"--binary", elsewhere.path("missing")});
  r = runProgram(o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("give --binary FILE"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tamiro::test
