// Push-to-talk from a Linux input device (/dev/input/event*), for Wayland-native and console
// sessions where no X server shows the keys. The user may read the devices when in the `input`
// group. The device's records (`struct input_event`) are read from its descriptor on the loop;
// the device is never grabbed, so the game still gets every key.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>
#include <vector>

#include "util/result.hpp"
#include "voice/key_source.hpp"
#include "voice/ptt_keys.hpp"

namespace tamiro {

inline constexpr const char* kInputDevices = "/dev/input";

// Every device under `dir` (event0, event1, … in order) that this user may read and that has
// the key: a press on any of them counts (a laptop's keyboard and a plugged-in one, say).
// Without one, fails with a text that says why and what to do.
Result<std::unique_ptr<KeySource>> openEvdevKeys(const boost::asio::any_io_executor& ex, const PttKey& key,
                                                 const std::string& dir = kInputDevices);

// An open stream of input records: a device, or anything that carries the same records, such
// as a pipe. `where` names it for the log.
struct InputDevice {
  int fd;
  std::string where;
};

// The key's presses and releases among the input records read from `devices`, each in the
// order it gives them; the source owns their descriptors from here on. Auto-repeat records and
// other keys are passed over. A device whose stream ends or fails (unplugged: "No such
// device") is dropped; the source ends with the last one, with its error.
std::unique_ptr<KeySource> evdevKeysOn(const boost::asio::any_io_executor& ex, const std::vector<InputDevice>& devices,
                                       const PttKey& key);

}  // namespace tamiro
