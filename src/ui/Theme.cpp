// SPDX-License-Identifier: MIT
#include "ui/Theme.hpp"

#include <algorithm>

using namespace Zorbtoolkit;

namespace {
    // Lays the colours a user's theme sets over the toolkit's default palette, scaling each
    // channel so that 255 becomes 1.0, and derives the pressed button's shade from the button
    // colour.
    CZorbColor toColor(const Config::SColor& c) {
        return CZorbColor(c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
    }

    // A pressed button sinks a little below its resting colour.
    CZorbColor darker(CZorbColor c) {
        // Alpha is left alone; a red of 0.5 becomes 0.4.
        constexpr double PRESSED_SHADE = 0.8;
        c.r *= PRESSED_SHADE;
        c.g *= PRESSED_SHADE;
        c.b *= PRESSED_SHADE;
        return c;
    }
}

std::optional<CPalette> themePalette(const Config::STheme& theme) {
    if (!theme.background && !theme.text && !theme.frame && !theme.button && !theme.buttonHover) return std::nullopt;
    CPalette palette = CPalette::defaultPalette();
    // Grows a short palette but never shrinks one, so the indexes written below exist.
    palette.colors.resize(std::max<size_t>(palette.colors.size(), PALETTE_COLOR_COUNT));
    const auto set = [&](ePaletteColor index, const std::optional<Config::SColor>& color) {
        if (color) palette.colors[index] = toColor(*color);
    };
    set(PALETTE_BACKGROUND, theme.background);
    set(PALETTE_TEXT, theme.text);
    set(PALETTE_BORDER, theme.frame);
    set(PALETTE_BUTTON, theme.button);
    set(PALETTE_BUTTON_HOVER, theme.buttonHover);
    // A theme that sets just the hover colour keeps the default pressed shade.
    if (theme.button) palette.colors[PALETTE_BUTTON_PRESSED] = darker(toColor(*theme.button));
    return palette;
}
