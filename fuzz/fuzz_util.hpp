// Small helpers shared by the fuzz targets: a property check that stops the run (libFuzzer
// then keeps the input as a crash), and a scratch directory that lives as long as the process.
// Single-threaded, like libFuzzer's calls into a target.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace tamiro::fuzz {

// A broken property is a finding like a crash: say which one and abort.
inline void check(bool ok, std::string_view what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline std::string_view bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A fresh directory under the system's temporary directory, removed when the process ends
// normally (libFuzzer's time limit ends it through exit()).
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view label) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("tamiro-fuzz-" + std::string(label) + "-XXXXXX"))
            .string();
    check(::mkdtemp(pattern.data()) != nullptr, "cannot make a scratch directory");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tamiro::fuzz
