#include "update/stage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "update/archive.hpp"
#include "update/download.hpp"
#include "update/release.hpp"
#include "update/version.hpp"
#include "util/fs.hpp"
#include "util/ids.hpp"
#include "util/json.hpp"

namespace tamiro {
namespace {

constexpr const char* kStagingFolder = "updates";
constexpr const char* kTempPrefix = ".stage-";
constexpr const char* kMarkerName = "pending.json";
constexpr const char* kMarkerTempName = "pending.json.tmp";

// What the launcher reads: the staged directory's base name and the release version.
struct Pending {
  std::string directory;
  std::string version;
  template <class V>
  void fields(V& v) {
    v("directory", directory);
    v("version", version);
  }
};

Status syncPath(const std::string& path, bool directory) {
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
  if (fd < 0) return fs::errnoError("open", path);
  Status s;
  // Some file systems cannot sync a directory (EINVAL); the files themselves are synced.
  if (::fsync(fd) != 0 && !(directory && errno == EINVAL)) s = fs::errnoError("fsync", path);
  ::close(fd);
  return s;
}

// Puts every unpacked file and directory on disk before the staged directory is published,
// so that a crash cannot leave pending.json naming truncated files.
Status syncTree(const std::string& root) {
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(root, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const bool directory = it->is_directory(ec);
    if (ec) break;
    if (auto s = syncPath(it->path().string(), directory); !s) return s;
  }
  if (ec) return Error(ec.message());
  return syncPath(root, true);
}

// After a rename inside `dir`, best effort: the rename has happened either way, and what
// follows does not depend on it being on disk yet.
void syncDirQuietly(const std::string& dir) {
  (void)syncPath(dir, true);
}

// Steps from the staging root on: temporary directory, unpack, rename, marker.
Status publish(const std::string& root, const Release& release, const std::string& archive) {
  auto made = fs::TempDir::make(root, kTempPrefix);
  if (!made) return made.error();
  const std::unique_ptr<fs::TempDir> temp = std::move(*made);
  if (auto s = unpackUpdate(archive, temp->path()); !s) return s;
  if (auto s = syncTree(temp->path()); !s) return s;

  // The version passed `newer`, so it is digits and dots only: safe as part of a file name.
  const std::string staged = release.version + "-" + newID();
  const std::string stagedPath = fs::join(root, staged);
  if (::rename(temp->path().c_str(), stagedPath.c_str()) != 0)
    return fs::errnoError("rename " + temp->path(), stagedPath);
  syncDirQuietly(root);

  const std::string marker = fs::join(root, kMarkerName);
  const std::string markerTemp = fs::join(root, kMarkerTempName);
  if (auto s = fs::writeFile(markerTemp, json::encode(Pending{staged, release.version}),
                             kUpdateFileMode, false);
      !s) {
    ::unlink(markerTemp.c_str());
    return s;
  }
  if (::rename(markerTemp.c_str(), marker.c_str()) != 0) {
    Error e = fs::errnoError("rename " + markerTemp, marker);
    ::unlink(markerTemp.c_str());
    return e;
  }
  syncDirQuietly(root);
  return {};
}

}  // namespace

Result<ReleaseFile> platformFile(const Release& release) {
  const auto file = release.files.find(kUpdatePlatform);
  if (file == release.files.end()) return Error(kUpdateNoPlatform);
  return file->second;
}

Status checkArchiveDigest(std::string_view archive, const ReleaseFile& file) {
  const std::string digest = sha256Hex(archive);
  if (digest.empty() || digest != file.sha256) return Error(kUpdateChecksumMismatch);
  return {};
}

Task<Status> stageUpdate(const std::string& dir, const std::string& updateURL,
                         const std::string& publicKey, const HttpClient& client) {
  if (updateURL.empty()) co_return Status{};
  auto manifest = co_await download(client, updateURL, kMaxManifestBytes);
  if (!manifest) co_return manifest.error();
  auto release = verifyRelease(*manifest, publicKey);
  if (!release) co_return release.error();
  if (!newer(release->version, kProgramVersion)) co_return Status{};

  auto file = platformFile(*release);
  if (!file) co_return file.error();
  auto archive = co_await download(client, file->url, kMaxArchiveBytes);
  if (!archive) co_return archive.error();
  if (auto s = checkArchiveDigest(*archive, *file); !s) co_return s;

  const std::string root = fs::join(dir, kStagingFolder);
  if (auto s = fs::makeDirs(root, kUpdateDirMode); !s) co_return s;
  co_return publish(root, *release, *archive);
}

}  // namespace tamiro
