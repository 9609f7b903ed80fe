#include "voice/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>
#include <utility>

#include "util/deadline.hpp"

extern char** environ;

namespace tamiro {
namespace {

constexpr const char* kNullDevice = "/dev/null";
// Where the kernel cannot hand out a process descriptor to poll, the wait looks this often.
constexpr std::chrono::milliseconds kWaitPollInterval{10};

// A child that stops reading (ffplay ending early) must not take the service down with
// SIGPIPE: writes to its pipe fail with EPIPE instead. Children get the default back (below).
void ignoreBrokenPipes() {
  static const bool once = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)once;
}

Error systemError(int err) { return Error(std::strerror(err)); }

void closeFd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// posix_spawn's file actions and attributes, destroyed on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// A descriptor that becomes readable when the process ends (Linux 5.3 and later), or -1.
// Through syscall(): the C library's own header for it lacks C linkage in some versions.
int openPidfd(pid_t pid) noexcept { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

Result<ChildProcess> ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                                         ChildStreams streams) {
  ignoreBrokenPipes();
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  const auto closePipes = [&] {
    closeFd(in[0]), closeFd(in[1]), closeFd(out[0]), closeFd(out[1]);
  };
  if (streams.feedStdin && ::pipe2(in, O_CLOEXEC) != 0) return systemError(errno);
  if (streams.readStdout && ::pipe2(out, O_CLOEXEC) != 0) {
    const int err = errno;
    closePipes();
    return systemError(err);
  }

  SpawnSetup s;
  // dup2 onto 0 and 1 clears close-on-exec for the child's copies only.
  if (streams.feedStdin) {
    posix_spawn_file_actions_adddup2(&s.actions, in[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, kNullDevice, O_RDONLY, 0);
  }
  if (streams.readStdout) {
    posix_spawn_file_actions_adddup2(&s.actions, out[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&s.actions, STDOUT_FILENO, kNullDevice, O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&s.actions, STDERR_FILENO, kNullDevice, O_WRONLY, 0);

  // The child starts with every signal at its default and none blocked, whatever this
  // process ignores (SIGPIPE) or the spawning thread blocks.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), environ);
  closeFd(in[0]);
  closeFd(out[1]);
  if (rc != 0) {
    closePipes();
    // The search path held no runnable file of that name.
    if ((rc == ENOENT || rc == EACCES) && program.find('/') == std::string::npos) {
      return Error("exec: \"" + program + "\": executable file not found in $PATH");
    }
    return systemError(rc);
  }
  return ChildProcess(pid, in[1], out[0]);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_(std::exchange(other.stdin_, -1)),
      stdout_(std::exchange(other.stdout_, -1)),
      reaped_(other.reaped_),
      status_(other.status_) {}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) (void)kill();
  closeAll();
}

void ChildProcess::closeStdin() noexcept { closeFd(stdin_); }

void ChildProcess::closeAll() noexcept {
  closeFd(stdin_);
  closeFd(stdout_);
}

std::optional<int> ChildProcess::wait(std::optional<Clock::time_point> deadline) {
  while (!reaped_) {
    if (!deadline) {
      const pid_t r = ::waitpid(pid_, &status_, 0);
      if (r == pid_) reaped_ = true;
      else if (r < 0 && errno != EINTR) break;  // cannot happen for our own child
      continue;
    }
    const pid_t r = ::waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      break;
    }
    if (r < 0 && errno != EINTR) break;
    if (Clock::now() >= *deadline) return std::nullopt;
    // Sleep until the child ends or the deadline, whichever is first.
    const int pidfd = openPidfd(pid_);
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      (void)::poll(&p, 1, pollTimeout(deadline));
      ::close(pidfd);
    } else {
      std::this_thread::sleep_for(std::min<Clock::duration>(kWaitPollInterval, *deadline - Clock::now()));
    }
  }
  if (!reaped_) {
    // waitpid failed in a way it cannot for a child we started and have not reaped; report it
    // as killed rather than pretend a clean exit.
    reaped_ = true;
    status_ = SIGKILL;
  }
  return status_;
}

int ChildProcess::kill() noexcept {
  if (!reaped_) ::kill(pid_, SIGKILL);
  return *wait(std::nullopt);
}

Status exitError(int waitStatus) {
  if (WIFEXITED(waitStatus)) {
    const int code = WEXITSTATUS(waitStatus);
    if (code == 0) return {};
    return Error("exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(waitStatus)) {
    const char* d = ::sigdescr_np(WTERMSIG(waitStatus));
    std::string text = d != nullptr ? d : "signal " + std::to_string(WTERMSIG(waitStatus));
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return Error("signal: " + text);
  }
  return Error("exit status " + std::to_string(waitStatus));
}

}  // namespace tamiro
