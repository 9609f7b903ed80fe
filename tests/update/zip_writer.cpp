/*
 * Lays out each ZIP entry twice, as a local header with its data and as a directory record kept
 * aside, then appends the directory and the end record that points at it. Long runs of zeros get
 * their checksum and their compressed form without the run ever being held in memory: crc32Zeros
 * raises a matrix to a power, and deflateZeros sends a literal and back-references through
 * BitWriter. All header fields go through put16 and put32, low byte first.
 */
#include "update/zip_writer.hpp"

#include <array>

namespace tamiro::test {
namespace {

constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kEndOfCentral = 0x06054b50;
constexpr std::uint16_t kVersion = 20;
constexpr std::uint16_t kDosDate = 0x21;  // 1980-01-01
constexpr std::uint32_t kCrcPolynomial = 0xEDB88320;

// Keeps only the low 16 bits of v. Through put32, 0x04034b50 comes out as the bytes 50 4B 03 04.
void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// Entry i is the effect of eight single-bit steps on the byte i. For i = 128 seven shifts leave 1,
// and the eighth step turns that into kCrcPolynomial itself. The table is built on the first call
// and shared afterwards.
const std::array<std::uint32_t, 256>& crcTable() {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? kCrcPolynomial ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

// Zero bytes act on the CRC register as a linear map over GF(2); n of them is that map to the
// n-th power, found by repeated squaring (the method of zlib's crc32_combine).
using Matrix = std::array<std::uint32_t, 32>;

// m[i] is the image of bit i, so the result is the XOR of the columns whose bits are set in v: v =
// 5 gives m[0] ^ m[2].
std::uint32_t times(const Matrix& m, std::uint32_t v) {
  std::uint32_t sum = 0;
  for (int i = 0; v != 0; ++i, v >>= 1)
    if (v & 1) sum ^= m[i];
  return sum;
}

// Column i of the square is the map applied to its own column i, that is, applied twice to bit i.
Matrix square(const Matrix& m) {
  Matrix out{};
  for (int i = 0; i < 32; ++i) out[i] = times(m, m[i]);
  return out;
}

// Fixed-Huffman deflate output: bits go out least significant first, Huffman codes most
// significant bit first.
class BitWriter {
 public:
  void bits(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) bit((value >> i) & 1);
  }
  void code(std::uint32_t value, int length) {
    for (int i = length - 1; i >= 0; --i) bit((value >> i) & 1);
  }
  // Unused high bits of a last partial byte stay zero. The buffer is moved out, so call this once,
  // after the last bit.
  std::string finish() {
    if (used_ > 0) out_ += static_cast<char>(acc_);
    return std::move(out_);
  }

 private:
  void bit(std::uint32_t b) {
    acc_ |= b << used_;
    if (++used_ == 8) {
      out_ += static_cast<char>(acc_);
      acc_ = 0;
      used_ = 0;
    }
  }
  std::string out_;
  std::uint32_t acc_ = 0;
  int used_ = 0;
};

}  // namespace

// The register is inverted on entry and on return, so an earlier result can be passed as crc to go
// on: crc32("b", crc32("a")) equals crc32("ab").
std::uint32_t crc32(std::string_view data, std::uint32_t crc) {
  const auto& t = crcTable();
  crc = ~crc;
  for (unsigned char c : data) crc = t[(crc ^ c) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

std::uint32_t crc32Zeros(std::uint64_t n) {
  // For one zero bit, bit 0 falls out and brings in the polynomial, while bit i moves down to i -
  // 1. Three squarings then take the map from 1 bit to 2, 4 and 8.
  Matrix power{};  // one zero bit
  power[0] = kCrcPolynomial;
  for (int i = 1; i < 32; ++i) power[i] = 1u << (i - 1);
  for (int i = 0; i < 3; ++i) power = square(power);  // one zero byte
  std::uint32_t reg = 0xFFFFFFFF;
  // Walks the binary digits of n while power covers 1, 2, 4... bytes. For n = 5 it applies the
  // maps for 1 and 4 bytes.
  for (; n != 0; n >>= 1) {
    if (n & 1) reg = times(power, reg);
    power = square(power);
  }
  return ~reg;
}

std::string deflateZeros(std::uint64_t n) {
  constexpr std::uint32_t kLiteralZero = 0x30;  // 8-bit code of literal 0
  constexpr std::uint32_t kLength258 = 0xC5;    // 8-bit code of length symbol 285
  constexpr std::uint32_t kMaxMatch = 258;
  BitWriter w;
  w.bits(1, 1);  // final block
  w.bits(1, 2);  // fixed Huffman codes
  // A match at distance 1 copies the byte before it, so the first zero must go out as a literal.
  // For n = 600 that leaves 599: two matches cover 516 and 83 literals follow. For n = 0 only the
  // end of block is written.
  if (n > 0) {
    w.code(kLiteralZero, 8);
    --n;
  }
  for (; n >= kMaxMatch; n -= kMaxMatch) {
    w.code(kLength258, 8);
    w.code(0, 5);  // distance 1
  }
  for (; n > 0; --n) w.code(kLiteralZero, 8);
  w.code(0, 7);  // end of block
  return w.finish();
}

std::string buildZip(const std::vector<ZipEntry>& entries) {
  std::string out;
  std::string central;
  for (const ZipEntry& e : entries) {
    const std::uint32_t crc = e.crc.value_or(crc32(e.data));
    const auto size = static_cast<std::uint32_t>(e.size.value_or(e.data.size()));
    // Taken before the local header is appended, since the directory record must point at that
    // header's first byte.
    const auto offset = static_cast<std::uint32_t>(out.size());

    put32(out, kLocalHeader);
    put16(out, kVersion);
    put16(out, 0);  // flags
    put16(out, e.method);
    put16(out, 0);  // time
    put16(out, kDosDate);
    put32(out, crc);
    // The stored size is the real length of the data even when the entry declares another
    // uncompressed size; readers need it to find the next entry.
    put32(out, static_cast<std::uint32_t>(e.data.size()));
    put32(out, size);
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, 0);  // extra
    out += e.name;
    out += e.data;

    put32(central, kCentralHeader);
    // The creator goes in the high byte and decides how the attributes are read: kCreatorUnix
    // gives 0x0314.
    put16(central, (std::uint32_t{e.creator} << 8) | kVersion);
    put16(central, kVersion);
    put16(central, 0);
    put16(central, e.method);
    put16(central, 0);
    put16(central, kDosDate);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(e.data.size()));
    put32(central, size);
    put16(central, static_cast<std::uint32_t>(e.name.size()));
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, e.attributes);
    put32(central, offset);
    central += e.name;
  }
  const auto centralOffset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, kEndOfCentral);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, centralOffset);
  put16(out, 0);  // comment
  return out;
}

}  // namespace tamiro::test
