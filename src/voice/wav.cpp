#include "voice/wav.hpp"

#include "voice/little_endian.hpp"

namespace tamiro {
namespace {

// Header fields after "RIFF" and its size that count towards that size: "WAVE", the format
// chunk (8 + 16 bytes) and the data chunk's id and size.
constexpr std::uint32_t kRIFFSizeOverData = kWAVHeaderBytes - 8;
constexpr std::uint32_t kFormatChunkBytes = 16;
constexpr std::uint16_t kFormatIntegerPCM = 1;

}  // namespace

std::string wrapWAV(std::string_view pcm) {
  const auto n = static_cast<std::uint32_t>(pcm.size());
  std::string out;
  out.reserve(kWAVHeaderBytes + pcm.size());
  out.append("RIFF");
  le::put32(out, n + kRIFFSizeOverData);
  out.append("WAVEfmt ");
  le::put32(out, kFormatChunkBytes);
  le::put16(out, kFormatIntegerPCM);
  le::put16(out, kChannels);
  le::put32(out, kSampleRate);
  le::put32(out, kBytesPerSecond);
  le::put16(out, kBytesPerSample);
  le::put16(out, kBitsPerSample);
  out.append("data");
  le::put32(out, n);
  out.append(pcm);
  return out;
}

}  // namespace tamiro
