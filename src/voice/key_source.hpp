// Where push-to-talk presses come from: the X server (x11_keys) or an input device (evdev_keys).
// A source watches one key and hands on its presses and releases in order.
//
// Loop thread only. A source is a descriptor on the loop, woken only by input: no thread, no
// polling. `next` waits for input; it ends with the next edge, with an error when the X
// server or the device has gone (the source is then done), or when the awaiting coroutine is
// cancelled (the "context canceled" error; edges that arrive later wait for the next call).
#pragma once

#include <string>

#include "util/coro.hpp"
#include "util/result.hpp"

namespace tamiro {

enum class KeyEdge { press, release };

class KeySource {
 public:
  virtual ~KeySource() = default;
  virtual Task<Result<KeyEdge>> next() = 0;
  // Where the key is watched, for the log: "X11 display :0", "/dev/input/event3 (name)".
  virtual const std::string& where() const = 0;
};

}  // namespace tamiro
