// tamiro-soak: a long run of the real tamiro-native binary against the stand-in game, world
// add-on and chat model, with faults thrown in at random (model errors, slow and broken model
// replies, add-on errors, slow add-on replies, the game leaving in the middle of a question and
// coming back). It watches the service process from outside: resident memory, open
// descriptors and threads, and fails when memory grows between the early and the late part of
// the run or when descriptors or threads are left behind.
//
//   tamiro-soak [--questions N] [--seed S]
//
// Exit status 0 when the run held, 1 when it did not (the service's directory is then kept and
// named), 2 for a bad command line.
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/addon.hpp"
#include "support/chat_stub.hpp"
#include "support/game.hpp"
#include "support/program.hpp"

namespace tamiro::test {
namespace {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDefaultQuestions = 1000;
constexpr std::size_t kEarlyPoint = 100;  // memory is compared between here and the end
constexpr double kMaxRssGrowth = 0.10;
constexpr auto kQuestionWait = 20s;  // more than the add-on's 15 seconds
constexpr auto kStartWait = 10s;
constexpr auto kSettle = 200ms;  // after a question's line, for its worker to finish the answer
constexpr const char* kGreeting = "Тамиро: я здесь. Можно просто писать в чат.";
constexpr const char* kPrefix = "Тамиро: ";
constexpr const char* kAnswerMark = "ответ: ";

// How often each fault is thrown in, per chance the stand-ins get.
struct Odds {
  double modelError = 0.04;     // status 500
  double modelSlow = 0.03;      // 300 ms before the reply
  double modelReset = 0.01;     // connection reset, no reply
  double toolCall = 0.25;       // the model asks for an action first
  double chunkedTool = 0.3;     // of those, one long enough to go in chunks
  double addonError = 0.03;     // the add-on answers a request with an error
  double addonSlow = 0.02;      // 200 ms before the add-on's reply
  double dropMidQuestion = 0.01;
  double reconnect = 0.01;      // between questions
};
constexpr auto kModelDelay = 300ms;
constexpr auto kAddonDelay = 200ms;
constexpr auto kDropAfterMax = 50;  // milliseconds after the question, at most

struct Counts {
  std::atomic<std::size_t> modelErrors{0}, modelSlow{0}, modelResets{0}, toolCalls{0}, addonErrors{0},
      addonSlow{0}, drops{0}, reconnects{0}, answered{0}, errorLines{0};
};

// Random choices shared by the stand-ins' threads and the driver.
class Dice {
 public:
  explicit Dice(std::uint64_t seed) : rng_(seed) {}
  bool roll(double p) {
    std::lock_guard lock(mu_);
    return std::uniform_real_distribution<double>(0, 1)(rng_) < p;
  }
  int upTo(int n) {
    std::lock_guard lock(mu_);
    return std::uniform_int_distribution<int>(0, n)(rng_);
  }

 private:
  std::mutex mu_;  // guards rng_
  std::mt19937_64 rng_;
};

// What /proc says about the service.
struct Sample {
  long rssKb = -1;
  std::size_t fds = 0, threads = 0;
  std::multiset<std::string> descriptors;  // what each one is, without inode numbers
};

// The service's ports: its own listener, and the model's stand-in that it calls.
struct Ports {
  unsigned service = 0, model = 0;
};

// The process's sockets by inode, named by whom they reach: the listener, a game's link, a
// connection to the model, another TCP peer, or a unix socket.
std::map<std::string, std::string> socketsOf(const std::string& proc, Ports ports) {
  std::map<std::string, std::string> kinds;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in(proc + "/net/" + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto port = [](const std::string& address) {
        const auto colon = address.rfind(':');
        return colon == std::string::npos ? 0ul : std::stoul(address.substr(colon + 1), nullptr, 16);
      };
      const unsigned long mine = port(local), theirs = port(remote);
      kinds[inode] = mine == ports.service && theirs == 0 ? "listener"
                     : mine == ports.service             ? "a game's link"
                     : theirs == ports.model             ? "HTTP to the model"
                                                         : "tcp to port " + std::to_string(theirs);
    }
  }
  std::ifstream unix(proc + "/net/unix");
  std::string line;
  std::getline(unix, line);
  while (std::getline(unix, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode;
    fields >> num >> refs >> protocol >> flags >> type >> state >> inode;
    kinds[inode] = "unix";
  }
  return kinds;
}

// What a descriptor is, without what changes from run to run: "socket:[4711]" is named by the
// socket table, "anon_inode:[eventfd]" stays.
std::string descriptorKind(const std::filesystem::path& link, const std::map<std::string, std::string>& sockets) {
  std::error_code ec;
  std::string target = std::filesystem::read_symlink(link, ec).string();
  if (ec) return "?";
  if (target.starts_with("socket:[")) {
    const auto it = sockets.find(target.substr(8, target.size() - 9));
    return "socket (" + (it == sockets.end() ? std::string("?") : it->second) + ")";
  }
  return target;
}

std::size_t entries(const std::string& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

Sample sample(int pid, Ports ports) {
  Sample s;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) s.rssKb = std::stol(line.substr(6));
  s.fds = entries(proc + "/fd");
  std::error_code ec;
  const auto sockets = socketsOf(proc, ports);
  for (std::filesystem::directory_iterator it(proc + "/fd", ec), end; !ec && it != end; it.increment(ec))
    s.descriptors.insert(descriptorKind(it->path(), sockets));
  s.threads = entries(proc + "/task");
  return s;
}

unsigned short freePort() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// The model: answers the question back, asks for an action now and then, and fails now and then.
StubResponse modelReply(const StubRequest& request, Dice& dice, const Odds& odds, Counts& counts) {
  if (dice.roll(odds.modelError)) {
    ++counts.modelErrors;
    return StubResponse::text(500, R"({"error":"overloaded"})", "application/json");
  }
  if (dice.roll(odds.modelReset)) {
    ++counts.modelResets;
    StubResponse r;
    r.action = StubResponse::Action::kReset;
    return r;
  }
  boost::system::error_code ec;
  const bj::value body = bj::parse(request.body, ec);
  const bj::array* messages = nullptr;
  if (!ec && body.is_object())
    if (const auto* m = body.as_object().if_contains("messages"); m != nullptr && m->is_array()) messages = &m->as_array();
  std::string question, lastRole;
  if (messages != nullptr) {
    for (const auto& m : *messages) {
      if (!m.is_object()) continue;
      const auto* role = m.as_object().if_contains("role");
      const auto* content = m.as_object().if_contains("content");
      lastRole = role != nullptr && role->is_string() ? std::string(role->as_string()) : "";
      if (lastRole == "user" && content != nullptr && content->is_string()) question = content->as_string();
    }
  }
  StubResponse r;
  if (lastRole != "tool" && dice.roll(odds.toolCall)) {
    ++counts.toolCalls;
    const std::string args = dice.roll(odds.chunkedTool)
                                 ? actionArguments("say", R"({"text":")" + std::string(600, 'a') + R"("})")
                                 : actionArguments("jump");
    r = StubResponse::text(200, toolReply({{"call_" + std::to_string(dice.upTo(1'000'000)), args}}),
                           "application/json");
  } else {
    r = StubResponse::text(200, textReply(std::string(kAnswerMark) + question), "application/json");
  }
  if (dice.roll(odds.modelSlow)) {
    ++counts.modelSlow;
    r.delay = kModelDelay;
  }
  return r;
}

// One connection of the game, with the add-on inside it.
struct Link {
  std::unique_ptr<WorldAddon> addon;
  std::unique_ptr<GameClient> game;
  Link() = default;
  Link(Link&&) = default;
  Link& operator=(Link&& other) {
    drop();
    addon = std::move(other.addon);
    game = std::move(other.game);
    return *this;
  }
  ~Link() { drop(); }
  void drop() {
    if (addon) addon->unbind();  // before the game it sends through goes
    game.reset();
    addon.reset();
  }
  std::size_t lines() { return game->tells().size(); }
};

std::optional<Link> connectGame(unsigned short port, Dice& dice, const Odds& odds, Counts& counts) {
  Link link;
  link.addon = std::make_unique<WorldAddon>();
  link.addon->onRequest([&dice, &odds, &counts](const BridgeRequest& r, Reply& reply) {
    if (dice.roll(odds.addonError)) {
      ++counts.addonErrors;
      reply.body = WorldAddon::errorReply(r.id, r.op == "context" ? "мир выгружен" : "не получилось");
    }
    if (dice.roll(odds.addonSlow)) {
      ++counts.addonSlow;
      reply.delay = kAddonDelay;
    }
  });
  GameClient::Options options;
  link.addon->attach(options);
  // The old session may take a moment to end; until then the service answers 409.
  const auto deadline = Clock::now() + kStartWait;
  for (;;) {
    auto game = GameClient::connect(port, options);
    if (game.ok()) {
      link.game = std::move(*game);
      break;
    }
    if (Clock::now() > deadline) {
      std::cerr << "soak: cannot connect the game: " << game.error().text << "\n";
      return std::nullopt;
    }
    std::this_thread::sleep_for(20ms);
  }
  link.addon->bind(*link.game);
  if (!link.game->waitForTell(kGreeting, kStartWait)) {
    std::cerr << "soak: no greeting\n";
    return std::nullopt;
  }
  return link;
}

bool waitHealthy(unsigned short port) {
  const auto deadline = Clock::now() + kStartWait;
  while (Clock::now() < deadline) {
    if (httpGet(port, "/health").status == 200) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

struct Args {
  std::size_t questions = kDefaultQuestions;
  std::uint64_t seed = std::random_device{}();
};

std::optional<Args> parseArgs(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    try {
      if (flag == "--questions") a.questions = std::stoul(value);
      else if (flag == "--seed") a.seed = std::stoull(value);
      else return std::nullopt;
    } catch (...) {
      return std::nullopt;
    }
  }
  if (a.questions < kEarlyPoint) return std::nullopt;
  return a;
}

void printRow(const char* point, std::size_t questions, const Sample& s) {
  std::printf("%-10s %9zu %10ld %5zu %8zu\n", point, questions, s.rssKb, s.fds, s.threads);
}

int run(const Args& args) {
  const Odds odds;
  Counts counts;
  Dice dice(args.seed);
  std::printf("soak: %zu questions, seed %llu\n", args.questions, static_cast<unsigned long long>(args.seed));

  std::string dir = (std::filesystem::temp_directory_path() / "tamiro-soak-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror("soak: mkdtemp");
    return 1;
  }
  bool keepDir = false;
  struct Cleanup {
    const std::string& dir;
    bool& keep;
    ~Cleanup() {
      if (keep) return;
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{dir, keepDir};

  ChatStub chat;
  chat.fallback([&](const StubRequest& r) { return modelReply(r, dice, odds, counts); });
  const unsigned short port = freePort();
  const std::string config = dir + "/config.json";
  std::ofstream(config) << R"({"listen":"127.0.0.1:)" << port << R"(","mic_mode":"off","llm_url":")" << chat.url()
                        << R"(","llm_model":"soak","voice_enabled":false})";

  RunningProgram service({{"-config", config}});
  auto fail = [&](const std::string& why) {
    keepDir = true;
    std::cerr << "soak: " << why << "\nsoak: the service's directory is kept: " << dir << "\n";
    return 1;
  };
  if (!waitHealthy(port)) return fail("the service did not start");
  const int pid = service.pid();
  const Ports ports{port, chat.port()};

  auto link = connectGame(port, dice, odds, counts);
  if (!link) return fail("the game could not join");
  std::this_thread::sleep_for(kSettle);
  const Sample atStart = sample(pid, ports);
  Sample atEarly, atEnd;
  const auto started = Clock::now();

  auto reconnect = [&]() -> bool {
    link->drop();
    auto next = connectGame(port, dice, odds, counts);
    if (!next) return false;
    link = std::move(next);
    return true;
  };

  for (std::size_t q = 1; q <= args.questions; ++q) {
    if (!service.running()) return fail("the service died at question " + std::to_string(q));
    const std::string question = "вопрос " + std::to_string(q);
    const std::size_t before = link->lines();
    link->game->chat(question);

    if (dice.roll(odds.dropMidQuestion)) {
      ++counts.drops;
      std::this_thread::sleep_for(std::chrono::milliseconds(dice.upTo(kDropAfterMax)));
      if (!reconnect()) return fail("no reconnection after question " + std::to_string(q));
    } else {
      if (!link->game->waitFor([&] { return link->lines() > before; }, kQuestionWait))
        return fail("no line for question " + std::to_string(q) + " within " +
                    std::to_string(kQuestionWait.count()) + " s");
      const std::string line = link->game->tells()[before];
      if (line == std::string(kPrefix) + kAnswerMark + question) ++counts.answered;
      else if (line.starts_with(kPrefix)) ++counts.errorLines;
      else return fail("question " + std::to_string(q) + " got " + line);
      if (dice.roll(odds.reconnect)) {
        ++counts.reconnects;
        if (!reconnect()) return fail("no reconnection after question " + std::to_string(q));
      }
    }
    if (q == kEarlyPoint || q == args.questions) {
      std::this_thread::sleep_for(kSettle);
      (q == kEarlyPoint ? atEarly : atEnd) = sample(pid, ports);
    }
  }
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started);

  std::printf("%-10s %9s %10s %5s %8s\n", "point", "questions", "VmRSS kB", "fds", "threads");
  printRow("start", 0, atStart);
  printRow("early", kEarlyPoint, atEarly);
  printRow("end", args.questions, atEnd);
  const double growth = static_cast<double>(atEnd.rssKb - atEarly.rssKb) / static_cast<double>(atEarly.rssKb);
  std::printf("RSS growth %zu -> %zu: %+.1f%% (limit %+.0f%%)\n", kEarlyPoint, args.questions, growth * 100,
              kMaxRssGrowth * 100);
  std::printf("answered %zu, error lines %zu, dropped mid-question %zu, reconnects %zu, in %lld s\n",
              counts.answered.load(), counts.errorLines.load(), counts.drops.load(), counts.reconnects.load(),
              static_cast<long long>(took.count()));
  std::printf("faults: model 500 %zu, model slow %zu, model reset %zu, add-on error %zu, add-on slow %zu; "
              "tool calls %zu\n",
              counts.modelErrors.load(), counts.modelSlow.load(), counts.modelResets.load(),
              counts.addonErrors.load(), counts.addonSlow.load(), counts.toolCalls.load());

  // The first model call opens what HTTP keeps for the service's life (libcurl's kept
  // connection and its wakeup pipe, among others), so descriptors are compared from the early
  // point on; what the start lacks is named.
  std::string kept;
  std::multiset<std::string> since = atEnd.descriptors;
  for (const auto& d : atStart.descriptors)
    if (const auto at = since.find(d); at != since.end()) since.erase(at);
  for (const auto& d : since) kept += (kept.empty() ? "" : ", ") + d;
  std::printf("descriptors kept since the start: %s\n", kept.empty() ? "none" : kept.c_str());

  std::vector<std::string> faults;
  if (growth > kMaxRssGrowth) faults.push_back("resident memory grew by more than 10%");
  if (atEnd.fds > atEarly.fds) faults.push_back("descriptors were left behind");
  if (atEnd.threads > atStart.threads) faults.push_back("threads were left behind");
  if (faults.empty()) {
    std::printf("soak: held\n");
    return 0;
  }
  std::string why;
  for (const auto& f : faults) why += (why.empty() ? "" : "; ") + f;
  return fail(why);
}

}  // namespace
}  // namespace tamiro::test

int main(int argc, char** argv) {
  auto args = tamiro::test::parseArgs(argc, argv);
  if (!args) {
    std::cerr << "usage: tamiro-soak [--questions N (at least 100)] [--seed S]\n";
    return 2;
  }
  return tamiro::test::run(*args);
}
