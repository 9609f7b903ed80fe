// Push-to-talk from a Linux input device (/dev/input/event*), for Wayland-native and console
// sessions where no X server shows the keys. The user may read the devices when in the `input`
// group. The device's records (`struct input_event`) are read from its descriptor on the loop;
// the device is never grabbed, so the game still gets every key.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>

#include "util/result.hpp"
#include "voice/key_source.hpp"
#include "voice/ptt_keys.hpp"

namespace tamiro {

inline constexpr const char* kInputDevices = "/dev/input";

// The first device under `dir` (event0, event1, … in order) that this user may read and that
// has the key. Without one, fails with a text that says why and what to do.
Result<std::unique_ptr<KeySource>> openEvdevKeys(const boost::asio::any_io_executor& ex, const PttKey& key,
                                                 const std::string& dir = kInputDevices);

// The key's presses and releases among the input records read from `fd` (a device, or any
// stream of records such as a pipe); the source owns `fd` from here on. Auto-repeat records
// and other keys are passed over. The end of the stream or a read error (the device unplugged:
// "No such device") ends the source.
std::unique_ptr<KeySource> evdevKeysOn(const boost::asio::any_io_executor& ex, int fd, const PttKey& key,
                                       std::string where);

}  // namespace tamiro
