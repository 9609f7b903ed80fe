// tamiro-sim against the real tamiro-native, whose chat model is the suite's stand-in: the
// script mode as a smoke test, its failures, and the interactive mode in a terminal (tmux).
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/chat_stub.hpp"
#include "support/game.hpp"
#include "support/program.hpp"
#include "support/pulse.hpp"
#include "support/service.hpp"
#include "support/speech_stub.hpp"
#include "support/wait.hpp"
#include "support/xvfb.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

namespace tamiro::test {
namespace {

constexpr const char* kGreeting = "Тамиро: я здесь. Можно просто писать в чат.";
constexpr auto kRunLimit = std::chrono::seconds(60);

unsigned short freePort() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The real service in a directory of its own, its chat model the stand-in.
struct RealService {
  TempDir dir;
  ChatStub chat;
  unsigned short port = freePort();
  std::unique_ptr<RunningProgram> program;

  // `more` adds to the configuration, or replaces what it names.
  explicit RealService(bool requireAddress = false, bool streamAnswers = false, const boost::json::object& more = {}) {
    boost::json::object cfg{{"listen", address()},
                            {"mic_mode", "off"},
                            {"require_address", requireAddress},
                            {"stream_answers", streamAnswers},
                            {"llm_url", chat.url()},
                            {"llm_model", "stub-model"},
                            {"llm_key", "stub-key"}};
    for (const auto& [k, v] : more) cfg[k] = v;
    writeFile(dir.file("config.json"), json::write(cfg));
    program = std::make_unique<RunningProgram>(ProgramOptions{{"-config", dir.file("config.json")}});
    for (int i = 0; i < 200 && httpGet(port, "/health").status != 200; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(httpGet(port, "/health").status, 200) << "the service did not come up";
  }

  // Under the sanitizer builds a report ends the service at once; a test whose every line was
  // answered must still find it running at the end.
  ~RealService() { EXPECT_TRUE(program->running()) << "the service ended before it was stopped"; }

  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
  std::string log() const { return fs::readFile(dir.file("tamiro.log")).value(); }
};

ProgramResult runSim(std::vector<std::string> args) {
  return runProgram({std::move(args), {}, "", kRunLimit, TAMIRO_SIM_BINARY});
}

// Where each of `parts` stands in `text`, each looked for after the one before; npos from the
// first one missing on.
std::vector<std::size_t> positions(const std::string& text, const std::vector<std::string>& parts) {
  std::vector<std::size_t> out;
  std::size_t from = 0;
  for (const auto& p : parts) {
    const std::size_t at = from == std::string::npos ? std::string::npos : text.find(p, from);
    out.push_back(at);
    from = at == std::string::npos ? at : at + 1;
  }
  return out;
}

void expectInOrder(const std::string& text, const std::vector<std::string>& parts) {
  const auto at = positions(text, parts);
  for (std::size_t i = 0; i < parts.size(); ++i)
    EXPECT_NE(at[i], std::string::npos) << "missing, or out of order: " << parts[i] << "\nin:\n" << text;
}

// A service that tells its answers in pieces: each piece shows when it came, and a line's answer
// is all its pieces, none of which is taken for the next line's answer.
TEST(SimScript, PiecesOfStreamedAnswers) {
  RealService service(false, true);
  const std::string first = "Первая часть ответа, в ней больше сорока знаков.";
  const std::string second = "Вторая часть приходит заметно позже первой части.";
  StubResponse slow = eventStream({contentChunk(first + " "), contentChunk(second), finishChunk("stop")});
  slow.parts[1].pause = std::chrono::milliseconds(800);
  service.chat.push(std::move(slow));
  service.chat.pushStream(textChunks("Второй ответ."));
  writeFile(service.dir.file("script.txt"), "расскажи\nи ещё\n");

  const ProgramResult r = runSim({"--pieces", "--script", service.dir.file("script.txt"), "--timeout", "30", service.address()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  expectInOrder(r.out, {"\n<Steve> расскажи\n", "] Тамиро: " + first + "\n", "] Тамиро: " + second + "\n",
                        "\n<Steve> и ещё\n", "] Тамиро: Второй ответ.\n", "\ntamiro-sim: all 2 lines answered\n"});
  // Each piece shows how long after the line it came, the second well after the first.
  const auto at = r.out.find("] Тамиро: " + second);
  ASSERT_NE(at, std::string::npos);
  const auto open = r.out.rfind("[+", at);
  ASSERT_NE(open, std::string::npos);
  EXPECT_GE(std::stod(r.out.substr(open + 2)), 0.8) << r.out;
}

TEST(SimScript, ThreeLinesGetThreeAnswersOneAfterAToolCall) {
  struct Case {
    std::vector<std::string> flags;
    std::string subprotocol;  // as the service logs it
  };
  const Case cases[] = {
      {{}, "\"com.microsoft.minecraft.wsencrypt\""},
      {{"--plain"}, "\"\""},
  };
  for (const auto& c : cases) {
    RealService service;
    service.chat.pushText("Привет, Steve!");
    service.chat.pushTools({{"call-1", actionArguments("remember", R"({"key":"цвет","value":"синий"})")}});
    service.chat.pushText("Запомнила: синий.");
    service.chat.pushText("Ты любишь синий.");
    writeFile(service.dir.file("script.txt"),
              "# a comment, then a blank line\n\nпривет\nзапомни, что я люблю синий\nчто я люблю?\n");

    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"--script", service.dir.file("script.txt"), "--timeout", "30", service.address()});
    const ProgramResult r = runSim(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    expectInOrder(r.out, {kGreeting, "\n<Steve> привет\n", "\nТамиро: Привет, Steve!\n",
                          "\n<Steve> запомни, что я люблю синий\n", "\nТамиро: Запомнила: синий.\n",
                          "\n<Steve> что я люблю?\n", "\nТамиро: Ты любишь синий.\n",
                          "\ntamiro-sim: all 3 lines answered\n"});

    // The add-on's reply went back to the model as the tool's result...
    const auto afterTool = service.chat.messages(2);
    ASSERT_FALSE(afterTool.empty());
    const auto& toolMessage = afterTool.back().as_object();
    EXPECT_EQ(json::write(toolMessage.at("role")), R"("tool")");
    EXPECT_EQ(json::write(toolMessage.at("tool_call_id")), R"("call-1")");
    const std::string result(toolMessage.at("content").as_string());
    EXPECT_NE(result.find(R"("ok":true,"op":"remember","result":{"memory":{"цвет":"синий"}})"), std::string::npos) << result;
    // ...and the world kept it: the next question's context knows.
    const auto third = service.chat.messages(3);
    ASSERT_FALSE(third.empty());
    const std::string prompt(third.front().at("content").as_string());
    EXPECT_NE(prompt.find(R"("memory":{"цвет":"синий"})"), std::string::npos) << prompt;
    EXPECT_NE(prompt.find(R"("world_id":"sim-world")"), std::string::npos) << prompt;

    EXPECT_NE(service.log().find("Minecraft handshake: subprotocol=" + c.subprotocol + "\n"), std::string::npos)
        << service.log();
  }
}

// The service listens on a numeric address, but a person may well type the machine's name.
TEST(SimScript, AHostNameJoinsLikeItsAddress) {
  RealService service;
  service.chat.pushText("Привет, Steve!");
  writeFile(service.dir.file("script.txt"), "привет\n");
  const ProgramResult r =
      runSim({"--script", service.dir.file("script.txt"), "localhost:" + std::to_string(service.port)});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  expectInOrder(r.out, {"joining localhost:", kGreeting, "\nТамиро: Привет, Steve!\n"});
}

// The real world add-on (its compiled scripts in Node on the stand-in world) in place of the
// built-in one: the tool call changes the add-on's world, and the next question's context
// shows it. The remembered text is long enough for the request to travel in chunks.
TEST(SimScript, TheRealAddonCarriesOutAToolCallTheNextContextShows) {
  const std::string addonDir = std::string(TAMIRO_SOURCE_DIR) + "/addon";
  ASSERT_TRUE(std::filesystem::exists(addonDir + "/behavior_pack/scripts/addon.js"))
      << "the add-on is not built: bash scripts/setup.sh addon";
  RealService service;
  const std::string value = "синий, как небо над морем в ясный летний день, и ещё немного бирюзового у самого горизонта";
  service.chat.pushText("Привет, Steve!");
  service.chat.pushTools({{"call-1", actionArguments("remember", json::write(boost::json::object{{"key", "цвет"}, {"value", value}}))}});
  service.chat.pushText("Запомнила.");
  service.chat.pushText("Ты любишь синий.");
  writeFile(service.dir.file("script.txt"), "привет\nзапомни, какой цвет я люблю\nчто я люблю?\n");

  const ProgramResult r = runSim({"--addon", addonDir, "--show-bridge", "--script", service.dir.file("script.txt"),
                                  "--timeout", "30", service.address()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  expectInOrder(r.out, {kGreeting, "\nТамиро: Привет, Steve!\n", "  bridge <- scriptevent tamiro:chunk ",
                        "\nТамиро: Запомнила.\n", "\nТамиро: Ты любишь синий.\n", "\ntamiro-sim: all 3 lines answered\n"});

  const auto afterTool = service.chat.messages(2);
  ASSERT_FALSE(afterTool.empty());
  const std::string result(afterTool.back().as_object().at("content").as_string());
  EXPECT_NE(result.find(R"("ok":true,"op":"remember")"), std::string::npos) << result;
  const auto third = service.chat.messages(3);
  ASSERT_FALSE(third.empty());
  const std::string prompt(third.front().at("content").as_string());
  EXPECT_NE(prompt.find(json::write(boost::json::object{{"цвет", value}})), std::string::npos) << prompt;
  EXPECT_NE(prompt.find(R"("world_id":"tamiro-)"), std::string::npos) << prompt;
}

// "/ptt SECONDS" holds the service's push-to-talk key on the X server the service watches;
// what the microphone heard meanwhile is recognized and answered like a typed line.
TEST(SimScript, PushToTalkLineAsksWhatWasHeard) {
  auto rig = PulseRig::shared();
  ASSERT_TRUE(rig) << "the private PulseAudio server is needed: " << rig.error().text;
  auto x = XServer::start();
  ASSERT_TRUE(x) << "Xvfb is needed: " << x.error().text;
  const DisplayVariable display((*x)->display());
  SpeechServices speech;
  speech.setTranscript("который час?");
  RealService service(false, false,
                      {{"mic_mode", "ptt"},
                       {"stt_url", speech.recognition().url("/v1/audio/transcriptions")},
                       {"stt_model", kStubSTTModel},
                       {"stt_key", kStubSTTKey}});
  service.chat.pushText("Полдень.");
  ASSERT_TRUE(eventually([&] { return service.log().find("push-to-talk: F8 on X11 display") != std::string::npos; },
                         std::chrono::seconds(30)))
      << service.log();
  // Speech all through the hold, whenever the recorder comes up.
  (*rig)->play(tonePCM(std::chrono::seconds(30), 440, 16000));

  TempDir dir;
  writeFile(dir.file("voice.txt"), "/ptt 3\n");
  const auto r = runSim({"--plain", "--script", dir.file("voice.txt"), service.address()});
  (*rig)->clear();
  EXPECT_EQ(r.status, 0) << r.out << r.err << service.log();
  expectInOrder(r.out, {kGreeting, "tamiro-sim: F8 held for 3 s: speak now", "tamiro-sim: F8 let go",
                        "Тамиро: Полдень.", "tamiro-sim: all 1 lines answered"});
  EXPECT_EQ(speech.recognition().requests().size(), 1u);
  ASSERT_FALSE(service.chat.requests().empty());
  EXPECT_NE(service.chat.requests().back().body.find("который час?"), std::string::npos);
}

TEST(SimScript, FailuresEndWithAClearMessage) {
  enum class Peer { none, service, addressedService, serviceWithGame };
  struct Case {
    std::string name;
    Peer peer;
    std::vector<std::string> flags;  // before the address, and before the script unless they name one
    int status;
    std::string err;  // a part of standard error
  };
  const Case cases[] = {
      {"the model fails", Peer::service, {}, 1,
       "tamiro-sim: line 1 (привет) got an error instead of an answer: Тамиро: "},
      {"nobody is asked", Peer::addressedService, {"--timeout", "2"}, 1,
       "tamiro-sim: no answer to line 1 (привет) within 2 s (with require_address on"},
      {"no service", Peer::none, {}, 1, "tamiro-sim: cannot join 127.0.0.1:"},
      {"another game is connected", Peer::serviceWithGame, {}, 1,
       "HTTP 409: Minecraft already connected\n  another game is connected"},
      {"no script", Peer::service, {"--script", "/nonexistent/script.txt"}, 1,
       "tamiro-sim: cannot read the script: /nonexistent/script.txt: No such file or directory"},
      {"a bad flag", Peer::none, {"--frobnicate"}, 2, "tamiro-sim: unknown flag: --frobnicate\nusage: tamiro-sim"},
      {"an add-on folder that is not there", Peer::service, {"--addon", "/nonexistent/addon"}, 1,
       "tamiro-sim: the add-on folder /nonexistent/addon does not exist"},
      {"a folder without a built add-on", Peer::service, {"--addon", "/"}, 1,
       "tamiro-sim: the add-on in / did not start; build it"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<RealService> service;
    std::string address = "127.0.0.1:" + std::to_string(freePort());
    std::unique_ptr<GameClient> game;
    if (c.peer != Peer::none) {
      service = std::make_unique<RealService>(c.peer == Peer::addressedService);
      address = service->address();
    }
    if (c.peer == Peer::serviceWithGame) {
      auto g = GameClient::connect(service->port);
      ASSERT_TRUE(g.ok()) << g.error().text;
      game = std::move(*g);
      ASSERT_TRUE(game->waitForTell(kGreeting));
    }
    TempDir dir;
    writeFile(dir.file("script.txt"), "привет\n");
    std::vector<std::string> args = c.flags;
    if (std::find(args.begin(), args.end(), "--script") == args.end())
      args.insert(args.end(), {"--script", dir.file("script.txt")});
    args.push_back(address);
    const ProgramResult r = runSim(args);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << "\n" << r.err;
  }
}

// A tmux server of the test's own, on a socket of its own, with one pane of fixed size.
class Tmux {
 public:
  explicit Tmux(const std::string& command) {
    started_ = run({"new-session", "-d", "-s", "sim", "-x", "160", "-y", "50", command}).status == 0;
  }
  ~Tmux() { (void)run({"kill-server"}); }
  bool started() const { return started_; }

  ProgramResult run(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-u", "-L", socket_});
    return runProgram({std::move(args), {{"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}}, "", kRunLimit, "tmux"});
  }
  void type(const std::string& text) const {
    (void)run({"send-keys", "-t", "sim", "-l", text});
    (void)run({"send-keys", "-t", "sim", "Enter"});
  }
  // Lines the terminal wrapped come back whole.
  std::string screen() const { return run({"capture-pane", "-p", "-J", "-t", "sim"}).out; }
  // The screen once it shows `text`, or as it is when the time is up.
  std::string waitFor(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(20)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string s = screen();
    while (s.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      s = screen();
    }
    return s;
  }

 private:
  const std::string socket_ = "tamiro-sim-test-" + std::to_string(::getpid());
  bool started_ = false;
};

std::vector<std::string> screenLines(const std::string& screen) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t nl; (nl = screen.find('\n', from)) != std::string::npos; from = nl + 1)
    lines.push_back(screen.substr(from, nl - from));
  if (from < screen.size()) lines.push_back(screen.substr(from));
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

TEST(SimTerminal, ConversationReadsWellInTmux) {
  RealService service;
  service.chat.pushText("Привет, Steve! Рада тебя видеть.");
  Tmux tmux(std::string(TAMIRO_SIM_BINARY) + " --show-bridge " + service.address());
  ASSERT_TRUE(tmux.started());
  const std::string greeted = tmux.waitFor(kGreeting);
  ASSERT_NE(greeted.find(kGreeting), std::string::npos) << greeted;

  tmux.type("привет");
  const std::string answer = "Тамиро: Привет, Steve! Рада тебя видеть.";
  const std::string screen = tmux.waitFor(answer);
  const auto lines = screenLines(screen);

  // Every piece on a line of its own, in the order things happened: the greeting, the typed
  // question after the prompt, the add-on's two context requests with their replies, the
  // answer, and a fresh prompt.
  auto lineOf = [&](auto pred, std::size_t from) {
    for (std::size_t i = from; i < lines.size(); ++i)
      if (pred(lines[i])) return i;
    return lines.size();
  };
  auto equals = [](std::string text) { return [text](const std::string& l) { return l == text; }; };
  auto startsWith = [](std::string text) { return [text](const std::string& l) { return l.starts_with(text); }; };
  auto contextRequest = [](const std::string& l) { return l.starts_with("  bridge <- [") && l.ends_with("] context {}"); };
  auto contextReply = [](const std::string& l) {
    return l.starts_with("  bridge -> [") && l.find(R"({"result":{"companion":)") != std::string::npos &&
           l.find(R"("world_id":"sim-world")") != std::string::npos;
  };

  const std::size_t greeting = lineOf(equals(kGreeting), 0);
  const std::size_t question = lineOf(equals("<Steve> привет"), greeting + 1);
  const std::size_t request1 = lineOf(contextRequest, question + 1);
  const std::size_t reply1 = lineOf(contextReply, request1 + 1);
  const std::size_t request2 = lineOf(contextRequest, reply1 + 1);
  const std::size_t reply2 = lineOf(contextReply, request2 + 1);
  const std::size_t told = lineOf(equals(answer), reply2 + 1);
  const std::size_t prompt = lineOf(startsWith("<Steve>"), told + 1);
  EXPECT_LT(greeting, lines.size()) << screen;
  EXPECT_LT(question, lines.size()) << screen;
  EXPECT_LT(request1, lines.size()) << screen;
  EXPECT_LT(reply1, lines.size()) << screen;
  EXPECT_LT(request2, lines.size()) << screen;
  EXPECT_LT(reply2, lines.size()) << screen;
  EXPECT_LT(told, lines.size()) << screen;
  EXPECT_EQ(prompt, lines.size() - 1) << screen;
  // The two requests of one question are told apart by their ids.
  if (request2 < lines.size()) {
    EXPECT_NE(lines[request1], lines[request2]);
  }
  EXPECT_NE(screen.find("tamiro-sim: joined; the link is encrypted."), std::string::npos) << screen;
}

}  // namespace
}  // namespace tamiro::test
