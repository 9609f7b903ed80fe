/*
 * Turns bytes into lower-case hex and base64, and base64 back into bytes. Both public decoders
 * share one loop that gathers four symbols into 24 bits and writes three bytes; a flag decides how
 * a short last group must end. A refused text yields an error with a byte offset and no partial
 * output.
 */
#include "util/encoding.hpp"

#include <array>
#include <cstdint>

namespace tamiro {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeB64Table() {
  std::array<std::int8_t, 256> t{};
  // -1 marks a byte outside the alphabet. "=" has it too, so the decoder must test for "=" before
  // it looks a byte up.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kB64Table = makeB64Table();

Error illegalAt(std::size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset));
}

bool isLineBreak(char c) { return c == '\r' || c == '\n'; }

// Decodes groups of four symbols; `padded` demands "=" to fill the last group. Line breaks are
// skipped wherever they stand: tools wrap long base64 at 76 columns and end it with one.
// Offsets in errors count every byte of the text, line breaks included.
Result<std::string> decode(std::string_view in, bool padded) {
  std::string out;
  out.reserve(in.size() / 4 * 3 + 3);
  std::size_t i = 0;
  const auto skipLineBreaks = [&] {
    while (i < in.size() && isLineBreak(in[i])) ++i;
  };
  for (;;) {
    // Each symbol adds six bits at the low end: "TWFu" is 19, 22, 5, 46, which gives 0x4D616E, the
    // bytes of "Man".
    std::uint32_t acc = 0;
    int n = 0;
    std::size_t last = 0;  // where the group's last symbol stands
    for (; n < 4; ++i) {
      skipLineBreaks();
      if (i == in.size()) break;
      const unsigned char c = static_cast<unsigned char>(in[i]);
      if (c == '=') break;
      const int v = kB64Table[c];
      if (v < 0) return illegalAt(i);
      acc = acc << 6 | static_cast<std::uint32_t>(v);
      last = i;
      ++n;
    }
    if (n == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      continue;
    }
    // Empty text, or text that ends on a group boundary, stops here; a "=" with no symbols before
    // it falls through to the error.
    if (n == 0 && i == in.size()) return out;
    // A short final group: 2 or 3 symbols, then padding (or the end, unpadded).
    if (n < 2) return illegalAt(i);
    // One symbol holds only six bits, less than a byte, so two or three remain here and the
    // padding is two or one.
    const std::size_t pad = 4 - static_cast<std::size_t>(n);
    if (padded) {
      std::size_t seen = 0;
      for (; i < in.size(); ++i) {
        if (isLineBreak(in[i])) continue;
        if (in[i] != '=' || seen == pad) return illegalAt(i);
        ++seen;
      }
      if (seen != pad) return illegalAt(in.size());
    } else if (i != in.size()) {
      return illegalAt(i);
    }
    // Moves the symbols to where a full group would have them. "TQ==" gives 0x4D0, then 0x4D0000,
    // the byte "M"; "TR==" gives 0x4D1000, whose leftover bits are not zero, so it is refused at
    // byte 1.
    acc <<= 6 * pad;
    if (n == 2 && (acc & 0xFFFF) != 0) return illegalAt(last);
    if (n == 3 && (acc & 0xFF) != 0) return illegalAt(last);
    out.push_back(static_cast<char>(acc >> 16));
    if (n == 3) out.push_back(static_cast<char>(acc >> 8));
    return out;
  }
}

}  // namespace

std::string hexLower(std::string_view bytes) {
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A plain char may be negative, and the shift would then index before the digit table.
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 15];
  }
  return out;
}

std::string base64Encode(std::string_view in, bool padded) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need 8 symbols. Unpadded output may be shorter.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = static_cast<unsigned char>(in[i]) << 16 |
                            static_cast<unsigned char>(in[i + 1]) << 8 |
                            static_cast<unsigned char>(in[i + 2]);
    out += {kB64[v >> 18], kB64[v >> 12 & 63], kB64[v >> 6 & 63], kB64[v & 63]};
  }
  const std::size_t rest = in.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero: "M" alone gives 0x4D0000, so "T" and "Q", then "==" when
    // padded.
    std::uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kB64[v >> 18];
    out += kB64[v >> 12 & 63];
    if (rest == 2) out += kB64[v >> 6 & 63];
    if (padded) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Result<std::string> base64Decode(std::string_view text) { return decode(text, true); }
Result<std::string> base64DecodeUnpadded(std::string_view text) { return decode(text, false); }

}  // namespace tamiro
