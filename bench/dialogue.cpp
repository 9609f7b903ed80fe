// Typed questions through the whole pipeline, with the service as the real binary in a process
// of its own and stand-ins that answer at once: the game with the world add-on inside it
// (GameClient + WorldAddon) and the chat model (ChatStub), all in this process.
//
// Each question is a chat line from the player; the model first asks for one world action (a
// tool call, so a bridge request), then answers with text. So one question costs the service:
// the chat event, two world-context requests, one action request, two model calls, the history
// load and save, and the answer's tellraw.
//
//   bench-dialogue [--questions N] [--steady-from K] [--page off|on|open]
//
// --page: the status page off (the default), on with no page open, or on with a page open that
// receives every event (a reader of /events in this process). The RESULT names of a run with
// the page on begin "dialogue_page_on_" or "dialogue_page_open_" instead of "dialogue_".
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
  std::string page = "off";  // the status page: off, on (nobody watching), open (a page reading)
  std::string prefix() const { return page == "off" ? "dialogue" : "dialogue_page_" + page; }
};

// A page open on the status page's feed: reads every event the service sends until `stop`.
class FeedReader {
 public:
  explicit FeedReader(unsigned short port) {
    namespace asio = boost::asio;
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    asio::write(socket_, asio::buffer(request));
    thread_ = std::thread([this] {
      char buf[16384];
      boost::system::error_code ec;
      for (;;) {
        const std::size_t n = socket_.read_some(asio::buffer(buf), ec);
        if (ec) return;
        bytes_ += n;
      }
    });
  }
  // Ends the reading; the bytes the page received.
  std::size_t stop() {
    boost::system::error_code ec;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    thread_.join();
    return bytes_;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_{io_};
  std::thread thread_;
  std::size_t bytes_ = 0;  // the reader's own until it is joined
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

std::string configText(unsigned short port, const std::string& llmURL, bool statusPage) {
  return R"({"listen":"127.0.0.1:)" + std::to_string(port) + R"(","llm_url":)" + tamiro::json::quote(llmURL) +
         R"(,"llm_model":"bench-model","llm_key":"bench-key","mic_mode":"off","voice_enabled":false,)"
         R"("require_address":false,"status_page":)" + (statusPage ? "true" : "false") + "}";
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const auto next = [&] { return i + 1 < argc ? std::stoi(argv[++i]) : 0; };
    if (a == "--questions") o.questions = next();
    else if (a == "--steady-from") o.steadyFrom = next();
    else if (a == "--page" && i + 1 < argc) o.page = argv[++i];
    else {
      std::fprintf(stderr, "usage: %s [--questions N] [--steady-from K] [--page off|on|open]\n", argv[0]);
      std::exit(2);
    }
  }
  if (o.page != "off" && o.page != "on" && o.page != "open") {
    std::fprintf(stderr, "dialogue: --page is off, on or open\n");
    std::exit(2);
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
  std::ofstream(dir.file("config.json")) << configText(port, chat.url(), o.page != "off");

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

  std::optional<FeedReader> page;
  if (o.page == "open") page.emplace(port);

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
  const std::size_t pageBytes = page ? page->stop() : 0;
  addon.unbind();
  game->reset();
  service->terminate();
  service->wait(5s);

  const double cpuPerQuestion = (cpuAtEnd.total() - cpuAtSteady.total()) / steady;
  const double kernelPerQuestion = (cpuAtEnd.system - cpuAtSteady.system) / steady;
  std::printf("Questions through the pipeline: %d (steady state from question %d), status page %s\n", o.questions,
              o.steadyFrom, o.page.c_str());
  if (page) std::printf("the open page received        %10.1f bytes per question\n", double(pageBytes) / (o.questions + steady));
  std::printf("service CPU per question      %10.1f us\n", cpuPerQuestion);
  std::printf("  of which in the kernel       %10.1f us\n", kernelPerQuestion);
  std::printf("wall time per question        %10.1f us\n", wall / steady);
  if (syscalls) std::printf("system calls per question     %10.1f\n", *syscalls / steady);
  else std::printf("system calls per question            n/a (perf stat did not run)\n");
  for (const auto& [q, rss, anon] : readings)
    std::printf("resident after %4d questions %10ld KiB (anonymous %ld KiB)\n", q, rss, anon);
  const std::string name = o.prefix();
  const auto result = [&name](const char* what, double value) {
    std::printf("RESULT %s_%s %.1f\n", name.c_str(), what, value);
  };
  result("steady_from", o.steadyFrom);
  result("questions", o.questions);
  result("cpu_us_per_question", cpuPerQuestion);
  result("kernel_us_per_question", kernelPerQuestion);
  result("wall_us_per_question", wall / steady);
  if (syscalls) result("syscalls_per_question", *syscalls / steady);
  result("rss_kib_steady", double(rssAtSteady));
  result("rss_kib_end", double(rssAtEnd));
  result("rss_growth_kib", double(rssAtEnd - rssAtSteady));
  result("anon_growth_kib", double(anonAtEnd - anonAtSteady));
  return 0;
}
