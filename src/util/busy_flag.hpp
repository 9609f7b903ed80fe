// Holds a busy flag up for one scope, whichever way the scope ends. The answer loop and the
// listen command hold the program's flag, so the audio loop keeps off the microphone while the
// companion thinks, listens or speaks.
#pragma once

#include <atomic>

namespace tamiro {

class BusyFlag {
 public:
  explicit BusyFlag(std::atomic<bool>& flag) : flag_(flag) { flag_.store(true); }
  ~BusyFlag() { flag_.store(false); }
  BusyFlag(const BusyFlag&) = delete;
  BusyFlag& operator=(const BusyFlag&) = delete;

 private:
  std::atomic<bool>& flag_;
};

}  // namespace tamiro
