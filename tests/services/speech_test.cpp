// Speech synthesis and recognition against the stand-in services, and the multipart form that
// carries recordings.
#include "services/speech.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "config/config.hpp"
#include "services/multipart.hpp"
#include "services/speech_stream.hpp"
#include "support/http_loop.hpp"
#include "support/loop.hpp"
#include "support/speech_stub.hpp"
#include "util/json.hpp"

namespace tamiro {
namespace {

using namespace std::chrono_literals;
using test::SpeechServices;
using test::StubResponse;

// Checks what synthesis and recognition put on the wire and how replies and failures come back
// from stub services. The form is tested alone first, byte for byte, and then again inside a
// recognition request taken apart by a parser. The fixture's configuration points at the stubs, so
// a test changes a reply or a setting, makes a call through the loop and reads the latest recorded
// request. The streamed synthesis is held against the plain one, which must send the same request.
bool isLowerHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A reply with a "text" member, read the way any caller of the JSON reader would.
struct TextReply {
  std::string text;
  template <class V>
  void fields(V& v) {
    v("text", text);
  }
};

// The port differs from stub to stub, so the text is built from the running one. It holds the
// address and the status but nothing of the reply's body.
std::string apiError(const test::HttpStub& stub, unsigned status) {
  return "API 127.0.0.1:" + std::to_string(stub.port()) + ": HTTP " + std::to_string(status);
}

TEST(MultipartForm, LaysOutPartsLikeCommonClients) {
  MultipartForm form("b0undary");
  form.field("model", "whisper-1");
  // Quotes and backslashes in a name get a backslash, and an empty value still has its blank line
  // and its closing CRLF.
  form.field(R"(odd "name" \ here)", "");
  // The length is given because the literal holds a zero byte, where a plain conversion would
  // stop: 4 + 1 + 2 + 2 + 8 = 17. The content contains the delimiter itself and must still go in
  // unchanged; the form does not escape it.
  form.file("file", R"(my "voice".wav)", std::string("RIFF\0\r\n--b0undary", 17));
  EXPECT_EQ(form.contentType(), "multipart/form-data; boundary=b0undary");
  // `finish` is called on an rvalue and may use the form up, so the content type is read before
  // it.
  EXPECT_EQ(std::move(form).finish(),
            "--b0undary\r\n"
            "Content-Disposition: form-data; name=\"model\"\r\n"
            "\r\n"
            "whisper-1\r\n"
            "--b0undary\r\n"
            "Content-Disposition: form-data; name=\"odd \\\"name\\\" \\\\ here\"\r\n"
            "\r\n"
            "\r\n"
            "--b0undary\r\n"
            "Content-Disposition: form-data; name=\"file\"; filename=\"my \\\"voice\\\".wav\"\r\n"
            "Content-Type: application/octet-stream\r\n"
            "\r\n" +
                std::string("RIFF\0\r\n--b0undary", 17) +
                "\r\n"
                "--b0undary--\r\n");
}

TEST(MultipartForm, EveryFormDrawsAFreshBoundary) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const MultipartForm form;
    // Two hex digits for each random byte.
    EXPECT_EQ(form.boundary().size(), 2 * kBoundaryRandomBytes);
    EXPECT_TRUE(isLowerHex(form.boundary())) << form.boundary();
    EXPECT_TRUE(seen.insert(form.boundary()).second) << form.boundary();
  }
}

class Speech : public ::testing::Test {
 protected:
  // The members are built before this body runs, so `cfg` is ready to be filled. `loop` is
  // declared last and therefore destroyed first, while the stubs still stand.
  Speech() { services.configure(cfg); }
  // The qualified name is needed: the member of the same name hides the free function.
  Result<std::string> synthesize(std::string_view text) { return loop.run(tamiro::synthesize(cfg, loop.client, text)); }
  Result<std::string> transcribe(std::string_view wav) { return loop.run(tamiro::transcribe(cfg, loop.client, wav)); }

  SpeechServices services;
  Config cfg;
  test::HttpLoop loop;
};

TEST_F(Speech, SynthesisRequestIsFixedAndTheReplyComesBackUnchanged) {
  struct Case {
    std::string text, model, voice;
    std::string body;
  };
  const Case cases[] = {
      {"", "", "", R"({"input":"","model":"","response_format":"wav","speed":1,"voice":""})"},
      {"", "tts-1", "alloy",
       R"({"input":"","model":"tts-1","response_format":"wav","speed":1,"voice":"alloy"})"},
      {"Привет, <Стив> & \"друг\"\n", "tts-1", "nova",
       R"({"input":"Привет, \u003cСтив\u003e \u0026 \"друг\"\n","model":"tts-1",)"
       R"("response_format":"wav","speed":1,"voice":"nova"})"},
  };
  for (const Case& c : cases) {
    cfg.ttsModel = c.model;
    cfg.ttsVoice = c.voice;
    auto audio = synthesize(c.text);
    ASSERT_TRUE(audio.ok()) << audio.error().text;
    EXPECT_EQ(*audio, services.wav());
    // The stub keeps earlier requests too, so the last one belongs to this pass.
    const auto seen = services.synthesis().requests().back();
    EXPECT_EQ(seen.target, "/v1/audio/speech");
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.values("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(seen.values("Authorization"), std::vector<std::string>{"Bearer tts-key"});
  }
  // Whatever the service sends with status 200 is the audio; this layer does not judge it.
  services.setSynthesisReply(StubResponse::text(200, std::string("not a wav\0\xff", 11)));
  auto odd = synthesize("x");
  ASSERT_TRUE(odd.ok()) << odd.error().text;
  EXPECT_EQ(*odd, std::string("not a wav\0\xff", 11));
}

TEST_F(Speech, RecognitionSendsTheRecordingInAFormWithAFreshBoundary) {
  // A 20-second utterance at the microphone's rate: the largest upload the program makes.
  const std::string wav = test::toneWAV(20s, 16000);
  // 20 s at 16000 samples of 2 bytes is 640000, plus a 44-byte WAV header.
  ASSERT_EQ(wav.size(), 640044u);
  std::set<std::string> boundaries;
  for (int i = 0; i < 2; ++i) {
    auto text = transcribe(wav);
    ASSERT_TRUE(text.ok()) << text.error().text;
    EXPECT_EQ(*text, test::kStubTranscript);

    const auto seen = services.recognition().requests().back();
    EXPECT_EQ(seen.target, "/v1/audio/transcriptions");
    EXPECT_EQ(seen.values("Authorization"), std::vector<std::string>{"Bearer stt-key"});
    const auto contentType = seen.values("Content-Type");
    ASSERT_EQ(contentType.size(), 1u);
    auto form = test::parseForm(contentType[0], seen.body);
    ASSERT_TRUE(form.ok()) << form.error().text;
    EXPECT_EQ(form->boundary.size(), 60u);
    EXPECT_TRUE(isLowerHex(form->boundary)) << form->boundary;
    boundaries.insert(form->boundary);

    // The parts are indexed below, so a wrong count has to stop the test here.
    ASSERT_EQ(form->parts.size(), 3u);
    const auto& model = form->parts[0];
    const auto& language = form->parts[1];
    const auto& file = form->parts[2];
    EXPECT_EQ(model.headers,
              (test::Headers{{"Content-Disposition", R"(form-data; name="model")"}}));
    EXPECT_EQ(model.body, test::kStubSTTModel);
    EXPECT_EQ(language.headers,
              (test::Headers{{"Content-Disposition", R"(form-data; name="language")"}}));
    EXPECT_EQ(language.body, "ru");
    EXPECT_EQ(
        file.headers,
        (test::Headers{{"Content-Disposition", R"(form-data; name="file"; filename="voice.wav")"},
                       {"Content-Type", "application/octet-stream"}}));
    EXPECT_EQ(file.body, wav);
  }
  // A boundary used twice would leave a single entry in the set.
  EXPECT_EQ(boundaries.size(), 2u);
}

TEST_F(Speech, RecognitionReplyText) {
  struct Case {
    std::string reply;
    std::string text;  // expected, when `fails` is false
    bool fails = false;
  };
  // Trimming covers Unicode spaces such as U+00A0 and U+3000, not just ASCII ones. A missing or
  // null text, or a null reply, counts as silence and gives an empty success; a wrong type or a
  // second value after the first is an error.
  const Case cases[] = {
      {R"({"text":"  привет, Тамиро\n\t"})", "привет, Тамиро"},
      {R"({"text":"\u00a0\u3000 да \r\n"})", "да"},
      {R"({"text":"  \n "})", ""},
      {R"({"text":""})", ""},
      {"{}", ""},
      {R"({"text":null})", ""},
      {"null", ""},
      {R"({"Text":"regardless of case","language":"ru","duration":1.5})", "regardless of case"},
      {"not json", "", true},
      {R"({"text":5})", "", true},
      {R"({"text":"a"} {"text":"b"})", "", true},
      {R"(["a"])", "", true},
  };
  for (const Case& c : cases) {
    services.setRecognitionReply(StubResponse::text(200, c.reply, "application/json"));
    auto text = transcribe(services.wav());
    if (c.fails) {
      ASSERT_FALSE(text.ok()) << c.reply;
      // The JSON reader's own error, unchanged.
      TextReply probe;
      // Decoding the same reply here yields the expected text, so the test follows the reader's
      // wording. Each failing case must fail in this decode as well, since its error is read
      // without a check.
      EXPECT_EQ(text.error().text, json::decode(c.reply, probe).error().text) << c.reply;
    } else {
      ASSERT_TRUE(text.ok()) << c.reply << ": " << text.error().text;
      EXPECT_EQ(*text, c.text) << c.reply;
    }
  }
}

TEST_F(Speech, ServiceErrorsPassThrough) {
  services.setSynthesisReply(StubResponse::text(500, R"({"error":"overloaded"})"));
  // Only 200 is success: a 201 is refused although its body holds a usable text.
  services.setRecognitionReply(StubResponse::text(201, R"({"text":"created"})"));
  auto audio = synthesize("x");
  ASSERT_FALSE(audio.ok());
  EXPECT_EQ(audio.error().text, apiError(services.synthesis(), 500));
  auto text = transcribe(services.wav());
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().text, apiError(services.recognition(), 201));

  cfg.sttURL = "";
  auto noURL = transcribe(services.wav());
  ASSERT_FALSE(noURL.ok());
  // A request with no URL set gives the client's own error, which recognition must pass on as it
  // is.
  HttpRequest same;
  same.method = "POST";
  EXPECT_EQ(noURL.error().text, loop.send(same).error().text);
}

// What a streamed synthesis hands over: its bytes, in how many reads, and how it ended.
struct Streamed {
  std::string bytes;
  std::size_t reads = 0;
  std::optional<std::string> error;
};

// A failure of the stream goes into `error` beside the bytes already received, which leaves the
// outer Result for a failure of the run itself. The configuration and the client are held by
// reference and must outlive the task.
Task<Result<Streamed>> readStream(const Config& cfg, const HttpClient& client, std::string text) {
  SpeechStream stream(cfg, client, co_await boost::asio::this_coro::executor, text);
  Streamed out;
  for (;;) {
    auto bytes = co_await stream.next();
    if (!bytes) {
      out.error = bytes.error().text;
      co_return out;
    }
    // An empty chunk marks the end of the body, so it is not counted as a read.
    if (bytes->empty()) co_return out;
    out.bytes += *bytes;
    ++out.reads;
  }
}

// The streamed synthesis sends the request `synthesize` sends, and hands over the body as it
// comes, up to a failure, which comes after the bytes that came before it.
TEST_F(Speech, StreamedSynthesisHandsOverTheBodyAsItComes) {
  const std::string wav = services.wav();
  const std::size_t head = 50;
  struct Case {
    const char* name;
    StubResponse reply;
    std::string bytes;
    bool inParts;
    std::optional<std::string> error;
  };
  // In the broken case the first 50 bytes are followed by one of three equal parts: a file of 350
  // bytes would give 50 + 300 / 3 = 150. `*` stands for an error whose wording is left open.
  const Case cases[] = {
      {"whole", StubResponse::text(200, wav, "audio/wav"), wav, false, std::nullopt},
      {"streamed", test::streamedSynthesis(wav, {.firstBytes = head, .parts = 3, .every = 30ms}), wav, true,
       std::nullopt},
      {"broken off", test::streamedSynthesis(wav, {.firstBytes = head, .parts = 3, .every = 30ms, .breakAfter = 1}),
       wav.substr(0, head + (wav.size() - head) / 3), true, "*"},
      {"refused", StubResponse::text(503, "busy"), "", false, apiError(services.synthesis(), 503)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services.setSynthesisReply(c.reply);
    const Result<Streamed> got = loop.run(readStream(cfg, loop.client, "Привет"));
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(got->bytes, c.bytes);
    if (c.inParts) {
      // Just a lower bound, because the socket may split or join what the service sent.
      EXPECT_GT(got->reads, 1u);
    }
    ASSERT_EQ(got->error.has_value(), c.error.has_value());
    if (c.error && *c.error != "*") {
      EXPECT_EQ(*got->error, *c.error);
    }
    // Taken before the plain call below, which adds a request of its own. That call's result does
    // not matter, as it may well be a failure.
    const auto streamedRequest = services.synthesis().requests().back();
    (void)synthesize("Привет");
    const auto wholeRequest = services.synthesis().requests().back();
    EXPECT_EQ(streamedRequest.body, wholeRequest.body);
    EXPECT_EQ(streamedRequest.headers, wholeRequest.headers);
  }
}

// A stop that came between two reads (no wait heard it) ends the next read at once, also while
// the service sends nothing: long before the client's limit would end the transfer.
TEST_F(Speech, AStopBetweenReadsEndsTheNextRead) {
  StubResponse silent = StubResponse::text(200, "");
  silent.action = StubResponse::Action::kHang;
  services.setSynthesisReply(silent);
  constexpr auto kLimit = 20s;
  test::HttpLoop shortLoop(kLimit);
  const auto start = std::chrono::steady_clock::now();
  // Both references are parameters, not captures: a coroutine keeps its parameters in its frame,
  // while captures stay in the lambda object.
  const auto got = shortLoop.run([](const Config& cfg, const HttpClient& client) -> Task<Result<std::string>> {
    SpeechStream stream(cfg, client, co_await boost::asio::this_coro::executor, "Привет");
    // `next` is handed over as a callable, so the read does not begin before the helper calls it.
    co_return co_await test::afterAStopBetweenWaits<Result<std::string>>([&] { return stream.next(); });
  }(cfg, shortLoop.client));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kLimit);
  ASSERT_FALSE(got.ok());
  // The kind tells a stop from a transfer that ran out of time.
  EXPECT_EQ(got.error().kind, ErrorKind::cancelled) << got.error().text;
}

}  // namespace
}  // namespace tamiro
