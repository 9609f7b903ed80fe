// The microphone's gate. The answer loop and the listen command hold it while the companion
// thinks, listens or speaks, so the audio loop keeps off the microphone meanwhile. Taking and
// letting go of it, and a session becoming active, wake the audio loop, which then leaves the
// microphone at once, or waits for the gate to open, rather than looking again and again.
//
// Loop thread only. Holds no I/O object between waits, so it may outlive the loop.
#pragma once

#include "util/coro.hpp"
#include "util/wakeup.hpp"

namespace tamiro {

class VoiceGate {
 public:
  // Keeps the gate shut for one scope, whichever way the scope ends.
  class Hold {
   public:
    explicit Hold(VoiceGate& gate) : gate_(gate) {
      ++gate_.holds_;
      gate_.changed_.notify();
    }
    ~Hold() {
      --gate_.holds_;
      gate_.changed_.notify();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    VoiceGate& gate_;
  };

  VoiceGate() = default;
  VoiceGate(const VoiceGate&) = delete;
  VoiceGate& operator=(const VoiceGate&) = delete;

  [[nodiscard]] Hold hold() { return Hold(*this); }
  // Whether an answer or a listen command runs.
  bool busy() const { return holds_ > 0; }

  // Something else the audio loop waits for changed (a session became active).
  void notify() {
    changed_.notify();
    sessions_.notify();
  }
  // Drops a wake-up that came before the caller's latest look.
  void forget() { changed_.forget(); }
  // Waits until the gate or what else the audio loop looks at may have changed; false when the
  // wait was cancelled instead.
  Task<bool> changed() { return changed_.wait(); }
  // Waits until a session has become active since the last such wait (the push-to-talk watcher's
  // cue to look for its key again); false when the wait was cancelled instead.
  Task<bool> sessionStarted() { return sessions_.wait(); }

 private:
  int holds_ = 0;  // a count, so an inner hold never opens the gate under an outer one
  Wakeup changed_;
  Wakeup sessions_;  // a waiter of its own, beside the audio loop's
};

}  // namespace tamiro
