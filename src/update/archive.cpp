#include "update/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <set>
#include <vector>

#include "update/go_quote.hpp"
#include "util/fs.hpp"
#include "util/unicode.hpp"

namespace tamiro {
namespace {

constexpr std::array<std::string_view, 2> kPackFolders = {"addon/behavior_pack/",
                                                          "addon/resource_pack/"};
constexpr std::array<std::string_view, 13> kTopLevelNames = {
    "README.md",
    "launch.py",
    "LICENSE.mcwss",
    "THIRD_PARTY.md",
    "Start-Tamiro.sh",
    "Start-Tamiro.cmd",
    "Start-Tamiro.ps1",
    "tamiro-native.exe",
    "Install-Windows.ps1",
    "config.example.json",
    "tamiro-native-linux",
    "Remove-Autostart.ps1",
    "Tamiro-Bedrock.mcaddon",
};
// Looked up in this order; the first one absent is reported.
constexpr std::array<std::string_view, 3> kRequiredNames = {
    kUpdateExecutable, "addon/behavior_pack/manifest.json", "addon/resource_pack/manifest.json"};

constexpr unsigned kExecutableMode = 0700;
constexpr std::size_t kCopyChunk = 64 * 1024;

// Who made an entry decides how its external attributes read: Unix mode bits in the high 16
// bits, or MS-DOS attribute bits in the low byte. 11 is counted with the MS-DOS family because
// some writers use it for NTFS.
constexpr zip_uint8_t kOpsysNTFS = 10;
constexpr zip_uint8_t kOpsysNTFSAlt = 11;
constexpr zip_uint8_t kOpsysVFAT = 14;
constexpr zip_uint8_t kOpsysOSX = 19;
constexpr zip_uint32_t kUnixModeShift = 16;
constexpr zip_uint32_t kUnixTypeMask = 0xF000;
constexpr zip_uint32_t kUnixTypeDir = 0x4000;
constexpr zip_uint32_t kUnixTypeSymlink = 0xA000;
constexpr zip_uint32_t kDosDirectory = 0x10;

// Lexical cleaning of a "/" path: repeated "/" made single, "." elements dropped, an element
// followed by ".." dropped with it, a trailing "/" dropped; "" becomes ".".
std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

struct Attributes {
  bool directory = false;
  bool symlink = false;
};

Attributes attributesOf(zip_t* za, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  Attributes a;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attr) != 0) return a;
  if (opsys == ZIP_OPSYS_UNIX || opsys == kOpsysOSX) {
    const zip_uint32_t type = (attr >> kUnixModeShift) & kUnixTypeMask;
    a.directory = type == kUnixTypeDir;
    a.symlink = type == kUnixTypeSymlink;
  } else if (opsys == ZIP_OPSYS_DOS || opsys == kOpsysNTFS || opsys == kOpsysNTFSAlt ||
             opsys == kOpsysVFAT) {
    a.directory = (attr & kDosDirectory) != 0;
  }
  return a;
}

std::string zipErrorText(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

struct ArchiveCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

Result<Archive> openArchive(std::string_view data) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &err);
  if (src == nullptr) {
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return Error(std::move(text));
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (za == nullptr) {
    zip_source_free(src);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return Error(std::move(text));
  }
  zip_error_fini(&err);
  return Archive(za);
}

Status writeAll(int fd, const char* data, std::size_t size, const std::string& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fs::errnoError("write", path);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Copies the open entry into `fd`. The reader checks the length and the CRC-32 against the
// archive's record only when it reaches the end of the data, so reading goes on to that end;
// data running past the declared size is refused at once, so that an entry cannot fill the
// disk beyond what it declared. The reader takes an entry without stored data for an empty
// file whatever it declares, so length and CRC are checked here too for that case.
Status copyEntry(zip_file_t* zf, const zip_stat_t& st, int fd, const std::string& path) {
  const std::uint64_t declared = st.size;
  std::vector<char> buf(kCopyChunk);
  std::uint64_t copied = 0;
  for (;;) {
    const std::uint64_t room = std::min<std::uint64_t>(declared + 1, kMaxUpdateFileCopy) - copied;
    if (room == 0) return Error(zipErrorText(ZIP_ER_INCONS));
    const zip_int64_t n = zip_fread(zf, buf.data(), std::min<std::uint64_t>(buf.size(), room));
    if (n < 0) return Error(zip_error_strerror(zip_file_get_error(zf)));
    if (n == 0) break;
    if (auto s = writeAll(fd, buf.data(), static_cast<std::size_t>(n), path); !s) return s;
    copied += static_cast<std::uint64_t>(n);
  }
  if (copied != declared) return Error(zipErrorText(ZIP_ER_INCONS));
  if (copied == 0 && (st.valid & ZIP_STAT_CRC) != 0 && st.crc != 0)
    return Error(zipErrorText(ZIP_ER_CRC));
  return {};
}

// Steps 7 to 9 for one file entry: open it, create `path`, copy, close both.
Status extractEntry(zip_t* za, zip_uint64_t index, const zip_stat_t& st, const std::string& path) {
  zip_file_t* zf = zip_fopen_index(za, index, 0);
  if (zf == nullptr) return Error(zip_error_strerror(zip_get_error(za)));
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kUpdateFileMode);
  if (fd < 0) {
    Error e = fs::errnoError("open", path);
    zip_fclose(zf);
    return e;
  }
  Status copied = copyEntry(zf, st, fd, path);
  Status closed;
  if (::close(fd) != 0) closed = fs::errnoError("close", path);
  const int entryFault = zip_fclose(zf);
  if (!copied) return copied;
  if (!closed) return closed;
  // A fault the reader noticed only at its close must not pass as success.
  if (entryFault != 0) return Error(zipErrorText(entryFault));
  return {};
}

Error unexpected(std::string_view name) {
  return Error("unexpected update file " + goQuote(name));
}

}  // namespace

bool updatePath(std::string_view name) {
  if (name.find_first_of("\\:") != std::string_view::npos) return false;
  if (name.empty() || name.front() == '/') return false;
  const std::string clean = cleanPath(name);
  if (clean == ".." || clean.starts_with("../")) return false;
  if (name.front() == '.') return false;
  if (clean != name) return false;
  for (std::string_view folder : kPackFolders)
    if (name.starts_with(folder)) return true;
  return std::find(kTopLevelNames.begin(), kTopLevelNames.end(), name) != kTopLevelNames.end();
}

std::span<const std::string_view> updateTopLevelNames() {
  return kTopLevelNames;
}

std::span<const std::string_view> updatePackFolders() {
  return kPackFolders;
}

Status UpdateContents::add(std::string_view name, std::uint64_t declaredSize, bool symlink) {
  std::string key = unicode::toLower(name);
  if (!updatePath(name) || symlink || seen_.contains(key)) return unexpected(name);
  seen_.insert(std::move(key));
  if (declaredSize > kMaxUpdateFileSize) return Error(kUpdateTooLarge);
  total_ += declaredSize;
  if (total_ > kMaxUpdateTotalSize) return Error(kUpdateTooLarge);
  return {};
}

Status UpdateContents::complete() const {
  for (std::string_view required : kRequiredNames) {
    if (!seen_.contains(std::string(required)))
      return Error("update missing " + std::string(required));
  }
  return {};
}

Status unpackUpdate(std::string_view data, const std::string& dir) {
  auto archive = openArchive(data);
  if (!archive) return archive.error();
  zip_t* za = archive->get();

  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0) return Error(zip_error_strerror(zip_get_error(za)));
  if (static_cast<std::uint64_t>(count) > kMaxUpdateEntries) return Error(kTooManyUpdateFiles);

  UpdateContents contents;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // Raw names: the bytes the archive holds, not a guess at converting them from CP437.
    if (zip_stat_index(za, i, ZIP_FL_ENC_RAW, &st) != 0)
      return Error(zip_error_strerror(zip_get_error(za)));
    const std::string name = st.name != nullptr ? st.name : "";
    const Attributes attr = attributesOf(za, i);
    if (attr.directory || name.ends_with('/')) continue;

    if ((st.valid & ZIP_STAT_SIZE) == 0) st.size = 0;
    if (auto s = contents.add(name, st.size, attr.symlink); !s) return s;

    const std::string path = fs::join(dir, name);
    if (auto s = fs::makeDirs(fs::dirName(path), kUpdateDirMode); !s) return s;
    if (auto s = extractEntry(za, i, st, path); !s) return s;
  }

  if (auto s = contents.complete(); !s) return s;
  const std::string executable = fs::join(dir, kUpdateExecutable);
  if (::chmod(executable.c_str(), kExecutableMode) != 0) return fs::errnoError("chmod", executable);
  return {};
}

}  // namespace tamiro
