// A directory that refuses new entries for as long as the object lives, whoever runs the
// tests. Permission bits do not stop the superuser (CI runs as root), the immutable attribute
// does, and only the superuser may set it: so root gets the attribute and anyone else a
// directory without write permission. The error a refused create gives differs between the
// two ("Operation not permitted" against "Permission denied"); `refusal()` says which.
//
// Header-only, so tests that link no stand-in library can use it.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace tamiro::test {

class ReadOnlyDir {
 public:
  explicit ReadOnlyDir(std::string path) : path_(std::move(path)) {
    if (::geteuid() == 0) {
      if (setImmutable(true)) {
        refusal_ = EPERM;
      } else {
        failure_ = "cannot make " + path_ + " immutable: " + std::strerror(errno);
      }
    } else if (::chmod(path_.c_str(), 0500) == 0) {
      refusal_ = EACCES;
    } else {
      failure_ = "chmod " + path_ + ": " + std::strerror(errno);
    }
  }
  ~ReadOnlyDir() {
    if (refusal_ == EPERM) (void)setImmutable(false);
    if (refusal_ == EACCES) (void)::chmod(path_.c_str(), 0700);
  }
  ReadOnlyDir(const ReadOnlyDir&) = delete;
  ReadOnlyDir& operator=(const ReadOnlyDir&) = delete;

  // Empty once the directory refuses new entries; otherwise why it could not be made so.
  const std::string& failure() const { return failure_; }
  // The system's text for the error a create in the directory now fails with.
  std::string refusal() const { return std::strerror(refusal_); }

 private:
  bool setImmutable(bool on) const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    const int err = errno;
    ::close(fd);
    errno = err;
    return ok;
  }

  std::string path_;
  int refusal_ = 0;
  std::string failure_;
};

}  // namespace tamiro::test
