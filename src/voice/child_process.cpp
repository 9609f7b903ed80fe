#include "voice/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace tamiro {
namespace {

constexpr const char* kNullDevice = "/dev/null";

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
int openPidfd(pid_t pid) noexcept {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

}  // namespace

Result<ChildProcess> ChildProcess::start(const boost::asio::any_io_executor& ex, const std::string& program,
                                         const std::vector<std::string>& args, ChildStreams streams) {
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
  // From here on `child` owns the process: it is killed and reaped as `child` goes, should the
  // rest fail. Its descriptors go to Asio, which closes them on every way out.
  ChildProcess child(pid, boost::asio::writable_pipe(ex), boost::asio::readable_pipe(ex),
                     boost::asio::posix::stream_descriptor(ex));
  boost::system::error_code ec;
  if (const int pidfd = openPidfd(pid); pidfd < 0) {
    ec.assign(errno, boost::system::system_category());
  } else if (child.ended_.assign(pidfd, ec); ec) {
    ::close(pidfd);
  }
  if (!ec && in[1] >= 0) {
    child.in_.assign(in[1], ec);
    if (!ec) in[1] = -1;
  }
  if (!ec && out[0] >= 0) {
    child.out_.assign(out[0], ec);
    if (!ec) out[0] = -1;
  }
  if (ec) {
    closePipes();
    return Error(ec.message());
  }
  return child;
}

ChildProcess::ChildProcess(pid_t pid, boost::asio::writable_pipe in, boost::asio::readable_pipe out,
                           boost::asio::posix::stream_descriptor ended) noexcept
    : pid_(pid), in_(std::move(in)), out_(std::move(out)), ended_(std::move(ended)) {}

// The source is left holding no child, as if one had ended with status 0: its kill() and waits
// must not reach a pid of -1, which to kill(2) means every process the user may signal and to
// waitpid(2) any child at all.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      ended_(std::move(other.ended_)),
      reaped_(std::exchange(other.reaped_, true)),
      status_(std::exchange(other.status_, 0)) {}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) (void)kill();
}

void ChildProcess::closeInput() noexcept {
  boost::system::error_code ignored;
  in_.close(ignored);
}

void ChildProcess::reap() noexcept {
  if (reaped_ || pid_ <= 0) return;
  pid_t r;
  while ((r = ::waitpid(pid_, &status_, 0)) < 0 && errno == EINTR) {
  }
  // waitpid cannot fail for a child we started and have not reaped; should it, the child is
  // reported as killed rather than as a clean exit.
  if (r != pid_) status_ = SIGKILL;
  reaped_ = true;
}

Task<std::optional<int>> ChildProcess::exited() {
  if (!reaped_) {
    const auto [ec] = co_await ended_.async_wait(boost::asio::posix::descriptor_base::wait_read, kAsTuple);
    if (ec) co_return std::nullopt;
    reap();  // it has ended: no wait
  }
  co_return status_;
}

std::optional<int> ChildProcess::waitFor(std::chrono::milliseconds limit) {
  if (!reaped_) {
    pollfd p{ended_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    reap();
  }
  return status_;
}

int ChildProcess::kill() noexcept {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    reap();
  }
  return status_;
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
