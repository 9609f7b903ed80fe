// Small file-system helpers with error texts in one form: "<op> <path>: <reason>".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tamiro::fs {

// The error for a failed system call on `path`, from errno.
Error errnoError(std::string_view op, std::string_view path);

Result<std::string> readFile(const std::string& path);

// Directory part of a path as the program uses it: "" for a bare name becomes ".".
std::string dirName(const std::string& path);
std::string join(const std::string& dir, const std::string& name);

// Creates `path` and its missing parents with `mode`; an existing directory is fine.
Status makeDirs(const std::string& path, unsigned mode);

// Writes `data` to `path` with `mode` and syncs it: a new file when `exclusive` (an existing
// one fails with EEXIST), else created or truncated. Symbolic links are not followed.
Status writeFile(const std::string& path, std::string_view data, unsigned mode, bool exclusive);

// A fresh directory (0700) that is removed with everything in it when this goes away. Once it
// has been renamed its path no longer exists, and the removal does nothing.
class TempDir {
 public:
  // Creates `parent`/`prefix` followed by six random characters.
  static Result<std::unique_ptr<TempDir>> make(const std::string& parent, std::string_view prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace tamiro::fs
