/*
 * Starts a child process with a chosen environment, directory and outputs, then either collects
 * its output until it ends or leaves it running under a handle. Both ways share one spawn helper,
 * which reports a failed start as pid -1. The collecting way reads two pipes against a deadline;
 * the handle keeps the pid until the child is reaped, then sets it to -1 so that a number the
 * system may reuse is not signalled.
 */
#include "support/program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>

extern char** environ;

namespace tamiro::test {
namespace {

// The map leaves one entry per name: ours go in first and the options overwrite them.
std::vector<std::string> environment(const ProgramOptions& o) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    const auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : o.env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Starts the binary with the given pipes for stdout/stderr (or /dev/null when -1).
int spawn(const ProgramOptions& o, int outFd, int errFd) {
  // argv and envp hold pointers into these strings, so both lists must be complete before the
  // pointers are taken and must outlive the spawn call.
  std::vector<std::string> args{o.binary.empty() ? std::string(TAMIRO_BINARY) : o.binary};
  args.insert(args.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto envStrings = environment(o);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The copy made by dup2 stays open across exec, while the close-on-exec original does not reach
  // the program.
  if (outFd >= 0) posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (errFd >= 0) posix_spawn_file_actions_adddup2(&fa, errFd, 2);
  else posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

int exitStatus(int wstatus) { return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1; }

}  // namespace

ProgramResult runProgram(const ProgramOptions& o) {
  ProgramResult r;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return r;
  const int pid = spawn(o, out[1], err[1]);
  // The parent must give up its write ends, or the reads below would never see the end of the
  // output.
  close(out[1]);
  close(err[1]);
  const auto deadline = std::chrono::steady_clock::now() + o.timeout;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  // Both pipes are drained together, so a child that fills one while the other is quiet does not
  // block. `open` counts the pipes not yet at their end.
  while (open > 0 && pid > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  close(out[0]);
  close(err[0]);
  if (pid <= 0) return r;
  int ws = 0;
  // A pipe still open here means the deadline passed: the child is killed and reaped, and the
  // status stays -1 beside the output read so far.
  if (open > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &ws, 0);
    return r;
  }
  waitpid(pid, &ws, 0);
  r.status = exitStatus(ws);
  return r;
}

RunningProgram::RunningProgram(const ProgramOptions& o) {
  const int err = o.errFile.empty() ? -1 : ::open(o.errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = spawn(o, -1, err);
  if (err >= 0) ::close(err);
}

RunningProgram::~RunningProgram() {
  if (pid_ > 0) stop();
}

bool RunningProgram::running() {
  if (pid_ <= 0) return false;
  int ws = 0;
  // Zero means still running. Otherwise the child has been reaped here and its exit status is
  // dropped, so a later `stop` returns -1.
  if (waitpid(pid_, &ws, WNOHANG) == 0) return true;
  pid_ = -1;
  return false;
}

int RunningProgram::stop(int signal) {
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  int ws = 0;
  waitpid(pid_, &ws, 0);
  pid_ = -1;
  return exitStatus(ws);
}

}  // namespace tamiro::test
