// Sequential command round trips over loopback, one at a time, against the same stand-in game
// (bench-game_peer, a process of its own) for three servers:
//   tamiro  the program's own endpoint and session, in this process: `Session::command` in a
//           loop, plain and on the encrypted link;
//   mcpews  the Node library's WSServer (mcpews_link.mjs) sending the same command line the
//           same way, plain and encrypted;
//   bare    a minimal blocking Boost.Beast server that writes one ready-made command frame and
//           reads the answer, with nothing else: the most a server on this stack can do.
// For the two servers in this process it also reports their CPU time and context switches per
// trip (getrusage), which show where the time of a trip goes when it is not spent computing.
// Each round runs all five in turn; the figures are medians over the rounds.
//
//   bench-link_roundtrip [--rounds R] [--count N] [--warmup W] [--node-dir DIR] [--no-node]
//                        [--only NAME]   (one server alone, e.g. under a profiler)
//
// Prints a table and, for scripts, one "RESULT <name> <value>" line per figure.
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>

#include "app/app.hpp"
#include "app/endpoint.hpp"
#include "command_answer.hpp"
#include "link/envelope.hpp"
#include "link/session.hpp"
#include "process.hpp"
#include "samples.hpp"
#include "support/loop.hpp"
#include "util/log.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using bench::Clock;
using bench::RoundTrips;
using namespace std::chrono_literals;

// A bridge request for the world context: the command the companion sends most.
constexpr std::string_view kCommandLine =
    R"(scriptevent tamiro:bridge {"args":{},"id":"5f0c2a8e-41d7-9b3e-a6c4-7d2e9f1b8a30","op":"context","player":"Steve","world_id":""})";
// A request id as the session makes them: every command and response carries one.
constexpr std::string_view kRequestId = "5f0c2a8e-41d7-9b3e-a6c4-7d2e9f1b8a30";
constexpr std::string_view kConnectedLine = "Minecraft connected; chat subscribed";
constexpr auto kJoinTimeout = 10s;
constexpr auto kRunTimeout = 180s;

struct Options {
  int rounds = 5;
  int count = 20000;
  int warmup = 2000;
  std::string nodeDir = bench::ownDir() + "/node";
  bool node = true;
  std::string only;
};

std::string commandFrame() {
  return tamiro::encodeEnvelope(tamiro::kPurposeCommandRequest, kRequestId, tamiro::commandBody(kCommandLine));
}

std::string peerPath() { return bench::ownDir() + "/bench-game_peer"; }

// CPU time and context switches of this whole process so far (every thread, ended ones too).
struct Usage {
  double cpuMicros = 0;
  double switches = 0;
};
Usage usageNow() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto micros = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return Usage{micros(u.ru_utime) + micros(u.ru_stime), static_cast<double>(u.ru_nvcsw + u.ru_nivcsw)};
}

// The summary of a timed loop in this process, with its cost per trip since `before`.
RoundTrips summarizeHere(const std::vector<double>& trips, double seconds, const Usage& before) {
  RoundTrips r = bench::summarize(trips, seconds);
  const Usage after = usageNow();
  const auto n = static_cast<double>(trips.size());
  r.cpuMicrosPerTrip = (after.cpuMicros - before.cpuMicros) / n;
  r.switchesPerTrip = (after.switches - before.switches) / n;
  return r;
}

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
double microsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

// ---- The program's own link

std::optional<RoundTrips> runTamiro(const Options& o, bool encrypted) {
  bench::ScratchDir dir;
  tamiro::App app;
  app.cfg.listen = *tamiro::parseListen("127.0.0.1:0");
  app.cfg.micMode = tamiro::MicMode::off;
  app.dir = dir.path();
  // The service logs every command to its file; so does this run.
  if (!tamiro::log::openFile(dir.file("tamiro.log")).ok()) return std::nullopt;

  std::mutex mu;
  std::condition_variable cv;
  bool connected = false;
  tamiro::log::setCapture([&](std::string_view line) {
    if (line != kConnectedLine) return;
    std::lock_guard lock(mu);
    connected = true;
    cv.notify_all();
  });

  auto endpoint = tamiro::Endpoint::listen(app);
  if (!endpoint) return std::nullopt;
  (*endpoint)->start();
  std::vector<std::string> args{peerPath(), std::to_string((*endpoint)->port())};
  if (encrypted) args.push_back("--encrypted");
  auto peer = bench::Child::start(args);

  bool joined;
  {
    std::unique_lock lock(mu);
    joined = cv.wait_for(lock, kJoinTimeout, [&] { return connected; });
  }
  tamiro::log::setCapture({});  // the capture would cost every timed command a call
  std::shared_ptr<tamiro::Session> session;
  if (const auto companion = tamiro::test::onLoop(app.loop.get_executor(), [&app] { return app.active; }))
    session = companion->session().shared_from_this();
  if (!peer || !joined || !session) {
    std::fprintf(stderr, "tamiro: the stand-in game did not join\n");
    (*endpoint)->stop();
    tamiro::log::closeFile();
    return std::nullopt;
  }

  // The commands run where the companion runs them: one after another in a coroutine on the
  // service's loop; this thread only waits for the whole run.
  std::vector<double> trips;
  trips.reserve(static_cast<std::size_t>(o.count));
  Usage before;
  std::chrono::steady_clock::time_point start;
  const std::string line(kCommandLine);
  auto run = [&]() -> tamiro::Task<bool> {
    for (int i = 0; i < o.warmup; ++i)
      if (!co_await session->command(line)) co_return false;
    before = usageNow();
    start = Clock::now();
    for (int i = 0; i < o.count; ++i) {
      const auto t0 = Clock::now();
      if (!co_await session->command(line)) co_return false;
      trips.push_back(microsBetween(t0, Clock::now()));
    }
    co_return true;
  };
  const bool ran = asio::co_spawn((*endpoint)->executor(), run(), asio::use_future).get();
  if (!ran) return std::nullopt;
  const double seconds = secondsSince(start);
  const RoundTrips result = summarizeHere(trips, seconds, before);

  session.reset();
  (*endpoint)->stop();
  peer->wait(5s);
  tamiro::log::closeFile();
  return result;
}

// ---- The bare Beast server

std::optional<RoundTrips> runBare(const Options& o) {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto peer = bench::Child::start({peerPath(), std::to_string(acceptor.local_endpoint().port())});
  if (!peer) return std::nullopt;
  websocket::stream<beast::tcp_stream> ws(acceptor.accept());
  beast::error_code ec;
  ws.accept(ec);
  if (ec) return std::nullopt;
  ws.text(true);

  const std::string frame = commandFrame();
  beast::flat_buffer buffer;
  const auto trip = [&] {
    ws.write(asio::buffer(frame), ec);
    if (!ec) ws.read(buffer, ec);
    buffer.consume(buffer.size());
    return !ec;
  };
  for (int i = 0; i < o.warmup; ++i)
    if (!trip()) return std::nullopt;
  std::vector<double> trips;
  trips.reserve(static_cast<std::size_t>(o.count));
  const Usage before = usageNow();
  const auto start = Clock::now();
  for (int i = 0; i < o.count; ++i) {
    const auto t0 = Clock::now();
    if (!trip()) return std::nullopt;
    trips.push_back(microsBetween(t0, Clock::now()));
  }
  const double seconds = secondsSince(start);
  const RoundTrips result = summarizeHere(trips, seconds, before);
  beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(ws).close();
  peer->wait(5s);
  return result;
}

// ---- mcpews

// mcpews_link.mjs prints "listening PORT" and, when done, "result COUNT SECONDS P50 P99".
std::optional<RoundTrips> runMcpews(const Options& o, bool encrypted) {
  std::vector<std::string> args{"node", o.nodeDir + "/mcpews_link.mjs", std::to_string(o.count),
                                std::to_string(o.warmup), std::string(kCommandLine)};
  if (encrypted) args.push_back("--encrypted");
  auto server = bench::Child::start(args, true);
  if (!server) return std::nullopt;
  const auto listening = server->readLine(kJoinTimeout);
  unsigned short port = 0;
  if (listening && listening->starts_with("listening "))
    port = static_cast<unsigned short>(std::stoi(listening->substr(10)));
  if (port == 0) {
    std::fprintf(stderr, "mcpews: the server did not start\n");
    return std::nullopt;
  }
  std::vector<std::string> peerArgs{peerPath(), std::to_string(port)};
  // The ws package refuses text frames that are not UTF-8; the encrypted stream is not.
  if (encrypted) peerArgs.insert(peerArgs.end(), {"--encrypted", "--binary"});
  auto peer = bench::Child::start(peerArgs);
  const auto result = server->readLine(kRunTimeout);
  server->wait(5s);
  if (peer) peer->wait(5s);
  if (!result || !result->starts_with("result ")) {
    std::fprintf(stderr, "mcpews: no result\n");
    return std::nullopt;
  }
  std::istringstream in(result->substr(7));
  double n = 0, seconds = 0, p50 = 0, p99 = 0;
  if (!(in >> n >> seconds >> p50 >> p99) || seconds <= 0) return std::nullopt;
  return RoundTrips{n / seconds, p50, p99};
}

// ---- The table

struct Run {
  std::string name;
  std::function<std::optional<RoundTrips>()> once;
  std::vector<RoundTrips> results;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--rounds") o.rounds = std::stoi(next());
    else if (a == "--count") o.count = std::stoi(next());
    else if (a == "--warmup") o.warmup = std::stoi(next());
    else if (a == "--node-dir") o.nodeDir = next();
    else if (a == "--no-node") o.node = false;
    else if (a == "--only") o.only = next();
    else {
      std::fprintf(stderr,
                   "usage: %s [--rounds R] [--count N] [--warmup W] [--node-dir DIR] [--no-node] [--only NAME]\n",
                   argv[0]);
      std::exit(2);
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::vector<Run> runs;
  runs.push_back({"tamiro_plain", [&] { return runTamiro(o, false); }, {}});
  runs.push_back({"tamiro_encrypted", [&] { return runTamiro(o, true); }, {}});
  runs.push_back({"bare_beast", [&] { return runBare(o); }, {}});
  if (o.node) {
    runs.push_back({"mcpews_plain", [&] { return runMcpews(o, false); }, {}});
    runs.push_back({"mcpews_encrypted", [&] { return runMcpews(o, true); }, {}});
  }
  if (!o.only.empty()) std::erase_if(runs, [&](const Run& r) { return r.name != o.only; });

  int failures = 0;
  for (int round = 0; round < o.rounds; ++round) {
    for (auto& run : runs) {
      auto r = run.once();
      if (!r) r = run.once();  // one more try: a shared machine has its moments
      if (!r) {
        std::fprintf(stderr, "%s: failed in round %d\n", run.name.c_str(), round + 1);
        ++failures;
        continue;
      }
      run.results.push_back(*r);
      std::fprintf(stderr, "round %d %-17s %9.0f trips/s  p50 %6.1f us  p99 %7.1f us  cpu %5.1f us  switches %4.1f\n",
                   round + 1, run.name.c_str(), r->perSecond, r->p50Micros, r->p99Micros, r->cpuMicrosPerTrip,
                   r->switchesPerTrip);
    }
  }

  std::map<std::string, RoundTrips> med;
  std::printf("\nSequential command round trips, %d x %d after %d warm-up, median of %d rounds\n", o.rounds,
              o.count, o.warmup, o.rounds);
  // CPU and switches are the serving process's per trip, for the servers that run in this one.
  std::printf("%-18s %12s %10s %10s %12s %10s\n", "server", "trips/s", "p50 us", "p99 us", "cpu us/trip",
              "switches");
  for (const auto& run : runs) {
    if (run.results.empty()) continue;
    const RoundTrips m = bench::medianOf(run.results);
    med[run.name] = m;
    const char* n = run.name.c_str();
    std::printf("%-18s %12.0f %10.1f %10.1f %12.1f %10.1f\n", n, m.perSecond, m.p50Micros, m.p99Micros,
                m.cpuMicrosPerTrip, m.switchesPerTrip);
    std::printf("RESULT link_%s_rps %.0f\nRESULT link_%s_p50_us %.1f\nRESULT link_%s_p99_us %.1f\n", n,
                m.perSecond, n, m.p50Micros, n, m.p99Micros);
    if (m.switchesPerTrip > 0)
      std::printf("RESULT link_%s_cpu_us_per_trip %.1f\nRESULT link_%s_switches_per_trip %.2f\n", n,
                  m.cpuMicrosPerTrip, n, m.switchesPerTrip);
  }
  const auto ratio = [&](const char* a, const char* b, const char* label) {
    if (!med.contains(a) || !med.contains(b) || med[b].perSecond <= 0) return;
    const double r = med[a].perSecond / med[b].perSecond;
    std::printf("%-40s %6.2f\n", label, r);
    std::printf("RESULT ratio_%s_over_%s %.3f\n", a, b, r);
  };
  std::printf("\n");
  ratio("tamiro_plain", "mcpews_plain", "tamiro / mcpews, plain");
  ratio("tamiro_encrypted", "mcpews_encrypted", "tamiro / mcpews, encrypted");
  ratio("tamiro_plain", "bare_beast", "tamiro plain / bare Beast");
  ratio("tamiro_encrypted", "bare_beast", "tamiro encrypted / bare Beast");
  // On the encrypted link each byte of a trip costs one AES block after the one before it (CFB-8
  // cannot be batched when encrypting): the command on the server's side, the answer on the game's.
  const std::size_t encrypted = commandFrame().size() + bench::commandResponse(kRequestId, bench::kOkBody).size();
  std::printf("%-40s %6zu\nRESULT link_encrypted_bytes_per_trip %zu\n", "bytes encrypted per trip", encrypted, encrypted);
  return failures == 0 ? 0 : 1;
}
