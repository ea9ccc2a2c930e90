// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

namespace Zorbtoolkit {
    // Modifier bits of a key event.
    enum eKeyModifier : uint32_t {
        KEY_MODIFIER_NONE  = 0,
        KEY_MODIFIER_SHIFT = 1 << 0,
        KEY_MODIFIER_CTRL  = 1 << 1,
        KEY_MODIFIER_ALT   = 1 << 2,
        KEY_MODIFIER_LOGO  = 1 << 3,
    };

    // The keysyms the toolkit acts on. Keysyms are the X/xkb keysym values, so a program can compare
    // what it receives with any keysym it knows without including xkbcommon.
    enum eKeysym : uint32_t {
        KEYSYM_SPACE        = 0x0020,
        KEYSYM_ISO_LEFT_TAB = 0xfe20, // what most layouts give for Shift+Tab
        KEYSYM_TAB          = 0xff09,
        KEYSYM_RETURN       = 0xff0d,
        KEYSYM_ESCAPE       = 0xff1b,
        KEYSYM_KP_ENTER     = 0xff8d,
        KEYSYM_HOME         = 0xff50,
        KEYSYM_PAGE_UP      = 0xff55,
        KEYSYM_PAGE_DOWN    = 0xff56,
        KEYSYM_END          = 0xff57,
        // The keypad's, with Num Lock off.
        KEYSYM_KP_HOME      = 0xff95,
        KEYSYM_KP_PAGE_UP   = 0xff9a,
        KEYSYM_KP_PAGE_DOWN = 0xff9b,
        KEYSYM_KP_END       = 0xff9c,
    };

    // One key press, after the keymap: the keysym and the modifiers held with it.
    struct SKeyEvent {
        uint32_t keysym    = 0;
        uint32_t modifiers = KEY_MODIFIER_NONE;
    };
} // namespace Zorbtoolkit
