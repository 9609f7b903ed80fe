// tamiro-release: makes the signing key, the update archive and the signed manifest that
// `tamiro-native -stage-update` accepts, and checks them the way it does before upload.
#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "release/check.hpp"
#include "release/pack.hpp"
#include "release/signing_key.hpp"
#include "update/version.hpp"
#include "util/fs.hpp"

namespace {

using namespace tamiro;

// Scripts can tell a refused or failed operation (1) from a command line that could not be run
// (2).
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "usage:\n"
    "  tamiro-release keygen --out DIR\n"
    "  tamiro-release pack --version X.Y.Z --key PRIVATE --url-base URL --out DIR\n"
    "                      [--binary FILE] [--addon-dir DIR] [--docs-dir DIR]\n"
    "  tamiro-release verify --key PUBLIC MANIFEST [ARCHIVE]\n"
    "\n"
    "keygen   makes an Ed25519 key pair: DIR/release-key.pem (private, 0600, never\n"
    "         overwritten) and DIR/release-key.pub; prints the public key for the\n"
    "         configuration's update_public_key\n"
    "pack     writes DIR/tamiro-native-X.Y.Z-linux-amd64.zip and DIR/manifest.json, whose\n"
    "         archive URL is URL followed by the archive's name; defaults: --binary\n"
    "         build/default/tamiro-native, --addon-dir addon, --docs-dir .\n"
    "verify   the checks of tamiro-native -stage-update, without the network; PUBLIC is a\n"
    "         file holding the public key's base64 text\n";

// Flags are keyed without their leading dashes. Operands keep their command-line order, which
// `verify` relies on: manifest first, archive second.
struct CommandLine {
  std::map<std::string, std::string> flags;
  std::vector<std::string> operands;
};

// "--name value" pairs, each name at most once and only from `known`, and operands.
std::optional<CommandLine> parse(int argc, char** argv, const std::vector<std::string>& known) {
  CommandLine line;
  // Starts at 2 because argv[0] is the program and argv[1] the command that `main` has already
  // read.
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // Only two dashes make a flag, so "-x" counts as an operand, which `keygen` and `pack` then
    // refuse.
    if (!arg.starts_with("--")) {
      line.operands.push_back(arg);
      continue;
    }
    const std::string name = arg.substr(2);
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      std::fprintf(stderr, "tamiro-release: unknown flag %s\n", arg.c_str());
      return std::nullopt;
    }
    // A flag at the very end and a repeated flag share this refusal: "--out a --out b" stops at
    // the second --out.
    if (i + 1 >= argc || line.flags.contains(name)) {
      std::fprintf(stderr, "tamiro-release: %s needs one value\n", arg.c_str());
      return std::nullopt;
    }
    // The next word is the value whatever it looks like, so "--out --key" sets out to "--key".
    // Advancing i here keeps the value from being read again as an operand.
    line.flags[name] = argv[++i];
  }
  return line;
}

// The fallback applies only when the flag is absent; a flag given with an empty value keeps that
// empty value.
std::string flagOr(const CommandLine& line, const std::string& name, std::string fallback) {
  const auto it = line.flags.find(name);
  return it == line.flags.end() ? std::move(fallback) : it->second;
}

int usage() {
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

int fail(const Error& e) {
  std::fprintf(stderr, "tamiro-release: %s\n", e.text.c_str());
  return kExitFailure;
}

int keygen(const CommandLine& line) {
  // Presence is checked first because `at` throws on a missing key.
  if (!line.flags.contains("out") || !line.operands.empty()) return usage();
  auto publicKey = release::generateKeyPair(line.flags.at("out"));
  if (!publicKey) return fail(publicKey.error());
  std::printf("%s\n", publicKey->c_str());
  return 0;
}

int pack(const CommandLine& line) {
  // The other three flags have defaults below, so only these four are demanded.
  for (const char* required : {"version", "key", "url-base", "out"})
    if (!line.flags.contains(required)) return usage();
  if (!line.operands.empty()) return usage();
  release::PackOptions o;
  o.version = line.flags.at("version");
  o.keyPath = line.flags.at("key");
  o.urlBase = line.flags.at("url-base");
  o.outDir = line.flags.at("out");
  o.binary = flagOr(line, "binary", "build/default/tamiro-native");
  o.addonDir = flagOr(line, "addon-dir", "addon");
  o.docsDir = flagOr(line, "docs-dir", ".");
  auto packed = release::packRelease(o);
  if (!packed) {
    // The error is printed before the hint so that the hint reads as its continuation, and the
    // hint leaves the exit status as it was.
    const int status = fail(packed.error());
    // The defaults name the checkout's build; run elsewhere, they name nothing.
    if (!line.flags.contains("binary") && !fs::exists(o.binary))
      std::fputs("  run it from the checkout, or give --binary FILE (and --addon-dir DIR, --docs-dir DIR)\n", stderr);
    return status;
  }
  std::printf("archive  %s (%zu files)\nmanifest %s\nurl      %s\nsha256   %s\n",
              packed->archivePath.c_str(), packed->files, packed->manifestPath.c_str(),
              packed->url.c_str(), packed->sha256.c_str());
  return 0;
}

// The configuration holds the key as one line of text; a trailing line break in its file is
// not part of it.
std::string trimLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // "abc\r\n" becomes "abc"; spaces stay, and a text of line breaks alone becomes empty.
  return text;
}

int verify(const CommandLine& line) {
  if (!line.flags.contains("key") || line.operands.empty() || line.operands.size() > 2)
    return usage();
  auto key = fs::readFile(line.flags.at("key"));
  if (!key) return fail(key.error());
  auto manifest = fs::readFile(line.operands[0]);
  if (!manifest) return fail(manifest.error());
  // Stays unset when only a manifest is given, which is how `checkRelease` and the verdict below
  // know that there is no archive to check.
  std::optional<std::string> archive;
  if (line.operands.size() == 2) {
    auto data = fs::readFile(line.operands[1]);
    if (!data) return fail(data.error());
    archive = std::move(*data);
  }
  // `generateKeyPair` ends the public key file with a line break, so the text is trimmed before it
  // serves as the key.
  auto checked = release::checkRelease(*manifest, trimLineEnd(*key), archive);
  if (!checked) return fail(checked.error());
  // `at` throws when the platform has no entry, so this line depends on `checkRelease` having
  // refused such a manifest.
  const ReleaseFile& file = checked->files.at(kUpdatePlatform);
  // A release that is not newer passes every check and still stages nothing: both streams give
  // that one verdict, so neither reads as "ready to upload" on its own.
  const bool stages = newer(checked->version, kProgramVersion);
  const std::string refusal =
      "tamiro-native " + std::string(kProgramVersion) + " would not stage it: the version is not newer";
  // Four outcomes: without an archive the verdict says so and adds the refusal when the version is
  // not newer; with one it says either that the release stages or why it would not.
  const std::string verdict = !archive ? "archive not checked" + (stages ? "" : "; " + refusal)
                              : stages ? "archive checked: it stages"
                                       : "archive checked: " + refusal;
  std::printf("release %s\n%s %s\n%s\n", checked->version.c_str(), kUpdatePlatform,
              file.url.c_str(), verdict.c_str());
  // The status stays 0 because no check failed; a caller that needs to know whether the release
  // stages has to read the text.
  if (!stages) std::fprintf(stderr, "note: %s\n", refusal.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before argv[1] is read: with no arguments that pointer is null.
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    // Help that was asked for goes to stdout with status 0, while `usage` sends the same text to
    // stderr with status 2.
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (command == "keygen") {
    // Each command passes its own list of flags, so "keygen --key x" is refused as an unknown
    // flag.
    auto line = parse(argc, argv, {"out"});
    return line ? keygen(*line) : usage();
  }
  if (command == "pack") {
    auto line = parse(argc, argv,
                      {"version", "key", "url-base", "out", "binary", "addon-dir", "docs-dir"});
    // On an empty result `parse` has already named the bad flag, and the usage text follows that
    // message.
    return line ? pack(*line) : usage();
  }
  if (command == "verify") {
    auto line = parse(argc, argv, {"key"});
    return line ? verify(*line) : usage();
  }
  return usage();
}
