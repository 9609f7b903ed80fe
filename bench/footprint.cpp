// Footprint of the service beside the Node peer, in the same run:
//   start-up  from the exec of the process to the first accepted TCP connection on its port;
//   idle      resident memory with one game joined (bench-game_peer), once things settle, with
//             its anonymous part, the proportional share (Pss) and the shared objects mapped
//             (most of a small process's resident memory is library pages shared with others).
// The service is the real tamiro-native binary with a plain configuration; the peer is mcpews'
// WSServer (mcpews_idle.mjs) that subscribes to the joined game's chat.
//
//   bench-footprint [--rounds R] [--node-dir DIR] [--no-node]
//
// Start-up is the median over the rounds, idle memory the median of the rounds' readings.
// Prints a table and "RESULT <name> <value>" lines.
#include <cstdio>
#include <fstream>
#include <functional>

#include "process.hpp"
#include "samples.hpp"

namespace {

using namespace std::chrono_literals;
using bench::Clock;

constexpr auto kStartTimeout = 10s;
// Long enough for the join, the session's start-up and the peer's first answers to be over.
constexpr auto kSettle = 1500ms;

struct Options {
  int rounds = 5;
  std::string nodeDir = bench::ownDir() + "/node";
  bool node = true;
};

struct Reading {
  double startupMillis = 0;
  double idleKiB = 0;
  double anonKiB = 0;     // of idleKiB, private anonymous memory
  double pssKiB = 0;      // the proportional share
  double libraries = 0;   // shared objects mapped
};

// Starts `argv` (which listens on `port`), times it to listening, joins a game, reads memory.
std::optional<Reading> measure(const std::vector<std::string>& argv, unsigned short port) {
  const auto t0 = Clock::now();
  auto server = bench::Child::start(argv, false, false);
  if (!server) return std::nullopt;
  const auto listening = bench::waitListening(port, kStartTimeout);
  if (!listening) return std::nullopt;
  Reading r;
  r.startupMillis = std::chrono::duration<double, std::milli>(*listening - t0).count();
  auto peer = bench::Child::start({bench::ownDir() + "/bench-game_peer", std::to_string(port)});
  if (!peer) return std::nullopt;
  std::this_thread::sleep_for(kSettle);
  const auto rss = bench::residentKiB(server->pid());
  const auto anon = bench::anonymousKiB(server->pid());
  const auto pss = bench::proportionalKiB(server->pid());
  const auto libs = bench::sharedObjects(server->pid());
  if (!rss || !anon || !pss || !libs) return std::nullopt;
  r.idleKiB = static_cast<double>(*rss);
  r.anonKiB = static_cast<double>(*anon);
  r.pssKiB = static_cast<double>(*pss);
  r.libraries = static_cast<double>(*libs);
  server->terminate();
  server->wait(5s);
  peer->wait(5s);
  return r;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--rounds" && i + 1 < argc) o.rounds = std::stoi(argv[++i]);
    else if (a == "--node-dir" && i + 1 < argc) o.nodeDir = argv[++i];
    else if (a == "--no-node") o.node = false;
    else {
      std::fprintf(stderr, "usage: %s [--rounds R] [--node-dir DIR] [--no-node]\n", argv[0]);
      std::exit(2);
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  bench::ScratchDir dir;

  struct Subject {
    std::string name;
    std::function<std::vector<std::string>(unsigned short)> argv;
    std::vector<double> startup, idle, anon, pss, libraries;
  };
  std::vector<Subject> subjects;
  subjects.push_back({"tamiro", [&](unsigned short port) {
                        std::ofstream(dir.file("config.json"))
                            << R"({"listen":"127.0.0.1:)" << port << R"(","mic_mode":"off"})";
                        return std::vector<std::string>{bench::ownDir() + "/tamiro-native", "-config",
                                                        dir.file("config.json")};
                      }, {}, {}, {}, {}, {}});
  if (o.node)
    subjects.push_back({"mcpews", [&](unsigned short port) {
                          return std::vector<std::string>{"node", o.nodeDir + "/mcpews_idle.mjs", std::to_string(port)};
                        }, {}, {}, {}, {}, {}});

  int failures = 0;
  for (int round = 0; round < o.rounds; ++round) {
    for (auto& s : subjects) {
      const unsigned short port = bench::freePort();
      const auto r = measure(s.argv(port), port);
      if (!r) {
        std::fprintf(stderr, "%s: failed in round %d\n", s.name.c_str(), round + 1);
        ++failures;
        continue;
      }
      s.startup.push_back(r->startupMillis);
      s.idle.push_back(r->idleKiB);
      s.anon.push_back(r->anonKiB);
      s.pss.push_back(r->pssKiB);
      s.libraries.push_back(r->libraries);
      std::fprintf(stderr, "round %d %-7s start-up %7.1f ms  idle %8.0f KiB (anonymous %6.0f, Pss %6.0f)\n",
                   round + 1, s.name.c_str(), r->startupMillis, r->idleKiB, r->anonKiB, r->pssKiB);
    }
  }

  std::printf("\nFootprint, median of %d rounds\n%-8s %12s %10s %10s %10s %10s\n", o.rounds, "server",
              "start-up ms", "idle KiB", "anon KiB", "Pss KiB", "libraries");
  for (const auto& s : subjects) {
    if (s.startup.empty()) continue;
    const double startup = bench::median(s.startup), idle = bench::median(s.idle), anon = bench::median(s.anon),
                 pss = bench::median(s.pss), libs = bench::median(s.libraries);
    const char* n = s.name.c_str();
    std::printf("%-8s %12.1f %10.0f %10.0f %10.0f %10.0f\n", n, startup, idle, anon, pss, libs);
    std::printf("RESULT footprint_%s_startup_ms %.2f\nRESULT footprint_%s_idle_kib %.0f\n", n, startup, n, idle);
    std::printf("RESULT footprint_%s_idle_anon_kib %.0f\nRESULT footprint_%s_idle_pss_kib %.0f\n", n, anon, n, pss);
    std::printf("RESULT footprint_%s_shared_objects %.0f\n", n, libs);
  }
  return failures == 0 ? 0 : 1;
}
