#include "app/entry.hpp"

#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "config/config.hpp"
#include "app/endpoint.hpp"
#include "app/flags.hpp"
#include "app/modes.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

namespace tamiro {
namespace {

constexpr int kExitFatal = 1;
constexpr unsigned kOwnerOnlyDir = 0700;

std::string executableDir() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  return fs::dirName(std::string(buf, static_cast<std::size_t>(n)));
}

void printTo(std::FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

// A fatal error after the log file is open ends the process at once, as a crash would.
[[noreturn]] void fatal(const std::string& line) {
  log::line(line);
  std::_Exit(kExitFatal);
}

// The log file's path as the user can find it from anywhere.
std::string logPath(const std::string& dir) {
  char buf[PATH_MAX];
  const char* real = ::realpath(dir.c_str(), buf);
  return fs::join(real != nullptr ? std::string(real) : dir, "tamiro.log");
}

int serve(App& app) {
  auto endpoint = Endpoint::listen(app);
  if (!endpoint) {
    log::line(endpoint.error().text);
    // Also where the user looks: the status stays 0 (a second start that finds the first one
    // serving must not make systemd restart it), so nothing else would tell.
    printTo(stderr, "tamiro-native: " + endpoint.error().text + "\n");
    log::closeFile();
    return 0;
  }
  startBackgroundTasks(app, **endpoint);
  const std::string connect = "/connect " + (*endpoint)->address() + "/ws";
  log::line("Tamiro native bridge: " + connect);
  // The log has taken the program's lines from here on; this one is for whoever started it.
  const std::string page = app.cfg.statusPage ? "; status page: http://" + (*endpoint)->address() + "/" : "";
  printTo(stderr, "tamiro-native " + std::string(kVersion) + " listens on " + (*endpoint)->address() +
                      "; in the game's chat: " + connect + page + "; log: " + logPath(app.dir) + "\n");
  (*endpoint)->endOnSignals();
  // The loop runs on this thread: the process has no other.
  const auto signal = (*endpoint)->run();
  if (!signal) fatal(signal.error().text);
  // Every task has ended before the last line is written, so that it stays the last.
  (*endpoint)->stop();
  log::line(std::string("Tamiro native bridge: stopped by ") + (*signal == SIGINT ? "SIGINT" : "SIGTERM"));
  log::closeFile();
  return 0;
}

}  // namespace

int runEntry(int argc, char** argv) {
  const std::string defaultConfig = fs::join(executableDir(), "config.json");
  const FlagsOutcome flags = parseFlags(std::vector<std::string>(argv + 1, argv + argc), defaultConfig);
  if (flags.exitStatus) {
    printTo(stderr, flags.message);
    return *flags.exitStatus;
  }

  auto cfg = loadConfig(flags.flags.config);
  if (!cfg) {
    log::line(cfg.error().text);
    return kExitFatal;
  }

  App app;
  app.cfg = std::move(*cfg);
  app.dir = fs::dirName(flags.flags.config);
  app.configPath = flags.flags.config;
  (void)fs::makeDirs(fs::join(app.dir, "history"), kOwnerOnlyDir);  // a failure shows later
  if (auto st = log::openFile(fs::join(app.dir, "tamiro.log")); !st) {
    log::line(st.error().text);
    return kExitFatal;
  }

  if (flags.flags.stageUpdate) {
    if (auto st = runStageUpdate(app); !st) {
      log::line("update: " + st.error().text);
      printTo(stderr, st.error().text + "\n");
      std::_Exit(kExitFatal);
    }
    log::closeFile();
    return 0;
  }
  if (flags.flags.check) {
    if (auto st = runCheck(app); !st) {
      printTo(stderr, st.error().text + "\n");
      std::_Exit(kExitFatal);
    }
    printTo(stdout, "LLM/STT/TTS API checks passed\n");
    log::closeFile();
    return 0;
  }
  return serve(app);
}

}  // namespace tamiro
