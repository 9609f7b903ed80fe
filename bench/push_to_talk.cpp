// Push-to-talk through the real binary: its key pressed and let go with xdotool on a private X
// server (Xvfb; XTEST makes the same raw events a keyboard does), the microphone a private
// PulseAudio server's pipe source, the recognition, chat and synthesis services stand-ins.
//
//   bench-push_to_talk [--runs N] [--idle SECONDS]
//
// Figures (medians of N presses, milliseconds; a press or release is timed from the start of
// the xdotool that makes it, so each figure includes xdotool's own start, given beside them):
// - key down → the first sound in the capture: the microphone plays a staircase whose level
//   names each 10 ms of the stream, so the first samples of the recording uploaded for
//   recognition say when in the stream the capture began;
// - key up → the recognition request at the stand-in;
// - a press while an answer is spoken → the last sound at the null sink's monitor;
// - the service's CPU while idle with a game connected, in "ptt" and in "wake_word" (there
//   with its recorder), over --idle seconds, and how many child processes it runs then.
// Prints a summary and "RESULT <name> <value>" lines.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process.hpp"
#include "sink_monitor.hpp"
#include "support/addon.hpp"
#include "support/chat_stub.hpp"
#include "support/game.hpp"
#include "support/pulse.hpp"
#include "support/speech_stub.hpp"
#include "support/xvfb.hpp"
#include "util/json.hpp"
#include "voice/wav.hpp"

namespace {

using namespace std::chrono_literals;
using bench::Clock;
namespace t = tamiro::test;
using Ms = std::chrono::duration<double, std::milli>;

constexpr auto kHold = 1500ms;          // each measured press
constexpr auto kWaitLimit = 30s;        // for anything the service brings about
constexpr auto kSpokenBeforePress = 1s; // of the answer's speech before the press
constexpr auto kSpokenAnswer = 20s;     // the synthesis stand-in's audio
// The staircase: every 10 ms block of samples has the level kStairBase + kStairStep × its
// number, counting round every kStairSteps blocks (6 s).
constexpr std::size_t kStairBlockBytes = 320;
constexpr int kStairBase = 1000;
constexpr int kStairStep = 50;
constexpr int kStairSteps = 600;
// Where in the upload the level is read: 15 ms in, past the resamplers' first samples.
constexpr std::size_t kReadAtSample = 240;
constexpr const char* kHeard = "который час?";

std::string staircase(std::chrono::seconds d) {
  const std::size_t blocks = static_cast<std::size_t>(d.count()) * 100;
  std::string pcm;
  pcm.reserve(blocks * kStairBlockBytes);
  for (std::size_t b = 0; b < blocks; ++b) {
    const int v = kStairBase + kStairStep * static_cast<int>(b % kStairSteps);
    for (std::size_t i = 0; i < kStairBlockBytes / 2; ++i) {
      pcm.push_back(static_cast<char>(v & 0xFF));
      pcm.push_back(static_cast<char>((v >> 8) & 0xFF));
    }
  }
  return pcm;
}

int sampleAt(std::string_view pcm, std::size_t i) {
  return static_cast<std::int16_t>(static_cast<unsigned char>(pcm[2 * i]) |
                                   static_cast<unsigned char>(pcm[2 * i + 1]) << 8);
}

// The recognition stand-in: when each request came, and its WAV.
class Recognizer {
 public:
  Recognizer()
      : stub_([this](const t::StubRequest& r) {
          std::lock_guard lock(mu_);
          at_.push_back(Clock::now());
          auto form = t::parseForm(r.header("Content-Type").value_or(""), r.body);
          std::string wav;
          if (form)
            for (const auto& p : form->parts)
              if (p.name == "file") wav = p.body;
          wavs_.push_back(wav);
          return t::StubResponse::text(200, std::string(R"({"text":")") + kHeard + "\"}", "application/json");
        }) {}
  std::string url() const { return stub_.url("/v1/audio/transcriptions"); }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return at_.size();
  }
  std::optional<std::pair<Clock::time_point, std::string>> waitFor(std::size_t n) {
    const auto until = Clock::now() + kWaitLimit;
    while (Clock::now() < until) {
      {
        std::lock_guard lock(mu_);
        if (at_.size() > n) return std::make_pair(at_[n], wavs_[n]);
      }
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }

 private:
  std::mutex mu_;  // guards the fields below
  std::vector<Clock::time_point> at_;
  std::vector<std::string> wavs_;
  t::HttpStub stub_;  // last: its thread goes first
};

// The real service in "ptt" or "wake_word", with a game connected and its world add-on.
struct Service {
  bench::ScratchDir dir;
  unsigned short port = bench::freePort();
  std::optional<bench::Child> process;
  bench::Told told;
  t::WorldAddon addon;
  std::unique_ptr<t::GameClient> game;

  bool start(const std::string& micMode, const t::ChatStub& chat, const Recognizer& stt, const std::string& ttsURL) {
    std::ofstream(dir.file("config.json"))
        << R"({"listen":"127.0.0.1:)" << port << R"(","mic_mode":")" << micMode
        << R"(","llm_url":)" << tamiro::json::quote(chat.url()) << R"(,"llm_model":"bench","stt_url":)"
        << tamiro::json::quote(stt.url()) << R"(,"stt_model":"bench","voice_enabled":)"
        << (ttsURL.empty() ? "false" : "true") << R"(,"tts_url":)" << tamiro::json::quote(ttsURL)
        << R"(,"tts_model":"bench","tts_voice":"bench"})";
    auto started = bench::Child::start({bench::ownDir() + "/tamiro-native", "-config", dir.file("config.json")});
    if (started) process.emplace(std::move(*started));
    if (!process || !bench::waitListening(port, 10s)) return fail("the service did not start");
    t::GameClient::Options options;
    options.onTell = [this](const std::string& text) { told.add(text); };
    addon.attach(options);
    auto joined = t::GameClient::connect(port, options);
    if (!joined) return fail(joined.error().text);
    game = std::move(*joined);
    addon.bind(*game);
    if (!told.at(0)) return fail("no greeting");
    return true;
  }
  bool logged(const std::string& part) {
    std::ifstream in(dir.file("tamiro.log"));
    const std::string log((std::istreambuf_iterator<char>(in)), {});
    return log.find(part) != std::string::npos;
  }
  bool waitLogged(const std::string& part) {
    const auto until = Clock::now() + kWaitLimit;
    while (!logged(part))
      if (Clock::now() > until) return fail("the log never said: " + part);
      else std::this_thread::sleep_for(10ms);
    return true;
  }
  ~Service() {
    addon.unbind();
    game.reset();
    if (process) {
      process->terminate();
      process->wait(5s);
    }
  }
  static bool fail(const std::string& why) {
    std::fprintf(stderr, "push_to_talk: %s\n", why.c_str());
    return false;
  }
};

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The service's child processes, from /proc.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t c; in >> c;) out.push_back(c);
  return out;
}

struct Presses {
  std::vector<double> firstSound, toRecognition;
  std::vector<double> tool;  // xdotool's own time, from its start to its end
};

// N presses of kHold each with the staircase playing.
std::optional<Presses> measurePresses(int runs, t::PulseRig& rig, t::XServer& x) {
  t::ChatStub chat;
  Recognizer stt;
  Service s;
  if (!s.start("ptt", chat, stt, "") || !s.waitLogged("push-to-talk: F8 on X11 display " + x.display()))
    return std::nullopt;
  Presses p;
  for (int i = 0; i < runs; ++i) {
    chat.pushText("Полдень.");
    rig.clear();
    const std::uint64_t stairsAt = rig.play(staircase(30s));
    if (!rig.waitPosition(stairsAt + t::kRigBytesPerSecond, 10s)) return std::nullopt;
    const auto down = Clock::now();
    const std::uint64_t downAt = rig.position();
    if (!x.keyDown("F8")) return std::nullopt;
    p.tool.push_back(Ms(Clock::now() - down).count());
    std::this_thread::sleep_until(down + kHold);
    const auto up = Clock::now();
    if (!x.keyUp("F8")) return std::nullopt;
    const auto heard = stt.waitFor(static_cast<std::size_t>(i));
    if (!heard) return Service::fail("no recognition request"), std::nullopt;
    p.toRecognition.push_back(Ms(heard->first - up).count());

    const std::string_view pcm = std::string_view(heard->second).substr(std::min(heard->second.size(), tamiro::kWAVHeaderBytes));
    if (pcm.size() < 2 * (kReadAtSample + 1)) return Service::fail("an empty recording"), std::nullopt;
    const int level = sampleAt(pcm, kReadAtSample);
    const long step = std::lround(static_cast<double>(level - kStairBase) / kStairStep);
    // The block that was playing at the press, and the one read, within one round of the stairs.
    const long downBlock = static_cast<long>((downAt - stairsAt) / kStairBlockBytes);
    long block = downBlock - downBlock % kStairSteps + step;
    if (block < downBlock - kStairSteps / 2) block += kStairSteps;
    const double readAtMs = static_cast<double>(block) * 10 + 5;  // the middle of its block
    const double firstMs = readAtMs - static_cast<double>(kReadAtSample) / 16;
    p.firstSound.push_back(firstMs - static_cast<double>(downBlock) * 10 -
                           static_cast<double>((downAt - stairsAt) % kStairBlockBytes) / 32);
    if (!s.told.at(static_cast<std::size_t>(i) + 1)) return Service::fail("the question was not answered"), std::nullopt;
  }
  rig.clear();
  return p;
}

// N answers, each spoken for a second and then cut by a press.
std::optional<std::vector<double>> measureStops(int runs, t::PulseRig& rig, t::XServer& x, bench::Monitor& monitor) {
  t::ChatStub chat;
  Recognizer stt;
  t::HttpStub tts([](const t::StubRequest&) {
    return t::StubResponse::text(200, t::toneWAV(kSpokenAnswer, 16000), "audio/wav");
  });
  Service s;
  if (!s.start("ptt", chat, stt, tts.url("/v1/audio/speech")) ||
      !s.waitLogged("push-to-talk: F8 on X11 display " + x.display()))
    return std::nullopt;
  rig.clear();
  std::vector<double> out;
  for (int i = 0; i < runs; ++i) {
    chat.pushText("Сейчас расскажу длинную историю про этот лес.");
    const std::size_t told = s.told.count();
    const auto asked = Clock::now();
    s.game->chat("расскажи историю");
    if (!s.told.at(told)) return Service::fail("no answer"), std::nullopt;
    if (!monitor.heardFor(asked, kSpokenBeforePress)) return Service::fail("the answer was not heard"), std::nullopt;
    const auto pressed = Clock::now();
    if (!x.keyDown("F8")) return std::nullopt;
    const auto speech = monitor.speechSince(asked);
    if (!x.keyUp("F8")) return std::nullopt;
    if (!speech.last) return std::nullopt;
    out.push_back(Ms(*speech.last - pressed).count());
  }
  return out;
}

struct Idle {
  double percent = 0;  // of one core, the service and its children
  std::size_t children = 0;
};

std::optional<Idle> measureIdle(const std::string& micMode, std::chrono::seconds span) {
  t::ChatStub chat;
  Recognizer stt;
  Service s;
  if (!s.start(micMode, chat, stt, "")) return std::nullopt;
  std::this_thread::sleep_for(2s);  // settled: the wake-word recorder, if any, runs
  const pid_t pid = s.process->pid();
  auto cpuOf = [](const std::vector<pid_t>& pids) {
    double us = 0;
    for (pid_t p : pids)
      if (auto c = bench::cpuTime(p)) us += c->total();
    return us;
  };
  const double serviceStart = cpuOf({pid});
  std::vector<std::pair<pid_t, double>> childStart;
  for (pid_t c : childrenOf(pid)) childStart.emplace_back(c, cpuOf({c}));
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(span);
  double used = cpuOf({pid}) - serviceStart;
  const std::vector<pid_t> after = childrenOf(pid);
  // A child that began meanwhile counts from nothing.
  for (pid_t c : after) {
    double from = 0;
    for (const auto& [was, cpu] : childStart)
      if (was == c) from = cpu;
    used += cpuOf({c}) - from;
  }
  const double elapsed = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  return Idle{used / elapsed * 100, after.size()};
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  long idleSeconds = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--idle" && i + 1 < argc) idleSeconds = std::max(1, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: %s [--runs N] [--idle SECONDS]\n", argv[0]);
      return 2;
    }
  }
  auto rig = t::PulseRig::start();
  if (!rig) return Service::fail(rig.error().text), 1;
  auto x = t::XServer::start();
  if (!x) return Service::fail(x.error().text), 1;
  const t::DisplayVariable display((*x)->display());
  bench::Monitor monitor(**rig);
  if (!monitor.ok() || !monitor.waitHearing(10s)) return Service::fail("the monitor hears nothing"), 1;

  const auto presses = measurePresses(runs, **rig, **x);
  if (!presses) return 1;
  std::printf("Push-to-talk, median of %d press(es): key down -> first sound in the capture %.0f ms, "
              "key up -> recognition request %.0f ms\n",
              runs, median(presses->firstSound), median(presses->toRecognition));
  std::printf("RESULT ptt_first_sound_ms %.1f\n", median(presses->firstSound));
  std::printf("RESULT ptt_release_to_recognition_ms %.1f\n", median(presses->toRecognition));
  std::printf("RESULT ptt_xdotool_ms %.1f\n", median(presses->tool));

  const auto stops = measureStops(runs, **rig, **x, monitor);
  if (stops) {
    std::printf("Push-to-talk during a spoken answer: press -> silence %.0f ms\n", median(*stops));
    std::printf("RESULT ptt_press_to_silence_ms %.1f\n", median(*stops));
  }

  for (const char* mode : {"ptt", "wake_word"}) {
    const auto idle = measureIdle(mode, std::chrono::seconds(idleSeconds));
    if (!idle) return 1;
    std::printf("Idle with a game connected, %s: %.3f%% of a core, %zu child process(es)\n", mode, idle->percent,
                idle->children);
    std::printf("RESULT idle_%s_cpu_percent %.4f\n", mode, idle->percent);
    std::printf("RESULT idle_%s_children %zu\n", mode, idle->children);
  }
  return stops ? 0 : 1;
}
