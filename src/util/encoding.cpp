#include "util/encoding.hpp"

#include <array>
#include <cstdint>

namespace tamiro {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeB64Table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kB64Table = makeB64Table();

Error illegalAt(std::size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset));
}

// Decodes groups of four symbols; `padded` demands "=" to fill the last group.
Result<std::string> decode(std::string_view in, bool padded) {
  std::string out;
  out.reserve(in.size() / 4 * 3 + 3);
  std::size_t i = 0;
  while (i < in.size()) {
    std::uint32_t acc = 0;
    int n = 0;
    std::size_t start = i;
    for (; n < 4 && i < in.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(in[i]);
      if (c == '=') break;
      const int v = kB64Table[c];
      if (v < 0) return illegalAt(i);
      acc = acc << 6 | static_cast<std::uint32_t>(v);
      ++n;
    }
    if (n == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      continue;
    }
    // A short final group: 2 or 3 symbols, then padding (or the end, unpadded).
    if (n < 2) return illegalAt(n == 0 ? start : i);
    const std::size_t pad = 4 - static_cast<std::size_t>(n);
    if (padded) {
      if (in.size() - i != pad) return illegalAt(i);
      for (std::size_t k = i; k < in.size(); ++k)
        if (in[k] != '=') return illegalAt(k);
    } else if (i != in.size()) {
      return illegalAt(i);
    }
    acc <<= 6 * pad;
    if (n == 2 && (acc & 0xFFFF) != 0) return illegalAt(i - 1);
    if (n == 3 && (acc & 0xFF) != 0) return illegalAt(i - 1);
    out.push_back(static_cast<char>(acc >> 16));
    if (n == 3) out.push_back(static_cast<char>(acc >> 8));
    return out;
  }
  return out;
}

}  // namespace

std::string hexLower(std::string_view bytes) {
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 15];
  }
  return out;
}

std::string base64Encode(std::string_view in, bool padded) {
  std::string out;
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
