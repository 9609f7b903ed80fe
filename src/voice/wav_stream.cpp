#include "voice/wav_stream.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "voice/little_endian.hpp"

namespace tamiro {
namespace {

using le::get16;
using le::get32;
using le::put16;
using le::put32;

constexpr std::size_t kChunkHeaderBytes = 8;
constexpr std::size_t kRIFFHeaderBytes = 12;  // "RIFF", its size, "WAVE"
// Inside a format chunk's contents: the format's tag, channels, sample rate, the bytes of one
// frame (a sample of every channel), bits per sample and, for the extensible format, the tag of
// its sub-format (the first two bytes of its GUID).
constexpr std::size_t kTagOffset = 0;
constexpr std::size_t kChannelsOffset = 2;
constexpr std::size_t kRateOffset = 4;
constexpr std::size_t kBlockAlignOffset = 12;
constexpr std::size_t kBitsOffset = 14;
constexpr std::size_t kSubFormatOffset = 24;
constexpr std::size_t kMinFormatBytes = 16;
constexpr std::uint16_t kIntegerPCM = 1;
constexpr std::uint16_t kFloatPCM = 3;
constexpr std::uint16_t kExtensible = 0xFFFE;
constexpr std::size_t kFloatBytes = 4;
// A length field of all ones (0xFFFFFFFF in either byte order): a stream's length is not known.
constexpr std::string_view kUnknownLength("\xFF\xFF\xFF\xFF", 4);

std::size_t blockAlign(std::string_view format) { return get16(format.substr(kChunkHeaderBytes), kBlockAlignOffset); }

// The bytes of one integer sample in `format` (1 to 4, whole bytes only); none for another format.
std::optional<std::size_t> integerWidth(std::string_view format) {
  const std::string_view c = format.substr(kChunkHeaderBytes);
  const std::uint16_t tag = get16(c, kTagOffset);
  const bool integer = tag == kIntegerPCM || (tag == kExtensible && c.size() >= kSubFormatOffset + 2 &&
                                              get16(c, kSubFormatOffset) == kIntegerPCM);
  const std::size_t channels = get16(c, kChannelsOffset);
  if (!integer || channels == 0 || blockAlign(format) % channels != 0) return std::nullopt;
  const std::size_t width = blockAlign(format) / channels;
  if (width < 1 || width > kFloatBytes || get16(c, kBitsOffset) != width * 8) return std::nullopt;
  return width;
}

// One integer sample of `width` bytes, little-endian (8-bit samples are unsigned), on -1…1.
float sampleValue(const unsigned char* at, std::size_t width) {
  if (width == 1) return static_cast<float>(static_cast<int>(at[0]) - 128) / 128.0F;
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < width; ++i) bits |= static_cast<std::uint32_t>(at[i]) << (8 * (i + kFloatBytes - width));
  // Shifted to the top, the sample is a 32-bit one.
  return static_cast<float>(static_cast<std::int32_t>(bits)) / 2147483648.0F;
}

}  // namespace

std::optional<WAVParts> splitWAV(std::string_view wav) {
  if (wav.size() < kRIFFHeaderBytes || wav.substr(0, 4) != "RIFF" || wav.substr(8, 4) != "WAVE") return std::nullopt;
  std::optional<std::string_view> format;
  std::size_t at = kRIFFHeaderBytes;
  while (wav.size() - at >= kChunkHeaderBytes) {
    const std::string_view id = wav.substr(at, 4);
    const std::uint64_t size = get32(wav, at + 4);
    const std::size_t body = at + kChunkHeaderBytes;
    if (id == "data") {
      if (!format) return std::nullopt;
      const std::size_t align = blockAlign(*format);
      std::string_view pcm = wav.substr(body, static_cast<std::size_t>(std::min<std::uint64_t>(size, wav.size() - body)));
      // A part of a frame at the end would shift every frame after it in the stream.
      if (align > 1) pcm = pcm.substr(0, pcm.size() - pcm.size() % align);
      return WAVParts{*format, pcm};
    }
    // Chunks are padded to an even length.
    const std::uint64_t next = body + size + (size & 1);
    if (next > wav.size()) return std::nullopt;
    if (id == "fmt ") {
      if (size < kMinFormatBytes) return std::nullopt;
      format = wav.substr(at, kChunkHeaderBytes + static_cast<std::size_t>(size));
    }
    at = static_cast<std::size_t>(next);
  }
  return std::nullopt;
}

void ArrivingWAV::add(std::string_view bytes) {
  if (open()) {
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size()));
    pending_.append(bytes.substr(0, take));
    left_ -= take;
    return;
  }
  held_.append(bytes);
  const auto parts = splitWAV(held_);
  if (!parts) return;
  format_ = std::string(parts->format);
  align_ = std::max<std::size_t>(1, blockAlign(*format_));
  const auto at = static_cast<std::size_t>(parts->pcm.data() - held_.data());
  left_ = get32(held_, at - 4);
  const std::string rest = held_.substr(at);
  held_.clear();
  add(rest);
}

std::string ArrivingWAV::takeSamples() {
  const std::size_t whole = pending_.size() - pending_.size() % align_;
  std::string out = pending_.substr(0, whole);
  pending_.erase(0, whole);
  return out;
}

std::string streamHeader(std::string_view format) {
  std::string out("RIFF");
  out.append(kUnknownLength);
  out.append("WAVE");
  if (integerWidth(format)) {
    const std::string_view c = format.substr(kChunkHeaderBytes);
    const std::uint16_t channels = get16(c, kChannelsOffset);
    const std::uint32_t rate = get32(c, kRateOffset);
    const auto frame = static_cast<std::uint16_t>(channels * kFloatBytes);
    out.append("fmt ");
    put32(out, kMinFormatBytes);
    put16(out, kFloatPCM);
    put16(out, channels);
    put32(out, rate);
    put32(out, rate * frame);
    put16(out, frame);
    put16(out, kFloatBytes * 8);
  } else {
    out.append(format);
    if (format.size() % 2 == 1) out.push_back('\0');
  }
  out.append("data");
  out.append(kUnknownLength);
  return out;
}

std::string streamSamples(std::string_view format, std::string_view pcm) {
  const auto width = integerWidth(format);
  if (!width) return std::string(pcm);
  const std::size_t n = pcm.size() / *width;
  std::string out(n * kFloatBytes, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(pcm.data());
  for (std::size_t i = 0; i < n; ++i) {
    const auto bits = std::bit_cast<std::uint32_t>(sampleValue(in + i * *width, *width));
    for (std::size_t b = 0; b < kFloatBytes; ++b) out[i * kFloatBytes + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  return out;
}

}  // namespace tamiro
