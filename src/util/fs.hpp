// Small file-system helpers with error texts in one form: "<op> <path>: <reason>".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// Replaces `path` with a file of `data` and `mode` so that whoever reads it, even after a crash,
// finds one whole version: written to "<path>.tmp" (always a new file, so it has `mode`; a
// leftover of an earlier failure goes first), flushed to the disk, then renamed onto `path`.
// The folder is not synced: a crash soon after may undo the rename and leave the previous file,
// whole. The temporary file goes again when the replacement does not happen. The flush waits
// for the disk: under write load, tens of milliseconds.
Status replaceFile(const std::string& path, std::string_view data, unsigned mode);

// True when something (a file, a folder, a symbolic link even to nothing) has the name `path`.
bool exists(const std::string& path);

// True when `path` is a directory, or a symbolic link to one.
bool isDirectory(const std::string& path);

// The names in `dir` (without "." and ".."), sorted by their bytes.
Result<std::vector<std::string>> listDir(const std::string& dir);

// Copies what `from` holds into the existing directory `into`, folders recursively; symbolic
// links are copied as links. Fails on the first error, leaving what was copied so far.
Status copyTree(const std::string& from, const std::string& into);

// Removes `path` and everything in it; a path that does not exist is fine.
Status removeTree(const std::string& path);

// Swaps two existing paths in one step (renameat2 with RENAME_EXCHANGE): no moment exists when
// either name is missing. File systems without it fail with EINVAL.
Status exchange(const std::string& a, const std::string& b);

// rename(2): `to`, when it is an empty directory or a file, is replaced in one step.
Status rename(const std::string& from, const std::string& to);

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
