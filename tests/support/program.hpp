// Runs the real tamiro-native binary (or another program) for tests: arguments, extra
// environment, working directory; captures standard output and error and the exit status.
// `RunningProgram` leaves it running (for the service mode) until `stop`.
#pragma once

#include <chrono>
#include <csignal>
#include <string>
#include <utility>
#include <vector>

namespace tamiro::test {

struct ProgramResult {
  int status = -1;  // exit status, or -1 when it did not end in time
  std::string out, err;
};

struct ProgramOptions {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) ours
  std::string cwd;
  std::chrono::milliseconds timeout{20000};
  // The program to run: empty for tamiro-native; a name without "/" is looked up in PATH.
  std::string binary;
  // RunningProgram: where its standard error goes (a file, made anew); empty for nowhere.
  std::string errFile;
};

ProgramResult runProgram(const ProgramOptions& options);

class RunningProgram {
 public:
  explicit RunningProgram(const ProgramOptions& options);
  ~RunningProgram();
  bool running();
  // The process id while it runs (for looking at it under /proc), -1 once it has ended.
  int pid() const { return pid_; }
  // Sends `signal` and waits; returns the exit status (-1 when killed by a signal).
  int stop(int signal = SIGTERM);

 private:
  int pid_ = -1;
};

}  // namespace tamiro::test
