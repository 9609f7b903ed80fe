/*
 * Runs a chain of checks from cheapest to most costly, where the first failure returns its error
 * and skips the rest, so an archive is unpacked only after the manifest that describes it has
 * passed.
 */
#include "release/check.hpp"

#include <filesystem>
#include <memory>
#include <system_error>

#include "update/archive.hpp"
#include "update/download.hpp"
#include "update/stage.hpp"
#include "update/version.hpp"
#include "util/fs.hpp"

namespace tamiro::release {
namespace {

constexpr const char* kScratchPrefix = "tamiro-release-check-";

}  // namespace

Result<Release> checkRelease(std::string_view manifest, std::string_view publicKey,
                             const std::optional<std::string>& archive) {
  if (manifest.size() > kMaxManifestBytes) return Error(kUpdateTooBig);
  auto release = verifyRelease(manifest, publicKey);
  if (!release) return release.error();
  // The program takes an invalid version for "nothing newer" and quietly stages nothing; a
  // publisher wants to hear about it.
  if (auto v = versionNumbers(release->version); !v) return v.error();
  auto file = platformFile(*release);
  if (!file) return file.error();
  if (auto s = checkUpdateURL(file->url); !s) return s.error();
  // With no archive the manifest checks alone decide; an empty string still counts as an archive
  // and goes on to the checks below.
  if (!archive) return release;

  if (archive->size() > kMaxArchiveBytes) return Error(kUpdateTooBig);
  if (auto s = checkArchiveDigest(*archive, *file); !s) return s.error();
  std::error_code ec;
  // On failure this overload sets `ec` and yields an empty path, so `ec` is tested before the path
  // is used.
  const std::string scratchParent = std::filesystem::temp_directory_path(ec).string();
  if (ec) return Error(ec.message());
  auto scratch = fs::TempDir::make(scratchParent, kScratchPrefix);
  if (!scratch) return scratch.error();
  // Only the status matters here; `scratch` must outlive the unpacking that writes into its
  // directory.
  if (auto s = unpackUpdate(*archive, (*scratch)->path()); !s) return s.error();
  return release;
}

}  // namespace tamiro::release
