// What a publisher packs, laid out in a temporary directory for the release tests: a stand-in
// for the built program, the add-on folder with both packs and its .mcaddon, and a documents
// folder. Tests change it to show what the tool must refuse.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "release/pack.hpp"
#include "support/files.hpp"
#include "util/fs.hpp"

namespace tamiro::test {

inline std::string readAll(const std::string& path) {
  auto text = fs::readFile(path);
  return text ? *text : std::string();
}

class SourceTree {
 public:
  SourceTree() {
    auto dir = fs::TempDir::make(std::filesystem::temp_directory_path().string(), "release-test-");
    EXPECT_TRUE(dir.ok());
    dir_ = std::move(*dir);
    write("bin/tamiro-native", "the program");
    write("addon/behavior_pack/manifest.json", R"({"bp":1})");
    write("addon/behavior_pack/scripts/main.js", "world.say('hi');");
    write("addon/resource_pack/manifest.json", R"({"rp":1})");
    write("addon/resource_pack/textures/ball.png", std::string("\x89PNG\0\1", 6));
    write("addon/dist/Tamiro-Bedrock.mcaddon", "packed add-on");
    write("docs/README.md", "read me");
    write("docs/config.example.json", "{}");
    write("docs/NOTES.md", "not for the archive");
  }

  std::string path(const std::string& relative) const { return fs::join(dir_->path(), relative); }

  void write(const std::string& relative, const std::string& data) const {
    const std::filesystem::path p = path(relative);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }

  // A file that declares `size` bytes without taking them on disk.
  void sparse(const std::string& relative, std::uintmax_t size) const {
    write(relative, "");
    std::filesystem::resize_file(path(relative), size);
  }

  release::PackOptions options(const std::string& keyPath, const std::string& urlBase) const {
    release::PackOptions o;
    o.version = "0.4.0";
    o.keyPath = keyPath;
    o.urlBase = urlBase;
    o.outDir = path("out");
    o.binary = path("bin/tamiro-native");
    o.addonDir = path("addon");
    o.docsDir = path("docs");
    return o;
  }

 private:
  std::unique_ptr<fs::TempDir> dir_;
};

}  // namespace tamiro::test
