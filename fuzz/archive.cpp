// The update archive: `unpackUpdate` into a fresh directory per input.
//
// Attacker controls: every byte of the ZIP archive (a compromised or impersonated download
// host; the digest check happens elsewhere and is assumed passed here).
// Must never happen: a crash or undefined behaviour in the archive reader or around it;
// anything created, changed or linked outside the target directory (entry names like
// "../x", absolute names, symbolic links); anything inside it but regular files and
// directories; a file written past the per-file limit.
//
// Layout per run: <scratch>/outer/inner/marker stays empty and <scratch>/outer/inner/unpack-*
// is made for each input and removed after it; the listings of <scratch>, outer and inner must
// not change.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "fuzz_util.hpp"
#include "update/archive.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tamiro;

std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

struct Layout {
  fuzz::ScratchDir scratch{"archive"};
  fs::path outer = scratch.path() / "outer";
  fs::path inner = outer / "inner";
  fs::path marker = inner / "marker";
  std::set<std::string> rootNames, outerNames, innerNames;

  Layout() {
    fs::create_directories(marker);
    rootNames = listing(scratch.path());
    outerNames = listing(outer);
    innerNames = listing(inner);
  }

  void checkUnchanged() const {
    fuzz::check(listing(scratch.path()) == rootNames, "nothing appears beside outer");
    fuzz::check(listing(outer) == outerNames, "nothing appears beside inner");
    fuzz::check(listing(inner) == innerNames, "nothing appears beside the target directory");
    fuzz::check(fs::is_empty(marker), "the marker directory stays empty");
  }
};

void checkInside(const fs::path& dir) {
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const auto st = e.symlink_status();
    fuzz::check(fs::is_regular_file(st) || fs::is_directory(st), "only files and directories");
    if (fs::is_regular_file(st))
      fuzz::check(e.file_size() <= kMaxUpdateFileCopy, "no file written past the per-file limit");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Layout layout;
  std::string target = (layout.inner / "unpack-XXXXXX").string();
  fuzz::check(::mkdtemp(target.data()) != nullptr, "the target directory is made");

  (void)unpackUpdate(fuzz::bytes(data, size), target);

  checkInside(target);
  std::error_code ec;
  fs::remove_all(target, ec);
  fuzz::check(!ec, "the target directory is removed");
  layout.checkUnchanged();
  return 0;
}
