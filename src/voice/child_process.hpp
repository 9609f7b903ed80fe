// A child process found on the executable search path, with the standard streams the audio
// tools need: standard input fed through a pipe or from the null device, standard output read
// through a pipe or sent to the null device, standard error always to the null device (the
// tools' own messages are discarded). Every descriptor is close-on-exec, so no child inherits
// another's pipe.
//
// A ChildProcess is used by one thread at a time. On every way out it is killed (SIGKILL) and
// waited for: the destructor does both when the owner has not, so no child outlives its owner
// and none is left a zombie. Only `wait` blocks (until the child ends or a deadline) and the
// destructor (for a killed child to be reaped, which is immediate).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace tamiro {

struct ChildStreams {
  bool feedStdin = false;    // a pipe to the child's standard input, else the null device
  bool readStdout = false;   // a pipe from the child's standard output, else the null device
};

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts `program` (looked up on PATH) with `args`. A program that is not found fails with
  // `exec: "<program>": executable file not found in $PATH`; other failures give the system's
  // error text.
  static Result<ChildProcess> start(const std::string& program, const std::vector<std::string>& args,
                                    ChildStreams streams);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // The parent's ends of the pipes; -1 when not piped (or, for stdin, already closed).
  int stdinFd() const noexcept { return stdin_; }
  int stdoutFd() const noexcept { return stdout_; }
  // Closes the feed, so the child sees the end of its input.
  void closeStdin() noexcept;

  // Waits for the child to end, at most until `deadline` (none: no limit). Returns its wait
  // status (as from waitpid), or none when the deadline came first; the child then still runs.
  std::optional<int> wait(std::optional<Clock::time_point> deadline);
  // Kills the child if it still runs and waits for it; returns its wait status.
  int kill() noexcept;

 private:
  ChildProcess(pid_t pid, int in, int out) noexcept : pid_(pid), stdin_(in), stdout_(out) {}
  void closeAll() noexcept;

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  bool reaped_ = false;
  int status_ = 0;  // valid once reaped_
};

// The error for a wait status, in the usual form: none for exit status 0, "exit status N"
// for another, "signal: killed" (and the like) for a child ended by a signal.
Status exitError(int waitStatus);

}  // namespace tamiro
