// Small file-system helpers with error texts in one form: "<op> <path>: <reason>".
#pragma once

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

}  // namespace tamiro::fs
