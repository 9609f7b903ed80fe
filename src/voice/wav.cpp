#include "voice/wav.hpp"

namespace tamiro {
namespace {

// Header fields after "RIFF" and its size that count towards that size: "WAVE", the format
// chunk (8 + 16 bytes) and the data chunk's id and size.
constexpr std::uint32_t kRIFFSizeOverData = kWAVHeaderBytes - 8;
constexpr std::uint32_t kFormatChunkBytes = 16;
constexpr std::uint16_t kFormatIntegerPCM = 1;

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

}  // namespace

std::string wrapWAV(std::string_view pcm) {
  const auto n = static_cast<std::uint32_t>(pcm.size());
  std::string out;
  out.reserve(kWAVHeaderBytes + pcm.size());
  out.append("RIFF");
  put32(out, n + kRIFFSizeOverData);
  out.append("WAVEfmt ");
  put32(out, kFormatChunkBytes);
  put16(out, kFormatIntegerPCM);
  put16(out, kChannels);
  put32(out, kSampleRate);
  put32(out, kBytesPerSecond);
  put16(out, kBytesPerSample);
  put16(out, kBitsPerSample);
  out.append("data");
  put32(out, n);
  out.append(pcm);
  return out;
}

}  // namespace tamiro
