#include "util/ids.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "util/encoding.hpp"

namespace tamiro {

std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::perror("getrandom");
      std::abort();  // no safe way on without a random source
    }
    got += static_cast<std::size_t>(r);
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
