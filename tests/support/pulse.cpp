/*
 * Runs a private PulseAudio server in a temporary directory and plays test audio into its
 * microphone through a FIFO. Played samples wait in a queue; a feeder thread takes them out at the
 * pace of real time, fills gaps with silence and advances a byte position that tests can wait for.
 * The queue and the position share one mutex. Start-up goes from the script to the daemon, the
 * FIFO and the feeder, and the destructor undoes it in reverse. One rig can be shared by the whole
 * test program.
 */
#include "support/pulse.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <optional>
#include <vector>

extern char** environ;

namespace tamiro::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kStartLimit{15};
constexpr std::chrono::milliseconds kStartPoll{100};
constexpr std::chrono::milliseconds kFeedTick{10};
constexpr std::chrono::seconds kStopLimit{3};

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// The current environment with `overrides` (NAME=value) replacing or adding entries.
std::vector<std::string> environment(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // Whole names are compared, so an override HOME=/x replaces HOME=/root but leaves HOMEPAGE=y
    // alone.
    for (const auto& o : overrides) replaced = replaced || o.substr(0, o.find('=')) == name;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

// Starts `program` from PATH with standard input from the null device and standard output
// and error appended to `logPath`.
Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, const std::string& logPath) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number itself, so the text comes from `rc`, not errno. On
  // success the caller owns the pid and has to reap it.
  if (rc != 0) return Error(program + ": " + std::strerror(rc) + " (is it installed?)");
  return pid;
}

int waitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes the low byte first, to match the source's s16le format: -2 becomes FE FF.
void putSample(std::string& out, int v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

// Multiplying before dividing keeps fractions of a second: at 16000 samples a second, 250 ms gives
// 4000.
std::size_t samplesIn(std::chrono::milliseconds d) {
  return static_cast<std::size_t>(d.count()) * kRigSampleRate / 1000;
}

// Stops the shared rig once every test has run, before static destruction.
struct SharedRig {
  // The outcome of the single start is kept either way, so after a failure later callers get the
  // same error without waiting through another attempt.
  std::once_flag once;
  std::unique_ptr<PulseRig> rig;
  std::optional<Error> failure;
};
SharedRig& sharedRig() {
  static SharedRig s;
  return s;
}
class RigTeardown : public ::testing::Environment {
 public:
  // The flag stays set, so `shared` does not build a second rig after this.
  void TearDown() override { sharedRig().rig.reset(); }
};
[[maybe_unused]] ::testing::Environment* const kTeardown = ::testing::AddGlobalTestEnvironment(new RigTeardown);

}  // namespace

std::string silencePCM(std::chrono::milliseconds d) { return std::string(samplesIn(d) * 2, '\0'); }

// At 16000 samples a second a 1000 Hz tone has 16 samples per period and sample 4 is the positive
// peak. The amplitude must fit 16 bits (at most 32767), as higher bits are cut off. The phase
// starts at zero on each call.
std::string tonePCM(std::chrono::milliseconds d, double hz, int amplitude) {
  const std::size_t n = samplesIn(d);
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    const double phase = 2 * std::numbers::pi * hz * static_cast<double>(i) / kRigSampleRate;
    putSample(out, static_cast<int>(std::lround(amplitude * std::sin(phase))));
  }
  return out;
}

Result<std::unique_ptr<PulseRig>> PulseRig::start() {
  std::unique_ptr<PulseRig> rig(new PulseRig());
  std::string pattern = (std::filesystem::temp_directory_path() / "tamiro-pulse-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return Error(errnoText("mkdtemp"));
  // From here on an early return lets the destructor clean up, so each resource is recorded in the
  // rig as soon as it exists.
  rig->dir_ = pattern;
  const std::string home = rig->dir_ + "/home";
  const std::string run = rig->dir_ + "/run";
  const std::string fifo = rig->dir_ + "/mic.fifo";
  const std::string log = rig->dir_ + "/pulse.log";
  const std::string server = "unix:" + run + "/native";
  ::mkdir(home.c_str(), 0700);
  ::mkdir(run.c_str(), 0700);

  // The order matters: the loopback needs the source, and the source makes the FIFO itself.
  {
    std::ofstream pa(rig->dir_ + "/rig.pa");
    pa << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << run << "/native\n"
       << "load-module module-null-sink sink_name=rig_out\n"
       << "load-module module-pipe-source source_name=rig_mic file=" << fifo
       << " format=s16le rate=16000 channels=1\n"
       << "set-default-source rig_mic\n"
       << "set-default-sink rig_out\n"
       << "load-module module-loopback source=rig_mic sink=rig_out\n";
  }
  const auto env = environment({"HOME=" + home, "XDG_RUNTIME_DIR=" + run, "PULSE_SERVER=" + server});
  auto daemon = spawn("pulseaudio",
                      {"-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no",
                       "--realtime=no", "--high-priority=no", "--log-target=stderr", "-F", rig->dir_ + "/rig.pa"},
                      env, log);
  if (!daemon) return daemon.error();
  rig->daemon_ = *daemon;

  // Ready once a client gets an answer (the start-up script has then run to its end).
  const auto until = Clock::now() + kStartLimit;
  for (;;) {
    int status = 0;
    // A daemon that died is reaped by this call; -1 keeps the destructor from signalling its old
    // pid.
    if (::waitpid(rig->daemon_, &status, WNOHANG) == rig->daemon_) {
      rig->daemon_ = -1;
      return Error("pulseaudio ended at start-up:\n" + readAll(log));
    }
    auto probe = spawn("pactl", {"info"}, env, rig->dir_ + "/pactl.log");
    if (!probe) return probe.error();
    const int st = waitExit(*probe);
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) break;
    if (Clock::now() >= until) return Error("pulseaudio did not come up:\n" + readAll(log));
    std::this_thread::sleep_for(kStartPoll);
  }

  // Opening a FIFO for writing without blocking fails while nobody reads it, so this has to follow
  // the daemon's start. The flag also makes a write to a full FIFO return instead of stalling the
  // feeder.
  rig->fifo_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (rig->fifo_ < 0) return Error(errnoText("open " + fifo));
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  ::setenv("PULSE_SERVER", server.c_str(), 1);
  // The raw pointer stays good when the unique_ptr is moved to the caller, and the destructor
  // joins the thread before the members go.
  rig->feeder_ = std::jthread([r = rig.get()](std::stop_token stop) { r->feed(stop); });
  return rig;
}

Result<PulseRig*> PulseRig::shared() {
  SharedRig& s = sharedRig();
  std::call_once(s.once, [&s] {
    auto r = start();
    if (r) s.rig = std::move(*r);
    else s.failure = r.error();
  });
  if (s.failure) return *s.failure;
  return s.rig.get();
}

PulseRig::~PulseRig() {
  // The feeder goes first because it writes to the descriptor closed next.
  if (feeder_.joinable()) {
    feeder_.request_stop();
    feeder_.join();
  }
  if (fifo_ >= 0) ::close(fifo_);
  if (daemon_ > 0) {
    ::kill(daemon_, SIGTERM);
    const auto until = Clock::now() + kStopLimit;
    int status = 0;
    // Zero means the daemon still runs; it gets kStopLimit to end on SIGTERM before it is killed.
    while (::waitpid(daemon_, &status, WNOHANG) == 0) {
      if (Clock::now() >= until) {
        ::kill(daemon_, SIGKILL);
        (void)waitExit(daemon_);
        break;
      }
      std::this_thread::sleep_for(kFeedTick);
    }
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::uint64_t PulseRig::play(const std::string& pcm) {
  std::lock_guard lock(mu_);
  // The position, in bytes, where this sound will begin: what was already taken plus what is still
  // queued. With 32000 taken and 6400 queued, of which 1600 are used up, it is 36800. Adding the
  // size of `pcm` gives the position to wait for its end.
  const std::uint64_t at = written_ + (queue_.size() - queueOff_);
  queue_.append(pcm);
  return at;
}

std::uint64_t PulseRig::position() {
  std::lock_guard lock(mu_);
  return written_;
}

bool PulseRig::waitPosition(std::uint64_t pos, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // True at once if the position has been passed, false on timeout. Reaching it means the feeder
  // took the bytes, not that a recorder has heard them.
  return cv_.wait_for(lock, timeout, [&] { return written_ >= pos; });
}

// Drops only what the feeder has not taken yet. The position does not move back, so positions
// returned for dropped sounds no longer mark them.
void PulseRig::clear() {
  std::lock_guard lock(mu_);
  queue_.clear();
  queueOff_ = 0;
}

bool PulseRig::isRecording(pid_t pid) {
  // Calls share one listing file, so they take turns. The old file is removed first because
  // `spawn` appends, and a stale listing would still name streams that have ended.
  std::lock_guard lock(pactlMu_);
  const std::string listing = dir_ + "/source-outputs.txt";
  ::unlink(listing.c_str());
  // No overrides are needed: `start` put the rig's server address into this process's environment.
  // A failed listing also gives false.
  auto lister = spawn("pactl", {"list", "source-outputs"}, environment({}), listing);
  if (!lister) return false;
  const int st = waitExit(*lister);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return false;
  // Every client stream carries its client's process id; the loopback's stream has none.
  return readAll(listing).find("application.process.id = \"" + std::to_string(pid) + "\"") != std::string::npos;
}

void PulseRig::feed(std::stop_token stop) {
  // A server gone away must not end the test program with SIGPIPE: only this thread writes
  // the FIFO, so only this thread blocks the signal.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

  const auto begin = Clock::now();
  std::string pending;  // taken from the stream but not yet accepted by the FIFO
  std::mutex sleepMu;
  std::condition_variable_any sleepCv;
  while (!stop.stop_requested()) {
    const auto elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    // Counted from the start rather than per tick, so late wake-ups do not add up to drift. After
    // 0.5 s at 16000 samples a second, 16000 bytes are due; doubling after the cast keeps to whole
    // samples.
    const auto due = static_cast<std::uint64_t>(elapsed * kRigSampleRate) * 2;
    {
      std::lock_guard lock(mu_);
      if (due > written_) {
        std::size_t n = static_cast<std::size_t>(due - written_);
        // Queued sound goes first and silence fills the rest: with 320 bytes due and 100 queued,
        // 220 zero bytes follow.
        const std::size_t fromQueue = std::min(n, queue_.size() - queueOff_);
        pending.append(queue_, queueOff_, fromQueue);
        queueOff_ += fromQueue;
        if (queueOff_ == queue_.size()) queue_.clear(), queueOff_ = 0;
        pending.append(n - fromQueue, '\0');
        written_ = due;
      }
    }
    cv_.notify_all();
    // Written without holding `mu_`, so a slow FIFO does not hold up `play` or `position`. What it
    // refuses stays at the front of `pending` and keeps its order.
    while (!pending.empty()) {
      const ssize_t w = ::write(fifo_, pending.data(), pending.size());
      if (w <= 0) break;  // full for now (or gone): try again next tick
      pending.erase(0, static_cast<std::size_t>(w));
    }
    std::unique_lock lock(sleepMu);
    // The predicate is never true, so this sleeps one tick, but a stop request ends it early.
    sleepCv.wait_for(lock, stop, kFeedTick, [] { return false; });
  }
}

}  // namespace tamiro::test
