// The push-to-talk key: `ptt_key` is a Windows virtual-key code, as players know it from other
// voice programs; this table says which X11 key or pointer button and which Linux input code
// each one is, so that both key sources watch the same key. Pure data, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tamiro {

struct PttKey {
  int code;                                // the Windows virtual-key code
  std::string_view name;                   // for the log: "F8", "XButton1"
  std::array<std::uint32_t, 2> keysyms;    // X11 keysyms that count as the key; 0 is none
  int button;                              // X11 pointer button, for the mouse's; 0 for a key
  std::array<std::uint16_t, 2> inputCodes; // Linux input codes (KEY_*, BTN_*); 0 is none
};

// The entry of `code`, or null for a code the table does not know.
const PttKey* pttKeyFor(std::int64_t code);

}  // namespace tamiro
