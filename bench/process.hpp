// What the benchmark drivers need of other processes: start one (optionally reading its
// standard output line by line), wait for it, read its CPU time and resident memory from
// /proc, wait for a loopback port to accept connections, and a scratch directory.
//
// Header-only; used by one driver thread at a time. Every wait here has a time limit.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The directory of the running executable: the other bench programs live beside it.
inline std::string ownDir() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  return std::filesystem::path(std::string(buf, static_cast<std::size_t>(n))).parent_path().string();
}

// A child process; killed (SIGKILL) and reaped on destruction unless waited for.
class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept : pid_(o.pid_), out_(o.out_), pending_(std::move(o.pending_)) {
    o.pid_ = -1;
    o.out_ = -1;
  }
  Child& operator=(Child&&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // Runs argv[0] (a path) with `argv`. With `pipeOut` its standard output comes back through
  // readLine; otherwise it goes to /dev/null, as does standard error unless `keepStderr`.
  static std::optional<Child> start(const std::vector<std::string>& argv, bool pipeOut = false,
                                    bool keepStderr = true) {
    int fds[2] = {-1, -1};
    if (pipeOut && ::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (pipeOut) posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    else posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (!keepStderr) posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (pipeOut) ::close(fds[1]);
    if (rc != 0) {
      if (pipeOut) ::close(fds[0]);
      return std::nullopt;
    }
    Child c;
    c.pid_ = pid;
    c.out_ = pipeOut ? fds[0] : -1;
    return c;
  }

  pid_t pid() const { return pid_; }

  // The next line of standard output (without its newline), or none at end or time-out.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (out_ < 0 || left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Waits for the exit (killing the child after `timeout`); the exit status, or -1.
  int wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    const auto deadline = Clock::now() + timeout;
    int st = 0;
    while (::waitpid(pid_, &st, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(1ms);
    }
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  void terminate() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  void interrupt() {
    if (pid_ > 0) ::kill(pid_, SIGINT);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
};

// CPU time of a whole process (all its threads, live and ended), in microseconds, split into
// time in the program and libraries (user) and time in the kernel on its behalf (system). /proc
// counts in clock ticks, so both move in steps of 1/CLK_TCK.
struct CpuTime {
  double user = 0;
  double system = 0;
  double total() const { return user + system; }
};

inline std::optional<CpuTime> cpuTime(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = s.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(s.substr(close + 2));
  // Fields 3..13 come before utime (14) and stime (15).
  std::string skip;
  for (int i = 3; i <= 13; ++i) rest >> skip;
  unsigned long long utime = 0, stime = 0;
  if (!(rest >> utime >> stime)) return std::nullopt;
  const double tick = 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return CpuTime{static_cast<double>(utime) * tick, static_cast<double>(stime) * tick};
}

// One "Name:   value kB" line of a /proc file of the process, in KiB, or none.
inline std::optional<long> procKiB(pid_t pid, const std::string& file, const std::string& name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
  return std::nullopt;
}

// Resident memory of a process in KiB (VmRSS), or none.
inline std::optional<long> residentKiB(pid_t pid) { return procKiB(pid, "status", "VmRSS"); }

// How the resident memory splits: private anonymous memory (heap, stacks) and the proportional
// share (Pss), which counts a page shared with other processes (libc, say) in parts.
inline std::optional<long> anonymousKiB(pid_t pid) { return procKiB(pid, "status", "RssAnon"); }
inline std::optional<long> proportionalKiB(pid_t pid) { return procKiB(pid, "smaps_rollup", "Pss"); }

// The number of distinct shared objects mapped into the process (the executable excluded).
inline std::optional<long> sharedObjects(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/maps");
  if (!f) return std::nullopt;
  std::vector<std::string> seen;
  std::string line;
  while (std::getline(f, line)) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    if (path.find(".so") == std::string::npos) continue;
    if (std::find(seen.begin(), seen.end(), path) == seen.end()) seen.push_back(path);
  }
  return static_cast<long>(seen.size());
}

// True once 127.0.0.1:port accepts a TCP connection (the connection is closed again).
inline bool tryConnect(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Polls until the port accepts or the time is up; the moment it first accepted, or none.
inline std::optional<Clock::time_point> waitListening(unsigned short port, std::chrono::milliseconds timeout,
                                                      std::chrono::microseconds step = 100us) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (tryConnect(port)) return Clock::now();
    std::this_thread::sleep_for(step);
  }
  return std::nullopt;
}

// A loopback port that was free a moment ago (the kernel's choice of an ephemeral one).
inline unsigned short freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  unsigned short port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// A fresh directory under the system's temporary directory, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tamiro-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace bench
