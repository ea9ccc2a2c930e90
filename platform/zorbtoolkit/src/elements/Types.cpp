// SPDX-License-Identifier: MIT
#include "../render/TextLayout.hpp"

#include <zorbtoolkit/Types.hpp>

#include <algorithm>
#include <cmath>

namespace Zorbtoolkit {
    // Supplies colors, the default palette and font sizes in pixels. Packed colors hold alpha in
    // the top byte, then red, green and blue, each scaled to 0..1, so 0xFF6C9CF0 has alpha 1 and
    // red 108/255. The scale behind fontScale() is shared by the whole program and affects every
    // relative font size.
    CZorbColor::CZorbColor(uint64_t argb)
        : r(static_cast<double>((argb >> 16) & 0xFF) / 255.0), g(static_cast<double>((argb >> 8) & 0xFF) / 255.0),
          b(static_cast<double>(argb & 0xFF) / 255.0), a(static_cast<double>((argb >> 24) & 0xFF) / 255.0) {}

    CZorbColor::CZorbColor(double r_, double g_, double b_, double a_) : r(r_), g(g_), b(b_), a(a_) {}

    CPalette CPalette::defaultPalette() {
        CPalette p;
        p.colors = {
            CZorbColor(0xD91E1F24), // background, ~0.85 opaque
            CZorbColor(0xFFE8E8EC), // text
            CZorbColor(0xFF6C9CF0), // accent
            CZorbColor(0xFF2F3138), // button
            CZorbColor(0xFF3A3D46), // button hover
            CZorbColor(0xFF24262C), // button pressed
            CZorbColor(0xFF50535C), // border, frame
            CZorbColor(0xFFA0A3AB), // dim text
        };
        p.rounding = 8;
        return p;
    }

    CZorbColor CPalette::color(ePaletteColor index) const {
        // A palette with too few colors borrows the missing ones from the default palette.
        if (index < colors.size()) return colors[index];
        static const CPalette fallback = defaultPalette();
        return index < fallback.colors.size() ? fallback.colors[index] : CZorbColor{};
    }

    double& fontScale() {
        // Callers get a reference and may write to it, as setFont() does.
        static double scale = 1;
        return scale;
    }

    double CFontSize::pixels() const {
        // Base sizes, px: a clear heading over readable body text; the user's font size scales them all.
        constexpr double BASE[] = {28, 20, 16, 14, 12};
        constexpr double MIN_PX = 1, MAX_PX = 1000;
        const bool       valid = std::isfinite(value) && value > 0;
        // Absolute sizes ignore the user's font scale.
        if (base == FONT_ABSOLUTE) return valid ? std::clamp(static_cast<double>(value), MIN_PX, MAX_PX) : BASE[FONT_TEXT];
        // Here value is a factor: base 16, factor 1.5 and scale 1.25 give 30 px. FONT_ABSOLUTE
        // must come after the named sizes, as smaller values index BASE directly.
        const double px = (base < FONT_ABSOLUTE ? BASE[base] : BASE[FONT_TEXT]) * (valid ? value : 1.0) * fontScale();
        return std::clamp(px, MIN_PX, MAX_PX);
    }
} // namespace Zorbtoolkit
