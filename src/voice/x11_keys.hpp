// Push-to-talk from an X server: XInput2 raw key and button events on the root window, which
// arrive whatever window has focus (under XWayland, while one of its windows, the game's, has
// it). XTEST's synthetic presses (xdotool) arrive the same way. The X connection's descriptor
// waits on the loop; Xlib reads it when it is readable.
//
// Connecting to the display blocks for the moment a local connection takes. A connection that
// breaks ends the source; Xlib is told not to end the process then.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "util/result.hpp"
#include "voice/key_source.hpp"
#include "voice/ptt_keys.hpp"

namespace tamiro {

// The key on `display` (a DISPLAY value such as ":0"). Fails with a text that says why: the
// display cannot be opened, has no XInput 2, or has no key for the keysym.
Result<std::unique_ptr<KeySource>> openX11Keys(const boost::asio::any_io_executor& ex, const PttKey& key,
                                               const std::string& display);

// The X11 name of a keysym ("F8", "KP_Add"), as xdotool takes it; empty for none.
std::string keysymName(std::uint32_t keysym);

}  // namespace tamiro
