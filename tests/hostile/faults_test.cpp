// Faults of the outside world while a question is answered, over real sockets: a chat model
// that hangs, drops the connection, talks nonsense or floods; a history directory that cannot
// be written; and the game vanishing at every step of an answer. After each the player has
// heard what there was to hear and the service has survived whole (aftermath.hpp).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dialogue/history.hpp"
#include "hostile/aftermath.hpp"
#include "services/model_client.hpp"
#include "support/addon.hpp"
#include "support/chat_stub.hpp"
#include "support/connected.hpp"

namespace tamiro::test {
namespace {

constexpr const char* kWorld = "world-1";
constexpr const char* kPlayer = "Steve";
constexpr const char* kQuestion = "что вокруг?";
constexpr const char* kReply = "готово";
constexpr const char* kToldReply = "Тамиро: готово";
// The HTTP client's overall limit in these tests, instead of 90 seconds; the hang case waits
// it out.
constexpr auto kModelTimeout = 5s;
// The limit while the model floods: reading 32 MiB may take longer than kModelTimeout under
// ThreadSanitizer on a loaded machine, and the case must end at the size cap, never at the
// clock. Only a failing test waits it out.
constexpr auto kFloodTimeout = 60s;
// Long enough for everything but a model call that hangs to its limit.
constexpr auto kAnswerWait = 30s;

// A connected game with the add-on inside it, the chat model, and a history for the world and
// player being answered, planted before the question.
struct Rig {
  ChatStub chat;
  WorldAddon addon{kWorld};
  Connected c;
  PlantedHistory history;

  explicit Rig(GameClient::Options options = {}, std::chrono::milliseconds modelTimeout = kModelTimeout)
      : c(addon, std::move(options), [&](Config& cfg) { cfg.llmURL = chat.url(); }, modelTimeout),
        history(historyPath(c.service.dir(), kWorld, kPlayer)) {}

  // The lines told after the greeting.
  std::vector<std::string> told() {
    auto all = c.game->tells();
    if (!all.empty()) all.erase(all.begin());
    return all;
  }
  // Asks in chat and waits for the one line the answer ends with.
  std::optional<std::string> ask(const std::string& question, std::chrono::milliseconds wait = kAnswerWait) {
    const std::size_t before = told().size();
    c.game->chat(question);
    if (!c.game->waitFor([&] { return told().size() > before; }, wait)) return std::nullopt;
    return told()[before];
  }
  std::string historyDir() { return (std::filesystem::path(c.service.dir()) / "history").string(); }
  std::size_t contextRequests() {
    std::size_t n = 0;
    for (const auto& r : addon.requests()) n += r.op == "context";
    return n;
  }
};

// The history file once the question and kReply were saved after the planted exchange.
std::string savedHistory() {
  std::string planted = PlantedHistory::kText;
  planted.pop_back();
  return planted + R"(,{"role":"user","content":")" + kQuestion + R"("},{"role":"assistant","content":")" + kReply +
         R"("}])";
}

std::optional<std::string> logLineStartingWith(LogCapture& log, std::string_view prefix) {
  for (const auto& l : log.lines())
    if (l.starts_with(prefix)) return l;
  return std::nullopt;
}

// Root ignores permission bits, so a directory or file is made unwritable the way root
// respects: the file system's immutable attribute. Cleared again on every way out.
class Immutable {
 public:
  explicit Immutable(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    int flags = 0;
    ok_ = fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0;
    flags |= FS_IMMUTABLE_FL;
    ok_ = ok_ && ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ~Immutable() {
    if (fd_ < 0) return;
    int flags = 0;
    if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      (void)::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    ::close(fd_);
  }
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

// The session's end: everything of it must go, and a new game must be welcome.
void expectSessionGone(Rig& rig) {
  std::weak_ptr<Session> weak = rig.c.session;
  rig.c.session.reset();
  rig.c.companion.reset();
  EXPECT_TRUE(rig.c.log.waitFor("Minecraft disconnected"));
  EXPECT_TRUE(released(weak)) << "a task still holds the session";
  expectAdmitsNewGame(rig.c.service);
}

// ---- 7. The chat model misbehaves

TEST(ModelFaults, EachFailureReachesThePlayerAndTheNextQuestionIsAnswered) {
  constexpr std::uint64_t kFlood = 100'000'000;
  auto answer = [](StubResponse::Action action) {
    StubResponse r;
    r.action = action;
    return r;
  };
  StubResponse flood = StubResponse::text(200, " ", "application/json");  // nothing but white space
  flood.repeatTo = kFlood;
  struct Case {
    const char* name;
    StubResponse response;
    std::function<bool(const std::string&)> expected;  // the error's kind
  };
  const Case cases[] = {
      {"hangs until the client's time limit", answer(StubResponse::Action::kHang),
       [](const std::string& e) { return e.starts_with("Operation timed out after"); }},
      {"resets the connection", answer(StubResponse::Action::kReset),
       [](const std::string& e) { return e.find("Connection reset by peer") != std::string::npos; }},
      {"closes the connection without an answer", answer(StubResponse::Action::kClose),
       [](const std::string& e) { return e == "Empty reply from server"; }},
      {"answers with invalid JSON", StubResponse::text(200, R"({"choices":nope})", "application/json"),
       [](const std::string& e) { return e.starts_with("invalid JSON at offset "); }},
      // Read up to the cap without error; what was read is no JSON document.
      {"answers with 100 MB", flood, [](const std::string& e) { return e == "unexpected end of JSON input"; }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const bool floods = k.response.repeatTo > 0;
    Rig rig({}, floods ? kFloodTimeout : kModelTimeout);
    rig.chat.push(k.response);
    const auto line = rig.ask(kQuestion, floods ? kFloodTimeout + kAnswerWait : kAnswerWait);
    ASSERT_TRUE(line) << "the player heard nothing";
    ASSERT_TRUE(line->starts_with("Тамиро: ")) << *line;
    const std::string error = line->substr(std::string("Тамиро: ").size());
    EXPECT_TRUE(k.expected(error)) << error;
    EXPECT_TRUE(rig.c.log.contains("dialogue: " + error));
    EXPECT_EQ(rig.contextRequests(), 1u);  // it ended at the model call
    EXPECT_TRUE(rig.history.intact());
    if (floods) {
      // The client stopped reading at its cap: the rest was never sent, give or take what
      // the socket buffers took.
      EXPECT_GE(rig.chat.streamedBytes(), kMaxModelReply);
      EXPECT_LT(rig.chat.streamedBytes(), kFlood);
    }

    rig.chat.pushText(kReply);
    EXPECT_EQ(rig.ask(kQuestion), kToldReply);
    EXPECT_EQ(readWhole(rig.history.path()), savedHistory());
    rig.c.game->disconnect();
    expectSessionGone(rig);
  }
}

// ---- 8. The history cannot be written

TEST(HistoryFaults, AnUnwritableHistoryCostsOnlyTheSave) {
  struct Case {
    const char* name;
    bool removeDir;                                     // the history directory is gone
    std::function<std::string(Rig&)> makeImmutable;     // what is made unwritable
  };
  const Case cases[] = {
      {"the history directory is missing", true, nullptr},
      {"the history directory is read-only", false, [](Rig& rig) { return rig.historyDir(); }},
      {"the history file is read-only", false, [](Rig& rig) { return rig.history.path(); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Rig rig;
    if (k.removeDir) std::filesystem::remove_all(rig.historyDir());
    std::optional<Immutable> frozen;
    if (k.makeImmutable) {
      frozen.emplace(k.makeImmutable(rig));
      ASSERT_TRUE(frozen->ok()) << "cannot set the immutable attribute here";
    }
    rig.chat.pushText(kReply);
    EXPECT_EQ(rig.ask(kQuestion), kToldReply);
    EXPECT_EQ(rig.told(), std::vector<std::string>{kToldReply});
    const auto logged = logLineStartingWith(rig.c.log, "history: ");
    EXPECT_TRUE(logged) << "the failed save was not logged";
    if (!k.removeDir) {
      EXPECT_TRUE(rig.history.intact());
      EXPECT_FALSE(std::filesystem::exists(rig.history.path() + ".tmp"));
    }
    frozen.reset();
    rig.c.game->disconnect();
    expectSessionGone(rig);
  }
}

// ---- 9. The game goes in the middle of an answer

TEST(Disconnect, AtEveryStepOfAnAnswerTheWorkerEndsAndNothingIsTold) {
  const std::string chunked = actionArguments("say", R"({"text":")" + std::string(400, 'a') + R"("})");
  struct Case {
    const char* name;
    std::function<void(Rig&)> setUp;
    std::function<bool(Rig&)> reached;  // the answer now waits at that step
    std::size_t modelCalls;
    bool saved;                  // the answer had been saved before the step
    const char* logged;          // how the end shows in the log (the start of the line)
    GameClient::Options options;
  };
  // The final tell is left unanswered; every other chat line is acknowledged.
  GameClient::Options holdTheReply;
  holdTheReply.acknowledgeTellraw = false;
  holdTheReply.responder = [](const Command& c) -> std::optional<std::string> {
    if (!c.line.starts_with("tellraw @s ") || c.line.find(kReply) != std::string::npos) return std::nullopt;
    return std::string(WorldAddon::kAck);
  };
  auto delayed = [](std::string body) {
    StubResponse r = StubResponse::text(200, std::move(body), "application/json");
    r.delay = 1s;
    return r;
  };
  const Case cases[] = {
      {"the first world context",
       [](Rig& rig) {
         rig.addon.onRequest([](const BridgeRequest&, Reply& reply) { reply.send = false; });
         rig.chat.pushText(kReply);
       },
       [](Rig& rig) { return rig.addon.waitForRequests(1); }, 0, false, "dialogue: context canceled", {}},
      {"the model call, which then answers",
       [&](Rig& rig) { rig.chat.push(delayed(textReply(kReply))); },
       // The world check's bridge request finds the session gone: its command fails with the
       // session's end or with the closed connection's write error, whichever it meets first.
       [](Rig& rig) { return rig.chat.waitForCalls(1); }, 1, false, "dialogue: ", {}},
      // The tool call's request fails at once, and the round's check ends the answer before a
      // second model call.
      {"the model call, which then asks for a tool",
       [&](Rig& rig) {
         rig.chat.push(delayed(toolReply({{"call_1", actionArguments("jump")}})));
         rig.chat.pushText(kReply);
       },
       [](Rig& rig) { return rig.chat.waitForCalls(1); }, 1, false, "dialogue: context canceled", {}},
      {"a tool call's chunked bridge request",
       [&](Rig& rig) {
         rig.addon.onCommand([](const BridgeCommand& bc) -> std::optional<std::string> {
           if (bc.chunk && bc.index == 1) return std::nullopt;
           return std::string(WorldAddon::kAck);
         });
         rig.chat.pushTools({{"call_1", chunked}});
         rig.chat.pushText(kReply);
       },
       [](Rig& rig) {
         auto cmd = rig.c.game->nextCommand();
         return cmd && cmd->line.starts_with("scriptevent tamiro:chunk ");
       },
       1, false, "dialogue: context canceled", {}},
      {"the second world context",
       [](Rig& rig) {
         auto contexts = std::make_shared<std::atomic<int>>(0);
         rig.addon.onRequest([contexts](const BridgeRequest& r, Reply& reply) {
           if (r.op == "context" && ++*contexts == 2) reply.send = false;
         });
         rig.chat.pushText(kReply);
       },
       [](Rig& rig) { return rig.addon.waitForRequests(2); }, 1, false, "dialogue: context canceled", {}},
      {"the final tell", [](Rig& rig) { rig.chat.pushText(kReply); },
       [](Rig& rig) {
         auto cmd = rig.c.game->nextCommand();
         return cmd && cmd->line.find(kReply) != std::string::npos;
       },
       1, true, "tellraw: context canceled", holdTheReply},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Rig rig(k.options);
    k.setUp(rig);
    rig.c.game->chat(kQuestion);
    ASSERT_TRUE(k.reached(rig)) << "the answer never reached the step";
    rig.c.game->disconnect();
    EXPECT_TRUE(eventually([&] { return logLineStartingWith(rig.c.log, k.logged).has_value(); }, kAnswerWait));
    expectSessionGone(rig);
    EXPECT_EQ(rig.chat.bodies().size(), k.modelCalls);
    if (k.saved) {
      EXPECT_EQ(readWhole(rig.history.path()), savedHistory());
    } else {
      EXPECT_TRUE(rig.history.intact());
      for (const auto& line : rig.c.game->tells()) EXPECT_EQ(line.find(kReply), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace tamiro::test
