// The little-endian fields of the RIFF/WAVE files the voice code writes and reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tamiro::le {

inline void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

// Low half first: 0x11223344 goes out as 44 33 22 11.
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

inline std::uint16_t get16(std::string_view s, std::size_t at) {
  // `s` must hold at least `at` + 2 bytes. Without the unsigned casts, a low byte of 0x80 could
  // sign-extend and spoil the high one.
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}

inline std::uint32_t get32(std::string_view s, std::size_t at) {
  // Widened before the shift, which keeps a high half of 0x8000 out of int's sign bit.
  return get16(s, at) | static_cast<std::uint32_t>(get16(s, at + 2)) << 16;
}

}  // namespace tamiro::le
