// The process entry: flags, configuration, log file, the App record and the chosen mode.
#pragma once

namespace tamiro {

// Returns the exit status: 0 normal end, 1 fatal error, 2 bad command line.
int runEntry(int argc, char** argv);

}  // namespace tamiro
