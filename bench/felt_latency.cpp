// Felt latency: how soon the player sees and hears an answer, with streamed answers off and on,
// in one run. The service is the real binary in a process of its own, speaking through the real
// ffplay into a private PulseAudio server whose null sink this program listens to through ffmpeg.
// The stand-ins keep the time of a cloud service: the chat model sends its first token 500 ms
// after the request and then a delta of 4 characters every 25 ms (a whole reply comes when the
// last delta would have), for an answer of four sentences and 300 characters whose first
// sentence has 54; synthesis answers after 200 ms + 4 ms per character with a WAV of a tone as
// long as the text spoken at 12 characters a second. A variant makes one tool round first;
// another, streamed, has a synthesis stand-in that streams its body as a service that
// synthesizes as it speaks: its first bytes (the header and the first character's samples) after
// 200 ms, then the samples of one more character every 4 ms.
//
//   bench-felt_latency [--runs N] [--only VARIANT]
//
// Per mode and variant (the median of N questions): question → first told piece, question →
// first sound, the longest silence between the first and the last sound, question → last sound.
// Prints a summary and "RESULT <name> <value>" lines (milliseconds).
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "process.hpp"
#include "sink_monitor.hpp"
#include "support/addon.hpp"
#include "support/chat_stub.hpp"
#include "support/game.hpp"
#include "support/pulse.hpp"
#include "support/speech_stub.hpp"
#include "util/json.hpp"
#include "util/unicode.hpp"
#include "voice/child_process.hpp"
#include "voice/vad.hpp"

namespace {

using namespace std::chrono_literals;
using bench::Clock;
namespace t = tamiro::test;
using Ms = std::chrono::duration<double, std::milli>;

const std::vector<std::string> kSentences = {
    "Вокруг тебя густой лес, а солнце уже садится за холмы.",
    "Справа течёт широкая река, за ней видна деревня жителей, там есть кузнец и библиотекарь.",
    "Слева начинается тёмная пещера, и оттуда слышно, как стучат кости скелетов!",
    "Хочешь, я пойду с тобой первым и буду освещать дорогу факелом, пока не стемнело?",
};
constexpr auto kFirstToken = 500ms;
constexpr auto kDeltaEvery = 25ms;
constexpr std::size_t kDeltaChars = 4;
constexpr auto kSynthesisBase = 200ms;
constexpr auto kSynthesisPerChar = 4ms;
constexpr int kSpokenCharsPerSecond = 12;
constexpr std::uint32_t kRate = 16000;
constexpr std::size_t kWAVHeader = 44;  // the synthesis stand-in's header

std::string answerText() {
  std::string s;
  for (const auto& x : kSentences) s += (s.empty() ? "" : " ") + x;
  return s;
}

std::size_t chars(std::string_view s) { return tamiro::unicode::countCodePoints(s); }

// The deltas of `text`, 4 characters each.
std::vector<std::string> deltasOf(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::string_view d = tamiro::unicode::firstCodePoints(text, kDeltaChars);
    out.emplace_back(d);
    text.remove_prefix(d.size());
  }
  return out;
}

// A reply streamed at the stand-in's pace.
t::StubResponse streamedReply(const std::vector<std::string>& chunks) {
  t::StubResponse r = t::eventStream(chunks, kDeltaEvery);
  r.parts.front().pause = kFirstToken;
  return r;
}

// The same reply sent whole, when its last delta would have been.
t::StubResponse wholeReply(std::string body, std::size_t chunks) {
  t::StubResponse r = t::StubResponse::text(200, std::move(body), "application/json");
  r.delay = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstToken + kDeltaEvery * (chunks - 1));
  return r;
}

t::StubResponse textReply(bool stream) {
  std::vector<std::string> chunks;
  for (const auto& d : deltasOf(answerText())) chunks.push_back(t::contentChunk(d));
  chunks.push_back(t::finishChunk("stop"));
  return stream ? streamedReply(chunks) : wholeReply(t::textReply(answerText()), chunks.size());
}

t::StubResponse toolReply(bool stream) {
  const std::string args = t::actionArguments("look", "{}");
  std::vector<std::string> chunks;
  bool first = true;
  for (const auto& d : deltasOf(args)) {
    chunks.push_back(t::toolCallChunk(0, first ? "call-1" : "", first ? "tamiro_action" : "", d));
    first = false;
  }
  chunks.push_back(t::finishChunk("tool_calls"));
  return stream ? streamedReply(chunks) : wholeReply(t::toolReply({{"call-1", args}}), chunks.size());
}

// When the stand-in has sent the white space after the first sentence, from its request.
Ms firstSentenceAt() {
  const std::size_t through = chars(kSentences[0]) + 1;
  const std::size_t delta = (through + kDeltaChars - 1) / kDeltaChars - 1;
  return Ms(kFirstToken + kDeltaEvery * delta);
}

Ms synthesisTime(std::string_view text) { return Ms(kSynthesisBase + kSynthesisPerChar * chars(text)); }

// The synthesis stand-in.
t::StubResponse synthesize(const t::StubRequest& r) {
  auto v = tamiro::json::parse(r.body);
  std::string input;
  if (v && v->is_object())
    if (auto s = tamiro::json::stringMember(v->get_object(), "input")) input = *s;
  const auto n = static_cast<long>(chars(input));
  t::StubResponse reply =
      t::StubResponse::text(200, t::toneWAV(std::chrono::milliseconds(n * 1000 / kSpokenCharsPerSecond), kRate), "audio/wav");
  reply.delay = std::chrono::duration_cast<std::chrono::milliseconds>(kSynthesisBase + kSynthesisPerChar * n);
  return reply;
}

// The synthesis stand-in that streams its body.
t::StubResponse synthesizeStreaming(const t::StubRequest& r) {
  auto v = tamiro::json::parse(r.body);
  std::string input;
  if (v && v->is_object())
    if (auto s = tamiro::json::stringMember(v->get_object(), "input")) input = *s;
  const std::size_t n = std::max<std::size_t>(1, chars(input));
  const std::string wav = t::toneWAV(std::chrono::milliseconds(n * 1000 / kSpokenCharsPerSecond), kRate);
  const std::size_t perChar = (wav.size() - kWAVHeader) / n;
  return t::streamedSynthesis(wav, {.first = kSynthesisBase, .firstBytes = kWAVHeader + perChar, .parts = n - 1,
                                    .every = kSynthesisPerChar});
}

struct Figures {
  std::vector<double> firstTold, firstSound, longestGap, lastSound;
};

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string configText(unsigned short port, const std::string& llmURL, const std::string& ttsURL, bool stream) {
  return R"({"listen":"127.0.0.1:)" + std::to_string(port) + R"(","llm_url":)" + tamiro::json::quote(llmURL) +
         R"(,"llm_model":"bench-model","mic_mode":"off","voice_enabled":true,"tts_url":)" +
         tamiro::json::quote(ttsURL) + R"(,"tts_model":"bench-tts","tts_voice":"bench","stream_answers":)" +
         (stream ? "true" : "false") + "}";
}

// One mode and variant: the service started, `runs` questions asked, its figures.
std::optional<Figures> measure(bool stream, bool toolRound, int runs, bench::Monitor& monitor, const std::string& ttsURL) {
  bench::ScratchDir dir;
  t::ChatStub chat;
  const unsigned short port = bench::freePort();
  std::ofstream(dir.file("config.json")) << configText(port, chat.url(), ttsURL, stream);
  auto service = bench::Child::start({bench::ownDir() + "/tamiro-native", "-config", dir.file("config.json")});
  if (!service || !bench::waitListening(port, 10s)) {
    std::fprintf(stderr, "felt_latency: the service did not start\n");
    return std::nullopt;
  }
  bench::Told told;
  t::WorldAddon addon;
  t::GameClient::Options options;
  options.onTell = [&told](const std::string& text) { told.add(text); };
  addon.attach(options);
  auto game = t::GameClient::connect(port, options);
  if (!game) {
    std::fprintf(stderr, "felt_latency: %s\n", game.error().text.c_str());
    return std::nullopt;
  }
  addon.bind(**game);
  if (!told.at(0)) {
    std::fprintf(stderr, "felt_latency: no greeting\n");
    return std::nullopt;
  }

  Figures f;
  const std::size_t pieces = stream ? kSentences.size() : 1;
  for (int q = 0; q < runs; ++q) {
    if (toolRound) chat.push(toolReply(stream));
    chat.push(textReply(stream));
    const std::size_t before = told.count();
    const auto asked = Clock::now();
    (*game)->chat("Тамиро, что вокруг?");
    const auto first = told.at(before);
    const auto last = told.at(before + pieces - 1);
    if (!first || !last || told.text(before + pieces - 1).find("стемнело?") == std::string::npos) {
      std::fprintf(stderr, "felt_latency: question %d was not answered as expected: %s\n", q + 1,
                   told.text(told.count() - 1).c_str());
      return std::nullopt;
    }
    const auto speech = monitor.speechSince(asked);
    if (!speech.first) {
      std::fprintf(stderr, "felt_latency: question %d was not heard\n", q + 1);
      return std::nullopt;
    }
    f.firstTold.push_back(Ms(*first - asked).count());
    f.firstSound.push_back(Ms(*speech.first - asked).count());
    f.longestGap.push_back(speech.longestGap.count());
    f.lastSound.push_back(Ms(*speech.last - asked).count());
  }
  addon.unbind();
  game->reset();
  service->terminate();
  service->wait(5s);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  std::string only;  // one variant alone, by its name in the table
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (std::string_view(argv[i]) == "--only" && i + 1 < argc) only = argv[++i];
    else {
      std::fprintf(stderr, "usage: %s [--runs N] [--only VARIANT]\n", argv[0]);
      return 2;
    }
  }
  auto rig = t::PulseRig::start();
  if (!rig) {
    std::fprintf(stderr, "felt_latency: %s\n", rig.error().text.c_str());
    return 1;
  }
  bench::Monitor monitor(**rig);
  if (!monitor.ok() || !monitor.waitHearing(10s)) {
    std::fprintf(stderr, "felt_latency: the monitor hears nothing\n");
    return 1;
  }
  t::HttpStub tts(synthesize);

  std::printf("Felt latency, median of %d question(s) each, milliseconds from the question\n", runs);
  std::printf("%-22s %12s %12s %12s %12s\n", "", "first told", "first sound", "longest gap", "last sound");
  for (const bool toolRound : {false, true}) {
    for (const bool stream : {false, true}) {
      const std::string name = std::string(stream ? "stream" : "whole") + (toolRound ? "_tool" : "");
      if (!only.empty() && only != name) continue;
      const auto f = measure(stream, toolRound, runs, monitor, tts.url("/v1/audio/speech"));
      if (!f) return 1;
      std::printf("%-22s %12.0f %12.0f %12.0f %12.0f\n", name.c_str(), median(f->firstTold), median(f->firstSound),
                  median(f->longestGap), median(f->lastSound));
      std::printf("RESULT felt_%s_first_told_ms %.1f\n", name.c_str(), median(f->firstTold));
      std::printf("RESULT felt_%s_first_sound_ms %.1f\n", name.c_str(), median(f->firstSound));
      std::printf("RESULT felt_%s_longest_gap_ms %.1f\n", name.c_str(), median(f->longestGap));
      std::printf("RESULT felt_%s_last_sound_ms %.1f\n", name.c_str(), median(f->lastSound));
    }
  }
  if (only.empty() || only == "stream_synthstream") {
    t::HttpStub streamingTTS(synthesizeStreaming);
    const auto f = measure(true, false, runs, monitor, streamingTTS.url("/v1/audio/speech"));
    if (!f) return 1;
    std::printf("%-22s %12.0f %12.0f %12.0f %12.0f\n", "stream_synthstream", median(f->firstTold),
                median(f->firstSound), median(f->longestGap), median(f->lastSound));
    std::printf("RESULT felt_stream_synthstream_first_told_ms %.1f\n", median(f->firstTold));
    std::printf("RESULT felt_stream_synthstream_first_sound_ms %.1f\n", median(f->firstSound));
    std::printf("RESULT felt_stream_synthstream_longest_gap_ms %.1f\n", median(f->longestGap));
    std::printf("RESULT felt_stream_synthstream_last_sound_ms %.1f\n", median(f->lastSound));
    std::printf("RESULT felt_synthesis_first_bytes_ms %.1f\n", Ms(kSynthesisBase).count());
  }
  // The stand-ins' own schedule, for the targets.
  std::printf("RESULT felt_model_first_sentence_ms %.1f\n", firstSentenceAt().count());
  std::printf("RESULT felt_first_piece_synthesis_ms %.1f\n", synthesisTime(kSentences[0]).count());
  return 0;
}
