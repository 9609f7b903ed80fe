// The format the microphone is recorded in (16 kHz, mono, signed 16-bit little-endian PCM) and
// its WAV framing: the 44-byte header the recognition service needs in front of raw samples.
// Synthesized speech comes in whatever format the service chose; its headers are read by
// splitWAV (voice/wav_stream.hpp), never assumed to be this one.
//
// Pure: call from any thread; nothing blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tamiro {

inline constexpr std::uint32_t kSampleRate = 16000;
inline constexpr std::uint16_t kChannels = 1;
inline constexpr std::uint16_t kBitsPerSample = 16;
inline constexpr std::uint16_t kBytesPerSample = kBitsPerSample / 8 * kChannels;
inline constexpr std::uint32_t kBytesPerSecond = kSampleRate * kBytesPerSample;
inline constexpr std::size_t kWAVHeaderBytes = 44;

// A whole WAV file: the header stating the format above and `pcm`'s length, then `pcm`
// unchanged (no pad byte after an odd length).
std::string wrapWAV(std::string_view pcm);

}  // namespace tamiro
