// Who a ChildProcess may signal and wait for once it has been moved.
#include "voice/child_process.hpp"

#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <iterator>
#include <optional>
#include <utility>

namespace tamiro::test {
namespace {

#if defined(__x86_64__)
#define TAMIRO_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define TAMIRO_AUDIT_ARCH AUDIT_ARCH_AARCH64
#endif

#ifdef TAMIRO_AUDIT_ARCH
// From here on the calling process dies of SIGSYS the moment it calls kill(2) or wait4(2) (which
// waitpid is) with a pid of 0 or below: a process group, or every process the user may signal.
// A fault then ends only this process, where unguarded it would kill the user's whole session.
bool forbidWidePids() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TAMIRO_AUDIT_ARCH, 0, 6),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_kill, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_wait4, 0, 3),
      // The pid is an int: the argument's low half, first on a little-endian machine.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, 0x7fffffff, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
  };
  struct sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The moves a child can go through: into a new object, and the source then destroyed or asked
// to kill. Neither the source's kill() nor its destruction may signal or reap anything, and the
// child stays the new owner's to kill.
void moveKillAndDestroy() {
  boost::asio::io_context loop;
  auto started = ChildProcess::start(loop.get_executor(), "sleep", {"10"}, {});
  if (!started) _exit(10);
  std::optional<ChildProcess> source(std::move(*started));
  ChildProcess owner(std::move(*source));
  if (source->kill() != 0) _exit(11);
  if (source->waitFor(std::chrono::milliseconds(0)) != 0) _exit(12);
  source.reset();
  if (owner.waitFor(std::chrono::milliseconds(0)).has_value()) _exit(13);  // still running
  const int status = owner.kill();
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) _exit(14);
  _exit(0);
}
#endif

TEST(ChildProcess, MovedFromSignalsNothingAndTheNewOwnerKillsTheChild) {
#ifndef TAMIRO_AUDIT_ARCH
  GTEST_SKIP() << "the guard's system call numbers are known only for x86-64 and AArch64";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!forbidWidePids()) _exit(20);
        moveKillAndDestroy();
      },
      ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace tamiro::test
