// The push-to-talk key table: a Windows virtual-key code gives the same key to the X server
// and to input devices, a few of each kind; codes it does not know give nothing.
#include "voice/ptt_keys.hpp"

#include <gtest/gtest.h>

#include <X11/keysym.h>
#include <linux/input-event-codes.h>

#include <optional>

namespace tamiro {
namespace {

TEST(PttKeys, CodesOfEachKindMapToTheSameKeyOnBothSources) {
  struct Case {
    int code;
    const char* name;
    std::uint32_t keysym;  // the first X11 keysym; 0 for a mouse button
    int button;
    std::uint16_t input;   // the first Linux input code
  };
  const Case cases[] = {
      {0x41, "A", XK_a, 0, KEY_A},
      {0x4D, "M", XK_m, 0, KEY_M},
      {0x5A, "Z", XK_z, 0, KEY_Z},
      {0x30, "0", XK_0, 0, KEY_0},
      {0x37, "7", XK_7, 0, KEY_7},
      {0x70, "F1", XK_F1, 0, KEY_F1},
      {119, "F8", XK_F8, 0, KEY_F8},
      {0x7B, "F12", XK_F12, 0, KEY_F12},
      {0x7C, "F13", XK_F13, 0, KEY_F13},
      {0x87, "F24", XK_F24, 0, KEY_F24},
      {0xA0, "Left Shift", XK_Shift_L, 0, KEY_LEFTSHIFT},
      {0xA5, "Right Alt", XK_Alt_R, 0, KEY_RIGHTALT},
      {0x20, "Space", XK_space, 0, KEY_SPACE},
      {0x09, "Tab", XK_Tab, 0, KEY_TAB},
      {0x25, "Left", XK_Left, 0, KEY_LEFT},
      {0x28, "Down", XK_Down, 0, KEY_DOWN},
      {0x60, "Numpad 0", XK_KP_0, 0, KEY_KP0},
      {0x69, "Numpad 9", XK_KP_9, 0, KEY_KP9},
      {0x6B, "Numpad +", XK_KP_Add, 0, KEY_KPPLUS},
      {0x05, "XButton1", 0, 8, BTN_SIDE},
      {0x06, "XButton2", 0, 9, BTN_EXTRA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PttKey* k = pttKeyFor(c.code);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->name, c.name);
    EXPECT_EQ(k->keysyms[0], c.keysym);
    EXPECT_EQ(k->button, c.button);
    EXPECT_EQ(k->inputCodes[0], c.input);
  }
}

// A generic modifier is either side's key, on both sources.
TEST(PttKeys, GenericModifiersCountOnEitherSide) {
  const PttKey* shift = pttKeyFor(0x10);
  ASSERT_NE(shift, nullptr);
  EXPECT_EQ(shift->keysyms, (std::array<std::uint32_t, 2>{XK_Shift_L, XK_Shift_R}));
  EXPECT_EQ(shift->inputCodes, (std::array<std::uint16_t, 2>{KEY_LEFTSHIFT, KEY_RIGHTSHIFT}));
  const PttKey* ctrl = pttKeyFor(0x11);
  ASSERT_NE(ctrl, nullptr);
  EXPECT_EQ(ctrl->inputCodes, (std::array<std::uint16_t, 2>{KEY_LEFTCTRL, KEY_RIGHTCTRL}));
}

// Codes the configuration allows but no key here answers to: the mouse's left and right
// buttons, unassigned and layout-dependent codes, and values outside the range.
TEST(PttKeys, UnmappedCodesGiveNothing) {
  for (const std::int64_t code : {1, 2, 0x07, 0x0A, 0x3A, 0xBA, 0xC0, 0xFE, 0, 255, -1}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(pttKeyFor(code), nullptr);
  }
}

}  // namespace
}  // namespace tamiro
