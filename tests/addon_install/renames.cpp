/*
 * Replaces two C library calls for the test binary: the linker sends `rename` to `__wrap_rename`,
 * and `__real_rename` reaches the library, likewise for `renameat2`. Both wrappers look at one
 * shared predicate, which a `RefusedRenames` sets when made and clears when destroyed.
 */
#include "renames.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <utility>

extern "C" int __real_rename(const char* from, const char* to);
extern "C" int __real_renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags);

namespace tamiro::addon_install::test {
namespace {

// Set and read on the test's thread only: the program under test runs on it.
std::function<bool(const std::string&, const std::string&)> refused;

}  // namespace

RefusedRenames::RefusedRenames(std::function<bool(const std::string&, const std::string&)> refuse) {
  // Overwrites whatever was set, so two objects must not overlap: the first destroyed clears it
  // for both.
  refused = std::move(refuse);
}

RefusedRenames::~RefusedRenames() { refused = nullptr; }

}  // namespace tamiro::addon_install::test

using tamiro::addon_install::test::refused;

extern "C" int __wrap_rename(const char* from, const char* to) {
  if (refused && refused(from, to)) {
    errno = EACCES;
    return -1;
  }
  return __real_rename(from, to);
}

extern "C" int __wrap_renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  if (refused && (flags & RENAME_EXCHANGE) != 0) {
    errno = EINVAL;
    return -1;
  }
  return __real_renameat2(fromDir, from, toDir, to, flags);
}
