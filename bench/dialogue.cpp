// Typed questions through the whole pipeline, with the service as the real binary in a process
// of its own and stand-ins that answer at once: the game with the world add-on inside it
// (GameClient + WorldAddon) and the chat model (ChatStub), all in this process.
//
// Each question is a chat line from the player; the model first asks for one world action (a
// tool call, so a bridge request), then answers with text. So one question costs the service:
// the chat event, two world-context requests, one action request, two model calls, the history
// load and save, and the answer's tellraw.
//
//   bench-dialogue [--questions N] [--steady-from K]
//
// Reports the service's own CPU time (/proc/PID/stat, all its threads) per question between
// question K and question N, with the part the kernel spent on its behalf, its system calls per
// question over a further N - K questions (counted by the kernel through `perf stat`, which adds
// nearly nothing to the service's time; left out when perf is not installed), and its resident
// memory after K and after N questions, with the anonymous part (heap and stacks: what a leak would
// grow; the rest is library and program pages, which grow when a code path is first taken) and a
// few readings in between. Prints a summary and "RESULT <name> <value>" lines.
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "process.hpp"
#include "support/addon.hpp"
#include "support/chat_stub.hpp"
#include "support/game.hpp"
#include "util/json.hpp"

namespace {

using namespace std::chrono_literals;
using bench::Clock;
namespace t = tamiro::test;

// The model's text for question N is kAnswerText + N + …; the service tells it with its prefix.
constexpr std::string_view kAnswerText = "ответ ";
constexpr std::string_view kToldAnswer = "Тамиро: ответ ";
constexpr auto kStartTimeout = 10s;
constexpr auto kAnswerTimeout = 10s;

struct Options {
  int questions = 1000;
  int steadyFrom = 100;
};

// Counts the system calls of process `pid` (all its threads) from now until `stop`.
class SyscallCount {
 public:
  SyscallCount(pid_t pid, const std::string& out)
      : out_(out),
        child_(bench::Child::start(
            {"perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-o", out, "-p", std::to_string(pid)}, false,
            false)) {
    // perf needs a moment to attach; a count that starts late only misses the first question.
    std::this_thread::sleep_for(300ms);
  }
  // The count, or none when perf is missing or failed.
  std::optional<double> stop() {
    if (!child_) return std::nullopt;
    child_->interrupt();  // perf prints its count and ends with the signal's status
    (void)child_->wait(5s);
    std::ifstream f(out_);
    std::string line;
    while (std::getline(f, line))
      if (line.find("raw_syscalls:sys_enter") != std::string::npos && std::isdigit(static_cast<unsigned char>(line[0])))
        return std::strtod(line.c_str(), nullptr);
    return std::nullopt;
  }

 private:
  std::string out_;
  std::optional<bench::Child> child_;
};

// Counts the answers the game is told, as they arrive on the game's network thread.
class Answers {
 public:
  void seen() {
    {
      std::lock_guard lock(mu_);
      ++count_;
    }
    cv_.notify_all();
  }
  bool waitFor(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return count_ >= n; });
  }

 private:
  std::mutex mu_;  // guards count_
  std::condition_variable cv_;
  int count_ = 0;
};

std::string configText(unsigned short port, const std::string& llmURL) {
  return R"({"listen":"127.0.0.1:)" + std::to_string(port) + R"(","llm_url":)" + tamiro::json::quote(llmURL) +
         R"(,"llm_model":"bench-model","llm_key":"bench-key","mic_mode":"off","voice_enabled":false,)"
         R"("require_address":false})";
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const auto next = [&] { return i + 1 < argc ? std::stoi(argv[++i]) : 0; };
    if (a == "--questions") o.questions = next();
    else if (a == "--steady-from") o.steadyFrom = next();
    else {
      std::fprintf(stderr, "usage: %s [--questions N] [--steady-from K]\n", argv[0]);
      std::exit(2);
    }
  }
  if (o.steadyFrom < 1 || o.steadyFrom >= o.questions) {
    std::fprintf(stderr, "dialogue: need 1 <= K < N\n");
    std::exit(2);
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  bench::ScratchDir dir;
  t::ChatStub chat;
  const unsigned short port = bench::freePort();
  std::ofstream(dir.file("config.json")) << configText(port, chat.url());

  auto service = bench::Child::start({bench::ownDir() + "/tamiro-native", "-config", dir.file("config.json")});
  if (!service || !bench::waitListening(port, kStartTimeout)) {
    std::fprintf(stderr, "dialogue: the service did not start\n");
    return 1;
  }

  Answers answers;
  t::WorldAddon addon;
  t::GameClient::Options options;
  options.responder = [&answers](const t::Command& c) -> std::optional<std::string> {
    if (c.line.starts_with("tellraw @s ") && c.line.find(kToldAnswer) != std::string::npos) answers.seen();
    return std::nullopt;  // the game's usual acknowledgement
  };
  addon.attach(options);
  auto game = t::GameClient::connect(port, options);
  if (!game) {
    std::fprintf(stderr, "dialogue: %s\n", game.error().text.c_str());
    return 1;
  }
  addon.bind(**game);
  if (!(*game)->waitFor([&] { return !(*game)->tells().empty(); }, kStartTimeout)) {
    std::fprintf(stderr, "dialogue: no greeting\n");
    return 1;
  }

  const pid_t pid = service->pid();
  bench::CpuTime cpuAtSteady, cpuAtEnd;
  long rssAtSteady = 0, rssAtEnd = 0, anonAtSteady = 0, anonAtEnd = 0;
  Clock::time_point steadyStart;
  // Resident and anonymous memory at K, at every quarter of the way from K to N, and at N.
  std::vector<std::tuple<int, long, long>> readings;
  const auto checkpoint = [&](int q) {
    const int span = o.questions - o.steadyFrom;
    for (int i = 0; i <= 4; ++i)
      if (q == o.steadyFrom + span * i / 4) return true;
    return false;
  };
  const auto ask = [&](int q) {
    const std::string n = std::to_string(q);
    chat.pushTools({t::StubToolCall{"call-" + n, t::actionArguments("give", R"({"count":1,"item":"minecraft:bread"})")}});
    chat.pushText(std::string(kAnswerText) + n + ": держи хлеб.");
    (*game)->chat("Тамиро, дай мне хлеба, пожалуйста (" + n + ")");
    if (answers.waitFor(q, kAnswerTimeout)) return true;
    std::fprintf(stderr, "dialogue: question %d got no answer\n", q);
    addon.unbind();
    return false;
  };
  for (int q = 1; q <= o.questions; ++q) {
    if (!ask(q)) return 1;
    if (checkpoint(q)) {
      const auto cpu = bench::cpuTime(pid);
      const auto rss = bench::residentKiB(pid);
      const auto anon = bench::anonymousKiB(pid);
      if (!cpu || !rss || !anon) return 1;
      readings.emplace_back(q, *rss, *anon);
      if (q == o.steadyFrom) {
        cpuAtSteady = *cpu;
        rssAtSteady = *rss;
        anonAtSteady = *anon;
        steadyStart = Clock::now();
      }
      if (q == o.questions) {
        cpuAtEnd = *cpu;
        rssAtEnd = *rss;
        anonAtEnd = *anon;
      }
    }
  }
  const double wall = std::chrono::duration<double, std::micro>(Clock::now() - steadyStart).count();
  const int steady = o.questions - o.steadyFrom;

  SyscallCount counting(pid, dir.file("syscalls.csv"));
  for (int q = o.questions + 1; q <= o.questions + steady; ++q)
    if (!ask(q)) return 1;
  const std::optional<double> syscalls = counting.stop();
  addon.unbind();
  game->reset();
  service->terminate();
  service->wait(5s);

  const double cpuPerQuestion = (cpuAtEnd.total() - cpuAtSteady.total()) / steady;
  const double kernelPerQuestion = (cpuAtEnd.system - cpuAtSteady.system) / steady;
  std::printf("Questions through the pipeline: %d (steady state from question %d)\n", o.questions, o.steadyFrom);
  std::printf("service CPU per question      %10.1f us\n", cpuPerQuestion);
  std::printf("  of which in the kernel       %10.1f us\n", kernelPerQuestion);
  std::printf("wall time per question        %10.1f us\n", wall / steady);
  if (syscalls) std::printf("system calls per question     %10.1f\n", *syscalls / steady);
  else std::printf("system calls per question            n/a (perf stat did not run)\n");
  for (const auto& [q, rss, anon] : readings)
    std::printf("resident after %4d questions %10ld KiB (anonymous %ld KiB)\n", q, rss, anon);
  std::printf("RESULT dialogue_steady_from %d\nRESULT dialogue_questions %d\n", o.steadyFrom, o.questions);
  std::printf("RESULT dialogue_cpu_us_per_question %.1f\n", cpuPerQuestion);
  std::printf("RESULT dialogue_kernel_us_per_question %.1f\n", kernelPerQuestion);
  std::printf("RESULT dialogue_wall_us_per_question %.1f\n", wall / steady);
  if (syscalls) std::printf("RESULT dialogue_syscalls_per_question %.1f\n", *syscalls / steady);
  std::printf("RESULT dialogue_rss_kib_steady %ld\n", rssAtSteady);
  std::printf("RESULT dialogue_rss_kib_end %ld\n", rssAtEnd);
  std::printf("RESULT dialogue_rss_growth_kib %ld\n", rssAtEnd - rssAtSteady);
  std::printf("RESULT dialogue_anon_growth_kib %ld\n", anonAtEnd - anonAtSteady);
  return 0;
}
