#include "update/stage.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "update/archive.hpp"
#include "update/download.hpp"
#include "update/release.hpp"
#include "update/version.hpp"
#include "util/encoding.hpp"
#include "util/fs.hpp"
#include "util/ids.hpp"
#include "util/json.hpp"

namespace tamiro {
namespace {

constexpr const char* kStagingFolder = "updates";
constexpr const char* kTempPrefix = ".stage-";
constexpr const char* kMarkerName = "pending.json";
constexpr const char* kMarkerTempName = "pending.json.tmp";
constexpr unsigned kDirMode = 0700;
constexpr unsigned kFileMode = 0600;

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

// The temporary staging directory, removed with its contents on every way out. Once it has
// been renamed its path no longer exists, and the removal does nothing.
class TempDir {
 public:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

Result<std::unique_ptr<TempDir>> makeTempDir(const std::string& root) {
  std::string pattern = fs::join(root, std::string(kTempPrefix) + "XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) return fs::errnoError("mkdtemp", pattern);
  return std::make_unique<TempDir>(std::move(pattern));  // mkdtemp makes it 0700
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
  return hexLower(std::string_view(reinterpret_cast<const char*>(digest), size));
}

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

Status writeMarker(const std::string& path, const std::string& text) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) return fs::errnoError("open", path);
  Status s;
  std::string_view rest = text;
  while (s && !rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      s = fs::errnoError("write", path);
    else
      rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (s && ::fsync(fd) != 0) s = fs::errnoError("fsync", path);
  if (::close(fd) != 0 && s) s = fs::errnoError("close", path);
  return s;
}

// Steps from the staging root on: temporary directory, unpack, rename, marker.
Status publish(const std::string& root, const Release& release, const std::string& archive) {
  auto made = makeTempDir(root);
  if (!made) return made.error();
  const std::unique_ptr<TempDir> temp = std::move(*made);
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
  if (auto s = writeMarker(markerTemp, json::encode(Pending{staged, release.version})); !s) {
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

Status stageUpdate(const std::string& dir, const std::string& updateURL,
                   const std::string& publicKey, const HttpClient& client) {
  if (updateURL.empty()) return {};
  auto manifest = download(client, updateURL, kMaxManifestBytes);
  if (!manifest) return manifest.error();
  auto release = verifyRelease(*manifest, publicKey);
  if (!release) return release.error();
  if (!newer(release->version, kProgramVersion)) return {};

  const auto file = release->files.find(kUpdatePlatform);
  if (file == release->files.end()) return Error(kUpdateNoPlatform);
  auto archive = download(client, file->second.url, kMaxArchiveBytes);
  if (!archive) return archive.error();
  // Byte for byte: an upper-case digest in the manifest does not match.
  const std::string digest = sha256Hex(*archive);
  if (digest.empty() || digest != file->second.sha256) return Error(kUpdateChecksumMismatch);

  const std::string root = fs::join(dir, kStagingFolder);
  if (auto s = fs::makeDirs(root, kDirMode); !s) return s;
  return publish(root, *release, *archive);
}

}  // namespace tamiro
