#include "voice/vad.hpp"

#include <cmath>
#include <cstdint>

namespace tamiro {

double level(std::string_view pcm) noexcept {
  const std::size_t samples = pcm.size() / 2;
  if (samples == 0) return 0;
  const auto* b = reinterpret_cast<const unsigned char*>(pcm.data());
  // Squares are below 2^31 and a 64-bit integer sum is exact for any buffer that fits in
  // memory; it is also what a double sum gives while that stays below 2^53 (millions of
  // samples), and it vectorises.
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < samples; ++i) {
    const auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(b[2 * i]) |
                                             static_cast<std::uint16_t>(b[2 * i + 1]) << 8);
    sum += static_cast<std::int32_t>(s) * s;
  }
  return std::sqrt(static_cast<double>(sum) / static_cast<double>(samples));
}

bool Utterance::frame(std::string_view p) {
  const bool isVoiced = level(p) >= threshold;
  if (pcm.empty()) {
    if (!isVoiced) {
      if (pre.capacity() < kPreRollBytes + p.size()) pre.reserve(kPreRollBytes + p.size());
      pre.append(p);
      if (pre.size() > kPreRollBytes) pre.erase(0, pre.size() - kPreRollBytes);
      return true;
    }
    // One allocation for the whole utterance instead of regrowing it frame by frame.
    pcm.reserve(kMaxUtteranceBytes);
    pcm.assign(pre);
  }
  pcm.append(p);
  if (isVoiced) {
    ++voiced;
    silence = 0;
  } else {
    ++silence;
  }
  return silence < kSilentFramesToEnd && pcm.size() < kMaxUtteranceBytes;
}

}  // namespace tamiro
