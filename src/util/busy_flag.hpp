// Holds a busy flag up for one scope, whichever way the scope ends. The answer loop and the
// listen command hold the program's flag, so the audio loop keeps off the microphone while the
// companion thinks, listens or speaks. Raising and dropping the flag wake the audio loop, which
// then leaves the microphone at once, or waits for the flag to drop, rather than looking again
// and again. On the loop thread.
#pragma once

#include "util/wakeup.hpp"

namespace tamiro {

class BusyFlag {
 public:
  BusyFlag(bool& flag, Wakeup& changed) : flag_(flag), changed_(changed) {
    flag_ = true;
    changed_.notify();
  }
  ~BusyFlag() {
    flag_ = false;
    changed_.notify();
  }
  BusyFlag(const BusyFlag&) = delete;
  BusyFlag& operator=(const BusyFlag&) = delete;

 private:
  bool& flag_;
  Wakeup& changed_;
};

}  // namespace tamiro
