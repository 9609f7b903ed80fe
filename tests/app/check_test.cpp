// The API self-check: one round trip through the chat, synthesis and recognition stand-ins,
// in-process and through the real binary's -check mode.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/modes.hpp"
#include "services/self_check.hpp"
#include "support/game.hpp"
#include "support/program.hpp"
#include "support/read_only_dir.hpp"
#include "support/service.hpp"
#include "support/speech_stub.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

namespace tamiro {
namespace {

using test::SpeechServices;
using test::StubResponse;

// The whole of standard output on success; the per-service outcomes in kAllPassed go to standard
// error, so each stream can be compared exactly.
constexpr const char* kPassed = "LLM/STT/TTS API checks passed\n";
const std::string kAllPassed = "chat: ok\nsynthesis: ok\nrecognition: ok\n";

// Binary mode keeps the WAV bytes as they are for comparison. A file that can't be opened reads as
// an empty string, not as an error.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// lstat does not follow links, so even a dangling link left in the file's place counts as
// existing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The mask keeps the set-id and sticky bits along with the permissions, so a comparison with 0600
// rules those out too. If stat fails, the zeroed struct gives 0.
unsigned mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The port belongs to one stub instance, so the text has to be built from the same stub that the
// check talked to.
std::string apiError(const test::HttpStub& stub, unsigned status) {
  return "API 127.0.0.1:" + std::to_string(stub.port()) + ": HTTP " + std::to_string(status);
}

class SelfCheck : public ::testing::Test {
 protected:
  SelfCheck() {
    services.configure(app.cfg);
    app.dir = dir.path();
  }
  std::string voiceFile() const { return dir.file(kTestVoiceFile); }

  // Members are destroyed in reverse order, so app goes before the services and the directory that
  // its settings name.
  test::TempDir dir;
  SpeechServices services;
  App app;
  test::LogCapture log;
};

TEST_F(SelfCheck, RoundTripKeepsTheGreetingAsTestVoice) {
  // An older, longer file is replaced, not written over in part.
  { std::ofstream(voiceFile()) << std::string(services.wav().size() * 2, 'x'); }
  ::chmod(voiceFile().c_str(), 0600);

  // The old file is now on disk at twice the new length. A write without truncation would leave a
  // tail of x's, which the content comparison below would catch.
  auto st = runCheck(app);
  ASSERT_TRUE(st.ok()) << st.error().text;

  const auto chat = services.chat().requests();
  ASSERT_EQ(chat.size(), 1u);
  // The body is compared as text, so the order of the members matters as well as their values.
  EXPECT_EQ(chat[0].body,
            R"({"messages":[{"role":"user","content":"Ответь одним словом: привет"}],)"
            R"("model":"chat-test","stream":false})");
  // values() is compared with a one-element list, so a header sent twice fails as surely as a
  // wrong one.
  EXPECT_EQ(chat[0].values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(chat[0].values("Authorization"), std::vector<std::string>{"Bearer llm-key"});

  const auto synthesis = services.synthesis().requests();
  ASSERT_EQ(synthesis.size(), 1u);
  EXPECT_EQ(synthesis[0].body,
            R"({"input":"Привет! Я Тамиро.","model":"tts-test","response_format":"wav",)"
            R"("speed":1,"voice":"voice-test"})");

  // The synthesized audio goes to recognition unchanged.
  const auto recognition = services.recognition().requests();
  ASSERT_EQ(recognition.size(), 1u);
  // The multipart boundary is stated in the Content-Type header, so the parser needs the header as
  // well as the body.
  auto form =
      test::parseForm(recognition[0].header("Content-Type").value_or(""), recognition[0].body);
  ASSERT_TRUE(form.ok()) << form.error().text;
  // This has to stop the test on failure, because the next line indexes the third part, the audio.
  ASSERT_EQ(form->parts.size(), 3u);
  EXPECT_EQ(form->parts[2].body, services.wav());

  EXPECT_EQ(readAll(voiceFile()), services.wav());
  EXPECT_EQ(mode(voiceFile()), 0600u);
  EXPECT_TRUE(log.contains(kRoundTripVerified));
}

TEST_F(SelfCheck, NewFileIsOwnerOnlyAndAnEmptyKeySendsNoCredentials) {
  // The fixture's constructor has already filled in a key, so it is cleared here, after
  // configure(). With no key the header is left out altogether rather than sent with an empty
  // token.
  app.cfg.llmKey.clear();
  auto st = runCheck(app);
  ASSERT_TRUE(st.ok()) << st.error().text;
  // No file was there beforehand, so this mode comes from the check itself, not from an earlier
  // chmod.
  EXPECT_EQ(mode(voiceFile()), 0600u);
  EXPECT_TRUE(services.chat().requests().at(0).values("Authorization").empty());
}

// Each service's reply in turn, scripted to pass or to fail at its step.
struct StepCase {
  const char* what;
  std::function<void(SpeechServices&)> script;
  // The expected error; empty for success.
  std::function<std::string(SpeechServices&)> error;
  // How many requests each service should see: 0, 0 when chat fails, 1, 0 when synthesis fails, 1,
  // 1 when recognition is reached. The binary's test also works out the expected outcome lines
  // from these.
  std::size_t synthesisCalls, recognitionCalls;
};

// The table serves both the in-process test and the binary's. Expected errors are functions
// because some contain a port, known only once that case's services exist. The failing-status
// cases for chat and recognition carry otherwise good bodies, so it is the status that decides.
std::vector<StepCase> stepCases() {
  // The count-and-character constructor is needed, since a literal made of zero bytes would end at
  // the first one. With the four-byte mark in front, these 40 bytes make 44.
  const std::string wavTail(40, '\0');
  auto none = [](SpeechServices&) { return std::string(); };
  // Captures the pointer and not the characters, so it must be given text that outlives the cases,
  // such as a constant.
  auto text = [](const char* t) { return [t](SpeechServices&) { return std::string(t); }; };
  return {
      {"chat error object without the word",
       [](SpeechServices& s) {
         // The status is 200, so only the missing word in the body can fail this case.
         s.setChatReply(StubResponse::text(200, R"({"error":{"message":"bad key"}})"));
       },
       text(kMissingChoices), 0, 0},
      {"chat reply mentioning the word only inside a string",
       [](SpeechServices& s) {
         // The body is searched as plain text and not for a member of that name, so this error
         // reply passes and the later steps run.
         s.setChatReply(StubResponse::text(200, R"({"error":"no choices left"})"));
       },
       none, 1, 1},
      {"chat service failing",
       [](SpeechServices& s) { s.setChatReply(StubResponse::text(500, R"({"choices":[]})")); },
       [](SpeechServices& s) { return apiError(s.chat(), 500); }, 0, 0},
      {"synthesis failing",
       [](SpeechServices& s) { s.setSynthesisReply(StubResponse::text(404, "")); },
       [](SpeechServices& s) { return apiError(s.synthesis(), 404); }, 1, 0},
      {"43-byte WAV",
       [wavTail](SpeechServices& s) {
         // Four bytes of mark and 39 of zeros make 43, one short of the least length accepted. The
         // next case adds one byte and passes although all after the mark is zero, so only the
         // mark and the length count.
         s.setSynthesisReply(StubResponse::text(200, "RIFF" + wavTail.substr(1)));
       },
       text(kNotWAV), 1, 0},
      {"44-byte WAV",
       [wavTail](SpeechServices& s) { s.setSynthesisReply(StubResponse::text(200, "RIFF" + wavTail)); },
       none, 1, 1},
      {"lower-case mark",
       [](SpeechServices& s) {
         // Everything after the mark is the good audio, so the case of these four letters is the
         // sole reason for refusal.
         s.setSynthesisReply(StubResponse::text(200, "riff" + s.wav().substr(4)));
       },
       text(kNotWAV), 1, 0},
      {"empty synthesis reply",
       [](SpeechServices& s) { s.setSynthesisReply(StubResponse::text(200, "")); }, text(kNotWAV),
       1, 0},
      {"white space only transcript", [](SpeechServices& s) { s.setTranscript(" \n\t\u3000 "); },
       text(kEmptyTranscript), 1, 1},
      {"transcript without text",
       [](SpeechServices& s) { s.setRecognitionReply(StubResponse::text(200, "{}")); },
       text(kEmptyTranscript), 1, 1},
      {"any transcript passes", [](SpeechServices& s) { s.setTranscript("что-то другое"); }, none,
       1, 1},
      {"undecodable transcript",
       [](SpeechServices& s) { s.setRecognitionReply(StubResponse::text(200, "<html>")); },
       [](SpeechServices&) { return json::parse("<html>").error().text; }, 1, 1},
      {"recognition failing",
       [](SpeechServices& s) { s.setRecognitionReply(StubResponse::text(503, R"({"text":"x"})")); },
       [](SpeechServices& s) { return apiError(s.recognition(), 503); }, 1, 1},
  };
}

TEST(SelfCheckSteps, EachStepPassesOrFailsWithItsText) {
  // Each case gets its own directory, services and log, so request counts start at zero and no
  // file or log line carries over.
  for (const StepCase& c : stepCases()) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    SpeechServices services;
    test::LogCapture log;
    App app;
    services.configure(app.cfg);
    app.dir = dir.path();
    c.script(services);

    auto st = runCheck(app);
    // Asked of the same services object that the check used, because the port in an API error
    // differs from one instance to the next.
    const std::string want = c.error(services);
    if (want.empty()) {
      // The streamed message is evaluated only if the expectation fails, so error() is not called
      // on a passing status.
      EXPECT_TRUE(st.ok()) << st.error().text;
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().text, want);
    }
    // The steps stop at the first failure, and only a full round trip leaves a file and a line.
    EXPECT_EQ(services.synthesis().requests().size(), c.synthesisCalls);
    EXPECT_EQ(services.recognition().requests().size(), c.recognitionCalls);
    EXPECT_EQ(exists(dir.file(kTestVoiceFile)), want.empty());
    EXPECT_EQ(log.contains(kRoundTripVerified), want.empty());
  }
}

// Unlike the failures in stepCases, this one comes after all three services have passed. The log
// line is written before the file is opened, so its presence does not prove that the file was
// saved.
TEST_F(SelfCheck, UnwritableTestVoiceFailsWithTheFileSystemErrorAfterTheLogLine) {
  // A directory in the file's place defeats even a superuser.
  ASSERT_EQ(::mkdir(voiceFile().c_str(), 0700), 0);
  auto st = runCheck(app);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "open " + voiceFile() + ": Is a directory");
  EXPECT_TRUE(log.contains(kRoundTripVerified));
}

TEST_F(SelfCheck, ReadOnlyDirectoryFailsWithTheFileSystemError) {
  // A local, so it is destroyed before the fixture's directory is. failure() must be empty first,
  // or the directory was not made read-only and the test would prove nothing.
  test::ReadOnlyDir readOnly(dir.path());
  ASSERT_EQ(readOnly.failure(), "");
  auto st = runCheck(app);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "open " + voiceFile() + ": " + readOnly.refusal());
  EXPECT_FALSE(exists(voiceFile()));
  EXPECT_TRUE(log.contains(kRoundTripVerified));
}

// The real binary in -check mode, with a configuration file pointing at the stand-ins.
std::string writeCheckConfig(const test::TempDir& dir, const SpeechServices& services, bool withListen = true) {
  Config cfg;
  services.configure(cfg);
  boost::json::object o{
      {"llm_url", cfg.llmURL}, {"llm_model", cfg.llmModel}, {"llm_key", cfg.llmKey},
      {"stt_url", cfg.sttURL}, {"stt_model", cfg.sttModel}, {"stt_key", cfg.sttKey},
      {"tts_url", cfg.ttsURL}, {"tts_model", cfg.ttsModel}, {"tts_voice", cfg.ttsVoice},
      {"tts_key", cfg.ttsKey}, {"mic_mode", "off"},
  };
  // Leaving out this one member is enough to make the configuration invalid.
  if (withListen) o["listen"] = "127.0.0.1:8765";
  const std::string path = dir.file("config.json");
  // The unnamed stream is flushed and closed at the end of this statement, so the file is complete
  // before the binary starts.
  std::ofstream(path) << json::write(o);
  return path;
}

// Takes a path and starts a process, where the earlier tests pass an App. The variable is set to
// an empty value, which leaves the file's key in force.
test::ProgramResult runCheck(const std::string& config) {
  // The environment's key would replace the configured one.
  return test::runProgram({{"-check", "-config", config}, {{kLLMKeyVariable, ""}}});
}

class CheckMode : public ::testing::Test {
 protected:
  std::string writeConfig(bool withListen) { return writeCheckConfig(dir, services, withListen); }
  test::ProgramResult run(const std::string& config) { return runCheck(config); }

  test::TempDir dir;
  SpeechServices services;
};

TEST_F(CheckMode, PassingCheckPrintsOnStandardOutput) {
  const auto r = run(writeConfig(true));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kPassed);
  EXPECT_EQ(r.err, kAllPassed);
  EXPECT_EQ(readAll(dir.file(kTestVoiceFile)), services.wav());
  EXPECT_NE(readAll(dir.file("tamiro.log")).find(kRoundTripVerified), std::string::npos);
  // Shows that the key came from the file and not from the environment.
  EXPECT_EQ(services.chat().requests().at(0).header("Authorization"), "Bearer llm-key");
}

TEST_F(CheckMode, FailingCheckPrintsTheErrorOnStandardErrorOnly) {
  services.setChatReply(StubResponse::text(500, R"({"error":"down"})"));
  const auto r = run(writeConfig(true));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "chat: failed\n" + apiError(services.chat(), 500) + "\n");
  // The error is for standard error alone and is not copied into the log.
  EXPECT_EQ(readAll(dir.file("tamiro.log")).find("HTTP 500"), std::string::npos);
  EXPECT_FALSE(exists(dir.file(kTestVoiceFile)));
}

// Every failure of the check, the file write's included, ends the binary with status 1 and
// the failure's text on standard error, after the outcome of each service reached.
TEST(CheckModeSteps, EachFailureExitsWithStatus1AndItsText) {
  for (const StepCase& c : stepCases()) {
    test::TempDir dir;
    SpeechServices services;
    // The error functions read only the port, so the text can be asked for before the reply is
    // scripted.
    const std::string want = c.error(services);
    if (want.empty()) continue;  // passing cases: CheckMode.PassingCheckPrintsOnStandardOutput
    SCOPED_TRACE(c.what);
    c.script(services);
    const auto r = runCheck(writeCheckConfig(dir, services));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Turns the call counts into the lines printed so far. The 43-byte WAV has 1 and 0, so chat is
    // ok and synthesis failed, with no line for recognition.
    const std::string reached = c.synthesisCalls == 0     ? "chat: failed\n"
                                : c.recognitionCalls == 0 ? "chat: ok\nsynthesis: failed\n"
                                                          : "chat: ok\nsynthesis: ok\nrecognition: failed\n";
    EXPECT_EQ(r.err, reached + want + "\n");
    EXPECT_FALSE(exists(dir.file(kTestVoiceFile)));
  }
  // The file write is outside the table because no service fails: all three outcome lines appear
  // before the error.
  SCOPED_TRACE("test-voice.wav not writable");
  test::TempDir dir;
  SpeechServices services;
  ASSERT_EQ(::mkdir(dir.file(kTestVoiceFile).c_str(), 0700), 0);
  const auto r = runCheck(writeCheckConfig(dir, services));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kAllPassed + "open " + dir.file(kTestVoiceFile) + ": Is a directory\n");
  EXPECT_NE(readAll(dir.file("tamiro.log")).find(kRoundTripVerified), std::string::npos);
}

// A set-up without voice fails the check at synthesis; the line says how such a set-up is tried.
TEST_F(CheckMode, TextOnlySetUpIsPointedAtTheSimulator) {
  // Reads the generated file back and overwrites it with only the speech address blanked.
  auto config = json::parse(readAll(writeConfig(true)));
  ASSERT_TRUE(config.ok());
  config->as_object()["tts_url"] = "";
  std::ofstream(dir.file("config.json")) << json::write(*config);
  const auto r = run(dir.file("config.json"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("chat: ok\nsynthesis: failed\n"
                                "  tts_url is empty: a text-only set-up is tested with `tamiro-sim --script`\n"))
      << r.err;
  // Synthesis is reported as failed without a request, as there is no address to send one to.
  EXPECT_EQ(services.synthesis().requests().size(), 0u);
}

TEST_F(CheckMode, ConfigurationIsCheckedBeforeAnyService) {
  const auto r = run(writeConfig(false));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string want = "listen must be a numeric loopback address\n";
  // Guards the subtraction below, which would wrap round on shorter output and make substr throw.
  // Only the end of the output is compared, so other text may come before it.
  ASSERT_GE(r.err.size(), want.size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - want.size()), want);
  EXPECT_EQ(services.requestCount(), 0u);
}

}  // namespace
}  // namespace tamiro
