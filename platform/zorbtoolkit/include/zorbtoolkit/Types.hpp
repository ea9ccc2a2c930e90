// SPDX-License-Identifier: MIT
#pragma once

#include <zorbutils/Math.hpp>

#include <cstdint>
#include <functional>
#include <vector>

namespace Zorbtoolkit {
    // A straight (not premultiplied) RGBA colour, every channel in 0..1.
    struct CZorbColor {
        double r = 0, g = 0, b = 0, a = 0;

        CZorbColor() = default;
        // 0xAARRGGBB in the low 32 bits; 0 is fully transparent black.
        explicit CZorbColor(uint64_t argb);
        CZorbColor(double r, double g, double b, double a);

        bool operator==(const CZorbColor&) const = default;
    };

    using ColorFn = std::function<CZorbColor()>;

    // Indices into CPalette::colors.
    enum ePaletteColor : uint8_t {
        PALETTE_BACKGROUND     = 0,
        PALETTE_TEXT           = 1,
        PALETTE_ACCENT         = 2,
        PALETTE_BUTTON         = 3,
        PALETTE_BUTTON_HOVER   = 4,
        PALETTE_BUTTON_PRESSED = 5,
        PALETTE_BORDER         = 6,
        PALETTE_DIM_TEXT       = 7,
        PALETTE_COLOR_COUNT    = 8,
    };

    struct CPalette {
        std::vector<CZorbColor> colors;
        int                     rounding = 8;

        // A calm dark look with a translucent background.
        static CPalette defaultPalette();
        // The colour at `index`, or the default palette's when this one is short.
        CZorbColor color(ePaletteColor index) const;
    };

    enum eSizingType : uint8_t {
        SIZING_ABSOLUTE = 0, // px
        SIZING_FRACTION = 1, // of the parent's content box
        SIZING_AUTO     = 2, // the content's natural size
    };

    struct CDynamicSize {
        eSizingType               width  = SIZING_AUTO;
        eSizingType               height = SIZING_AUTO;
        Zorbutils::Math::Vector2D value;

        CDynamicSize() = default;
        CDynamicSize(eSizingType w, eSizingType h, Zorbutils::Math::Vector2D v) : width(w), height(h), value(v) {}
    };

    enum eSizingBase : uint8_t {
        FONT_H1       = 0,
        FONT_H2       = 1,
        FONT_H3       = 2,
        FONT_TEXT     = 3,
        FONT_SMALL    = 4,
        FONT_ABSOLUTE = 5,
    };

    struct CFontSize {
        eSizingBase base  = FONT_TEXT;
        float       value = 1.F;

        CFontSize() = default;
        CFontSize(eSizingBase b, float v) : base(b), value(v) {}

        // Bases H1..SMALL: value multiplies the base's size; ABSOLUTE: value is px. Always a sane, positive size.
        double pixels() const;
    };

    // How a child is placed inside a non-layout parent's content box.
    enum ePlacementMode : uint8_t {
        PLACEMENT_BY_FLAGS = 0,
    };

    enum ePlacementFlag : uint8_t {
        PLACE_CENTER_H = 1,
        PLACE_CENTER_V = 2,
        PLACE_CENTER   = 3,
        PLACE_LEFT     = 4,
        PLACE_RIGHT    = 5,
        PLACE_TOP      = 6,
        PLACE_BOTTOM   = 7,
    };
} // namespace Zorbtoolkit
