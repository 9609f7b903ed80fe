// Builds ZIP archives byte by byte for the archive tests, so that a test can declare what a
// real writer never would: sizes that differ from the data, a wrong CRC-32, symbolic links,
// MS-DOS directory bits, names with "..", "\" or ":". Entries are stored or raw deflate data
// given by the test; no ZIP64.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamiro::test {

inline constexpr std::uint8_t kCreatorDos = 0;
inline constexpr std::uint8_t kCreatorUnix = 3;
inline constexpr std::uint32_t kUnixFile = 0100644u << 16;
inline constexpr std::uint32_t kUnixDir = 040755u << 16;
inline constexpr std::uint32_t kUnixSymlink = 0120777u << 16;
inline constexpr std::uint32_t kDosDir = 0x10;
inline constexpr std::uint16_t kStored = 0;
inline constexpr std::uint16_t kDeflated = 8;

struct ZipEntry {
  std::string name;
  std::string data;  // the bytes as stored (raw deflate data when method is kDeflated)
  std::uint16_t method = kStored;
  std::optional<std::uint32_t> crc;   // default: CRC-32 of `data`
  std::optional<std::uint64_t> size;  // declared uncompressed size; default: data.size()
  std::uint8_t creator = kCreatorUnix;
  std::uint32_t attributes = kUnixFile;
};

inline ZipEntry file(std::string name, std::string data) {
  return ZipEntry{std::move(name), std::move(data)};
}

std::string buildZip(const std::vector<ZipEntry>& entries);

std::uint32_t crc32(std::string_view data, std::uint32_t crc = 0);
// CRC-32 of `n` zero bytes.
std::uint32_t crc32Zeros(std::uint64_t n);
// A raw deflate stream of `n` zero bytes, small even for large `n`.
std::string deflateZeros(std::uint64_t n);

}  // namespace tamiro::test
