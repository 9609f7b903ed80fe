#include "util/openssl_error.hpp"

#include <openssl/err.h>

#include <array>

namespace tamiro {
namespace {

// OpenSSL's texts fit in 256 bytes ("error:<code>:<library>:<function>:<reason>").
constexpr std::size_t kErrorTextBytes = 256;

}  // namespace

void clearOpensslErrors() { ERR_clear_error(); }

Error opensslError(const char* fallback) {
  // The oldest error is the cause; the later ones are the calls that passed it on.
  const unsigned long code = ERR_peek_error();
  if (code == 0) return Error(fallback);
  std::array<char, kErrorTextBytes> text{};
  ERR_error_string_n(code, text.data(), text.size());
  ERR_clear_error();
  return Error(text.data());
}

}  // namespace tamiro
