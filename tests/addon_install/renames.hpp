// The renames tamiro-addon makes, as a file system that cannot swap two folders would take them,
// with chosen renames refused. The test binary is linked with the C library's rename(2) and
// renameat2(2) wrapped (tests/tests.cmake), so the program's own calls come here; nothing is
// refused while no `RefusedRenames` lives.
#pragma once

#include <functional>
#include <string>

namespace tamiro::addon_install::test {

class RefusedRenames {
 public:
  // `refuse(from, to)` says which plain renames fail with EACCES; every swap fails with EINVAL.
  explicit RefusedRenames(std::function<bool(const std::string& from, const std::string& to)> refuse);
  ~RefusedRenames();
  RefusedRenames(const RefusedRenames&) = delete;
  RefusedRenames& operator=(const RefusedRenames&) = delete;
};

}  // namespace tamiro::addon_install::test
