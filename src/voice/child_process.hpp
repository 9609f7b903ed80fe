// A child process found on the executable search path, with the standard streams the audio
// tools need: standard input fed through a pipe or from the null device, standard output read
// through a pipe or sent to the null device, standard error always to the null device (the
// tools' own messages are discarded). Every descriptor is close-on-exec, so no child inherits
// another's pipe.
//
// The pipes are Asio descriptors on the executor the child was started with, and its end is
// awaited there through a process descriptor (pidfd), so a coroutine on the loop waits for a
// child without a thread or a poll loop. A program that owns a thread for its child may instead
// use the pipes' native handles with blocking calls and `waitFor`.
//
// On every way out the child is killed (SIGKILL) and waited for: the destructor does both when
// the owner has not, also when the coroutine that owns it is abandoned, so no child outlives its
// owner and none is left a zombie. Reaping a killed child is immediate.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "util/coro.hpp"
#include "util/result.hpp"

namespace tamiro {

struct ChildStreams {
  bool feedStdin = false;    // a pipe to the child's standard input, else the null device
  bool readStdout = false;   // a pipe from the child's standard output, else the null device
};

class ChildProcess {
 public:
  // Starts `program` (looked up on PATH) with `args`, its pipes on `ex`. A program that is not
  // found fails with `exec: "<program>": executable file not found in $PATH`; other failures
  // give the system's error text.
  static Result<ChildProcess> start(const boost::asio::any_io_executor& ex, const std::string& program,
                                    const std::vector<std::string>& args, ChildStreams streams);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // The parent's ends of the pipes; closed when not piped (or, for the input, already closed).
  boost::asio::writable_pipe& input() noexcept { return in_; }
  boost::asio::readable_pipe& output() noexcept { return out_; }
  // Closes the feed, so the child sees the end of its input.
  void closeInput() noexcept;

  // On the loop: the child's wait status (as from waitpid) once it has ended; none when the
  // wait was cancelled, and the child then still runs.
  Task<std::optional<int>> exited();
  // Off the loop, for a thread of the child's own: waits at most `limit` for the child to end;
  // none when it still runs.
  std::optional<int> waitFor(std::chrono::milliseconds limit);
  // Kills the child if it still runs and waits for it; returns its wait status. An object
  // moved from owns no child: it signals nothing and returns 0.
  int kill() noexcept;

 private:
  ChildProcess(pid_t pid, boost::asio::writable_pipe in, boost::asio::readable_pipe out,
               boost::asio::posix::stream_descriptor ended) noexcept;
  // Collects the wait status of a child that has ended or been killed.
  void reap() noexcept;

  pid_t pid_ = -1;
  boost::asio::writable_pipe in_;
  boost::asio::readable_pipe out_;
  boost::asio::posix::stream_descriptor ended_;  // the pidfd: readable once the child has ended
  bool reaped_ = false;
  int status_ = 0;  // valid once reaped_
};

// The error for a wait status, in the usual form: none for exit status 0, "exit status N"
// for another, "signal: killed" (and the like) for a child ended by a signal.
Status exitError(int waitStatus);

}  // namespace tamiro
