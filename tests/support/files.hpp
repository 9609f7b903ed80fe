// Reading what a test's code under test left on disk. Header-only, so tests that link no
// stand-in library can use it.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

namespace tamiro::test {

// The file's bytes; empty when it cannot be read.
inline std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The permission bits of the entry itself (a link is not followed); 0 when it is missing.
inline unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace tamiro::test
