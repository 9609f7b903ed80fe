#include "util/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace tamiro::fs {

Error errnoError(std::string_view op, std::string_view path) {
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
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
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
    errno = ENOTDIR;
    return errnoError("mkdir", path);
  }
  const std::string parent = dirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto s = makeDirs(parent, mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return errnoError("mkdir", path);
  return {};
}

Status writeFile(const std::string& path, std::string_view data, unsigned mode, bool exclusive) {
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  const int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) return errnoError("open", path);
  Status s;
  while (s && !data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      s = errnoError("write", path);
    else
      data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (s && ::fsync(fd) != 0) s = errnoError("fsync", path);
  if (::close(fd) != 0 && s) s = errnoError("close", path);
  return s;
}

Result<std::unique_ptr<TempDir>> TempDir::make(const std::string& parent, std::string_view prefix) {
  std::string pattern = join(parent, std::string(prefix) + "XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) return errnoError("mkdtemp", pattern);
  return std::unique_ptr<TempDir>(new TempDir(std::move(pattern)));  // mkdtemp makes it 0700
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace tamiro::fs
