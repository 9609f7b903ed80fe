// tamiro-sim's push-to-talk key: presses and releases the service's key on the X server named
// by DISPLAY through xdotool (XTEST), which the service's watcher sees as a keyboard's or a
// mouse's own press. Blocks the calling thread while xdotool runs (a few milliseconds).
#pragma once

#include <string>

#include "util/result.hpp"

namespace tamiro::sim {

class PttPress {
 public:
  // For `code`, a ptt_key value (a Windows virtual-key code). Fails for a code with no key.
  static Result<PttPress> forCode(long code);

  Status press() const;
  Status release() const;
  const std::string& name() const { return name_; }  // "F8"

 private:
  PttPress(std::string name, std::string down, std::string up, std::string what)
      : name_(std::move(name)), down_(std::move(down)), up_(std::move(up)), what_(std::move(what)) {}
  Status run(const std::string& verb) const;

  std::string name_;
  std::string down_, up_;  // xdotool's verbs: keydown/keyup or mousedown/mouseup
  std::string what_;       // the keysym's name or the button's number
};

}  // namespace tamiro::sim
