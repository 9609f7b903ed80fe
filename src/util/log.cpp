#include "util/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "util/fs.hpp"

namespace tamiro::log {
namespace {

struct State {
  // Guards everything below and keeps lines whole. The program logs from its loop alone, but
  // tamiro-sim, the tests and the benchmarks log from threads of their own beside it.
  std::mutex mu;
  int fd = -1;    // the log file, or -1 for standard error
  std::function<void(std::string_view)> capture;
};

State& state() {
  static State s;
  return s;
}

void writeAll(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

void line(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out;
  out.reserve(n + text.size() + 1);
  out.append(stamp, n).append(text).append(1, '\n');

  auto& s = state();
  std::lock_guard lock(s.mu);
  writeAll(s.fd >= 0 ? s.fd : STDERR_FILENO, out);
  if (s.capture) s.capture(text);
}

Status openFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fs::errnoError("open", path);
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = fd;
  return {};
}

void closeFile() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
}

void setCapture(std::function<void(std::string_view)> sink) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.capture = std::move(sink);
}

}  // namespace tamiro::log
