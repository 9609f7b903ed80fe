// The text and audio-frame rules on the hot paths: every chat line goes through `chatQuestion`,
// every transcript through `wakeQuestion`, and every 100-millisecond microphone frame through
// `level` and `Utterance::frame` (which must stay far below the frame's own 100 ms; aim: < 5 µs).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "dialogue/addressing.hpp"
#include "util/unicode.hpp"
#include "voice/vad.hpp"
#include "voice/wake_word.hpp"

namespace {

using namespace tamiro;

void BM_AddressedChatLine(benchmark::State& state) {
  const std::string line = "  Тамиро, построй мне, пожалуйста, домик из дуба возле озера!  ";
  for (auto _ : state) benchmark::DoNotOptimize(addressed(line));
}
BENCHMARK(BM_AddressedChatLine);

void BM_ChatQuestionPlainLine(benchmark::State& state) {
  const std::string line = "кто-нибудь видел, куда ушёл мой волк? он был возле дома";
  for (auto _ : state) benchmark::DoNotOptimize(chatQuestion(line, true));
}
BENCHMARK(BM_ChatQuestionPlainLine);

void BM_WakeQuestionTranscript(benchmark::State& state) {
  const std::string text = "Ну что, Тамиро, сколько сейчас времени в игре и когда наступит ночь?";
  for (auto _ : state) benchmark::DoNotOptimize(wakeQuestion(text, "Шарик"));
}
BENCHMARK(BM_WakeQuestionTranscript);

void BM_WakeQuestionNoName(benchmark::State& state) {
  const std::string text =
      "Так, сначала надо найти железо, потом сделать кирку и спуститься в шахту поглубже.";
  for (auto _ : state) benchmark::DoNotOptimize(wakeQuestion(text, "Шарик"));
}
BENCHMARK(BM_WakeQuestionNoName);

std::string noiseFrame(std::uint32_t seed, int amplitude) {
  std::string f(kFrameBytes, '\0');
  for (std::size_t i = 0; i + 1 < f.size(); i += 2) {
    seed = seed * 1664525u + 1013904223u;
    const auto s = static_cast<std::uint16_t>(static_cast<int>(seed >> 16) % (2 * amplitude + 1) - amplitude);
    f[i] = static_cast<char>(s & 0xFF);
    f[i + 1] = static_cast<char>(s >> 8);
  }
  return f;
}

void BM_LevelFrame(benchmark::State& state) {
  const std::string f = noiseFrame(1, 3000);
  for (auto _ : state) benchmark::DoNotOptimize(level(f));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}
BENCHMARK(BM_LevelFrame);

// A realistic window: silence, then speech, then the silence that ends it; a fresh utterance per
// window, as the audio loop makes. Reported per frame.
void BM_UtteranceFramePerFrame(benchmark::State& state) {
  const std::string quiet = noiseFrame(2, 50);
  const std::string loud = noiseFrame(3, 3000);
  constexpr int kQuietBefore = 20, kSpeech = 30;
  std::int64_t frames = 0;
  for (auto _ : state) {
    Utterance u;
    u.threshold = 300;
    for (int i = 0; i < kQuietBefore; ++i) u.frame(quiet);
    for (int i = 0; i < kSpeech; ++i) u.frame(loud);
    while (u.frame(quiet)) {
    }
    frames += kQuietBefore + kSpeech + kSilentFramesToEnd;
    benchmark::DoNotOptimize(u.pcm.data());
  }
  state.counters["frame"] = benchmark::Counter(static_cast<double>(frames),
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_UtteranceFramePerFrame);

void BM_CountCodePoints(benchmark::State& state) {
  std::string text;
  while (text.size() < 4000) text += "Тамиро отвечает: в игре сейчас полдень, ночь через 7 минут. ";
  for (auto _ : state) benchmark::DoNotOptimize(unicode::countCodePoints(text));
}
BENCHMARK(BM_CountCodePoints);

}  // namespace
