#include "support/xvfb.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "support/wait.hpp"

namespace tamiro::test {
namespace {

using namespace std::chrono_literals;

// Display numbers far above the few a desktop uses; a number whose lock or socket exists is
// taken by someone else.
constexpr int kFirstDisplay = 70;
constexpr int kLastDisplay = 199;
constexpr auto kXvfbStartLimit = 15s;
constexpr auto kXdotoolLimit = 10s;

bool displayTaken(int n) {
  const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
  const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
  return ::access(lock.c_str(), F_OK) == 0 || ::access(socket.c_str(), F_OK) == 0;
}

// A lock of the suite's own on display number `n`: without it two tests could both find a
// number free, and the one whose server lost it would talk to the other's, which goes with it.
int claimDisplay(int n) {
  const std::string path = "/tmp/tamiro-test-xvfb-" + std::to_string(n) + ".lock";
  const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<XServer>> XServer::start() {
  std::unique_ptr<XServer> x(new XServer());
  for (int n = kFirstDisplay; n <= kLastDisplay; ++n) {
    const int claim = claimDisplay(n);
    if (claim < 0) continue;
    if (displayTaken(n)) {
      ::close(claim);
      continue;
    }
    if (x->claim_ >= 0) ::close(x->claim_);
    x->claim_ = claim;
    const std::string display = ":" + std::to_string(n);
    x->server_.emplace(ProgramOptions{.args = {display, "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset"},
                                      .binary = "Xvfb"});
    if (x->server_->pid() < 0) return Error("Xvfb cannot be started (is the xvfb package installed?)");
    x->display_ = display;
    // Up once a client gets an answer; a server that ends at once lost the number to another.
    // (-noreset: a server resets when its last client leaves, as this probe does, and a client
    // that connects during the reset is turned away.)
    const bool up = eventually(
        [&] { return !x->server_->running() || x->xdotool({"getmouselocation"}); }, kXvfbStartLimit);
    if (up && x->server_->running()) return x;
    x->server_.reset();
  }
  return Error("Xvfb did not come up on any free display");
}

XServer::~XServer() {
  kill();
  if (claim_ >= 0) ::close(claim_);
}

void XServer::kill() {
  if (server_ && server_->running()) (void)server_->stop(SIGTERM);
}

Status XServer::xdotool(const std::vector<std::string>& args) {
  const ProgramResult r =
      runProgram(ProgramOptions{.args = args, .env = {{"DISPLAY", display_}}, .timeout = kXdotoolLimit, .binary = "xdotool"});
  if (r.status != 0)
    return Error("xdotool (is the xdotool package installed?) exited with " + std::to_string(r.status) + ": " + r.err);
  return {};
}

DisplayVariable::DisplayVariable(const std::optional<std::string>& display) {
  if (const char* d = std::getenv("DISPLAY")) saved_ = d;
  if (display) ::setenv("DISPLAY", display->c_str(), 1);
  else ::unsetenv("DISPLAY");
}

DisplayVariable::~DisplayVariable() {
  if (saved_) ::setenv("DISPLAY", saved_->c_str(), 1);
  else ::unsetenv("DISPLAY");
}

}  // namespace tamiro::test
