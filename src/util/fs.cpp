/*
 * Wraps POSIX calls and std::filesystem so that failures come back as error values. Where a call
 * reports through errno, the error text is built before any clean-up call can overwrite it.
 * writeFile changes its target in place, while replaceFile prepares a sibling file and renames it
 * over the target. TempDir ties a directory's life to an object, so an early return also removes
 * it.
 */
#include "util/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

namespace tamiro::fs {

Error errnoError(std::string_view op, std::string_view path) {
  // Callers must arrive with errno still as the failed call left it; it is copied before the text
  // is put together.
  const int e = errno;
  std::string t(op);
  t += ' ';
  t += path;
  t += ": ";
  t += std::strerror(e);
  return Error(std::move(t));
}

Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoError("open", path);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any data arrives; that is no failure, so the read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Built before the close, which may change errno.
      Error e = errnoError("read", path);
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string dirName(const std::string& path) {
  // A trailing slash is not stripped: "a/b/" gives "a/b", while "/x" gives "/".
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

Status makeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    // stat succeeded, so errno holds no reason; this one is set by hand for the error text.
    errno = ENOTDIR;
    return errnoError("mkdir", path);
  }
  const std::string parent = dirName(path);
  // Parents come first: "a/b/c" recurses to "a/b" and "a", where the parent "." ends it, and the
  // directories are made in the order "a", "a/b", "a/b/c".
  if (parent != path && parent != "." && parent != "/") {
    if (auto s = makeDirs(parent, mode); !s) return s;
  }
  // EEXIST is no error: another process may create the path after the stat, and for "a/b/" the
  // recursion has just made it.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return errnoError("mkdir", path);
  return {};
}

Status writeFile(const std::string& path, std::string_view data, unsigned mode, bool exclusive) {
  // O_NOFOLLOW covers only the last part of the path; links among the folders above it are still
  // followed.
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  const int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) return errnoError("open", path);
  Status s;
  // write may take only part of the data, so the loop drops what was written and goes on with the
  // rest.
  while (s && !data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      s = errnoError("write", path);
    else
      data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (s && ::fsync(fd) != 0) s = errnoError("fsync", path);
  // The close runs even after a failure, but its own error counts only when there is no earlier
  // one to report.
  if (::close(fd) != 0 && s) s = errnoError("close", path);
  return s;
}

namespace {

// Whether the umask leaves a new file's `mode` alone, as umasks do for the owner's bits; only
// one that does not makes a replacement set the mode again. The program never changes its umask.
bool umaskSpares(mode_t mode) {
  // The mask can be read only by setting another, so the old value is put back at once, and the
  // static keeps the result for later calls.
  static const mode_t mask = [] {
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }();
  // With mask 022, mode 0600 shares no bit and is left alone; 0664 would lose 020, so the answer
  // is false.
  return (mask & mode) == 0;
}

// Closes the descriptor on every path out of the write below.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    // -1 stands for a failed open or a descriptor already closed through close(), so none is
    // closed twice.
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now so that a failing close (a late write error on some file systems) is seen.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

Status writeWhole(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoError("write", path);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Status replaceFile(const std::string& path, std::string_view data, unsigned mode) {
  // In the same folder as the target, because rename cannot move a file between file systems.
  const std::string tmp = path + ".tmp";
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
  int fd = ::open(tmp.c_str(), kFlags, mode);
  // One retry, after removing a leftover. If the unlink or the second open fails, fd stays
  // negative and errno holds the reason of that last call.
  if (fd < 0 && errno == EEXIST && ::unlink(tmp.c_str()) == 0) fd = ::open(tmp.c_str(), kFlags, mode);
  FileDescriptor file(fd);
  if (file.get() < 0) return errnoError("open", tmp);
  // Takes a finished error, so the unlink cannot disturb the errno it was built from.
  auto fail = [&tmp](Error e) {
    ::unlink(tmp.c_str());
    return e;
  };
  if (!umaskSpares(mode) && ::fchmod(file.get(), mode) != 0) return fail(errnoError("chmod", tmp));
  if (auto s = writeWhole(file.get(), data, tmp); !s) return fail(s.error());
  // Must come before the rename, or a crash could leave the final name on data that never reached
  // the disk.
  if (::fsync(file.get()) != 0) return fail(errnoError("sync", tmp));
  if (file.close() != 0) return fail(errnoError("close", tmp));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errnoError("rename " + tmp, path));
  return {};
}

bool exists(const std::string& path) {
  struct stat st {};
  // Any lstat failure counts as absent, including a folder on the way that may not be searched.
  return ::lstat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::vector<std::string>> listDir(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  // A failure to open or to advance sets ec and ends the loop, so the check below covers both and
  // a partial list is never returned.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return Error("list " + dir + ": " + ec.message());
  std::sort(names.begin(), names.end());
  return names;
}

Status copyTree(const std::string& from, const std::string& into) {
  std::error_code ec;
  // No overwrite option is given, so a file that already exists in the target is an error.
  std::filesystem::copy(from, into,
                        std::filesystem::copy_options::recursive |
                            std::filesystem::copy_options::copy_symlinks,
                        ec);
  if (ec) return Error("copy " + from + " to " + into + ": " + ec.message());
  return {};
}

Status removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Error("remove " + path + ": " + ec.message());
  return {};
}

Status exchange(const std::string& a, const std::string& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
  const int e = errno;  // building the text may allocate, which may set errno
  // The first path goes into the operation's name, so the text reads "exchange a and b: reason".
  const std::string op = "exchange " + a + " and";
  errno = e;
  return errnoError(op, b);
}

Status rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  const int e = errno;
  const std::string op = "rename " + from + " to";
  errno = e;
  return errnoError(op, to);
}

Result<std::unique_ptr<TempDir>> TempDir::make(const std::string& parent, std::string_view prefix) {
  // mkdtemp replaces the six X in place, so the string must be writable and afterwards holds the
  // real path.
  std::string pattern = join(parent, std::string(prefix) + "XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) return errnoError("mkdtemp", pattern);
  return std::unique_ptr<TempDir>(new TempDir(std::move(pattern)));  // mkdtemp makes it 0700
}

TempDir::~TempDir() {
  // A destructor cannot return an error, so a failed removal is dropped and may leave files
  // behind.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace tamiro::fs
