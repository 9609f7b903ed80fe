#include "voice/wav_stream.hpp"

#include <algorithm>
#include <cstdint>

namespace tamiro {
namespace {

constexpr std::size_t kChunkHeaderBytes = 8;
constexpr std::size_t kRIFFHeaderBytes = 12;  // "RIFF", its size, "WAVE"
// Inside a format chunk's contents: the bytes of one frame (a sample of every channel).
constexpr std::size_t kBlockAlignOffset = 12;
constexpr std::size_t kMinFormatBytes = 16;
// A length field of all ones (0xFFFFFFFF in either byte order): a stream's length is not known.
constexpr std::string_view kUnknownLength("\xFF\xFF\xFF\xFF", 4);

std::uint32_t get32(std::string_view s, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

std::size_t blockAlign(std::string_view format) {
  const std::string_view contents = format.substr(kChunkHeaderBytes);
  return static_cast<unsigned char>(contents[kBlockAlignOffset]) |
         static_cast<std::size_t>(static_cast<unsigned char>(contents[kBlockAlignOffset + 1])) << 8;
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
  out.append(format);
  if (format.size() % 2 == 1) out.push_back('\0');
  out.append("data");
  out.append(kUnknownLength);
  return out;
}

}  // namespace tamiro
