#include "util/ids.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "util/encoding.hpp"

namespace tamiro {

// OpenSSL's generator, seeded and reseeded from the kernel's: every command takes an id, and a
// system call for each would be a good part of a command's cost.
std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    std::fputs("random source failed\n", stderr);
    std::abort();  // no safe way on without a random source
  }
  return out;
}

std::string newID() {
  const std::string h = hexLower(randomBytes(16));
  std::string id;
  id.reserve(36);
  id.append(h, 0, 8).append(1, '-').append(h, 8, 4).append(1, '-').append(h, 12, 4);
  id.append(1, '-').append(h, 16, 4).append(1, '-').append(h, 20, 12);
  return id;
}

}  // namespace tamiro
