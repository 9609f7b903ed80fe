#include "util/ids.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "util/encoding.hpp"

namespace tamiro {

namespace {

void fill(unsigned char* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    std::fputs("random source failed\n", stderr);
    std::abort();  // no safe way on without a random source
  }
}

// Every command takes an id, and OpenSSL's generator asks the kernel for the process id on each
// call (to notice a fork): drawn sixty-four ids at a time, that system call is not a
// noticeable part of a command's cost any more. Per thread, so no lock.
std::string idBytes() {
  constexpr std::size_t kID = 16;
  thread_local std::array<unsigned char, kID * 64> pool;
  thread_local std::size_t used = pool.size();
  if (used == pool.size()) {
    fill(pool.data(), pool.size());
    used = 0;
  }
  std::string out(reinterpret_cast<const char*>(pool.data() + used), kID);
  used += kID;
  return out;
}

}  // namespace

// OpenSSL's generator, seeded and reseeded from the kernel's.
std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
  fill(reinterpret_cast<unsigned char*>(out.data()), n);
  return out;
}

std::string newID() {
  const std::string h = hexLower(idBytes());
  std::string id;
  id.reserve(36);
  id.append(h, 0, 8).append(1, '-').append(h, 8, 4).append(1, '-').append(h, 12, 4);
  id.append(1, '-').append(h, 16, 4).append(1, '-').append(h, 20, 12);
  return id;
}

}  // namespace tamiro
