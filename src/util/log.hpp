// The process-wide logger: no levels, one whole line per call, from any thread. Each line
// starts with the local date and time ("2006/01/02 15:04:05 "). Until a log file is opened the
// lines go to standard error; afterwards they are appended to the file only.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tamiro::log {

void line(std::string_view text);

// Appends from now on to `path` (created 0600 when missing). On failure nothing changes.
Status openFile(const std::string& path);
// Back to standard error; closes the file. For the end of the process and for tests.
void closeFile();

// Tests: every line (without its time prefix) is also handed to `sink`; empty to stop.
void setCapture(std::function<void(std::string_view)> sink);

}  // namespace tamiro::log
