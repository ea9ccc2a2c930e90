// SPDX-License-Identifier: MIT
#pragma once

#include <zorbtoolkit/Markup.hpp>
#include <zorbtoolkit/Types.hpp>

#include <zorbutils/Math.hpp>

#include <cairo.h>
#include <pango/pango.h>

#include <string>
#include <string_view>

namespace Zorbtoolkit {
    // How a text is read and drawn.
    struct STextStyle {
        // At most this many lines, the last one cut with an ellipsis; 0: as many as the text needs.
        int maxLines = 0;
        // Tags are text (see literalText): for text that comes from outside the program.
        bool literal = false;
        // The whole text in italics, whatever its markup says.
        bool italic = false;
    };

    // One piece of text (our markup, or literal) laid out with pango, measured and drawn at a given width. The
    // pango layout is made once and only laid out again when the text, the size or the wrapping width change.
    class CTextLayout {
    public:
        CTextLayout(std::string_view text, double pixels, const STextStyle& style = {});
        ~CTextLayout();
        CTextLayout(const CTextLayout&)            = delete;
        CTextLayout& operator=(const CTextLayout&) = delete;

        void setText(std::string_view text);
        // Logical size, px, when wrapped to `maxWidth` (a non-finite width does not wrap).
        Zorbutils::Math::Vector2D measure(double maxWidth);
        // Top-left at (x, y), wrapped to `width`.
        void              draw(cairo_t* cr, double x, double y, double width, const CZorbColor& color);
        double            pixels() const { return m_pixels; }
        const STextStyle& style() const { return m_style; }

    private:
        PangoLayout*              layoutAt(double width);
        Zorbutils::Math::Vector2D extents(PangoLayout* layout) const;

        void parse(std::string_view text);

        SMarkupText  m_markup;
        double       m_pixels;
        STextStyle   m_style;
        std::string  m_cacheKey;
        PangoLayout* m_layout      = nullptr;
        double       m_layoutWidth = -1; // -1: not wrapped
        // Unwrapped size, and the size at the last wrapping width.
        bool                      m_haveNatural = false;
        Zorbutils::Math::Vector2D m_natural;
        double                    m_wrappedWidth = -1;
        Zorbutils::Math::Vector2D m_wrapped;
    };

    // Makes the font map the layouts share. Pango reads the fontconfig set-up on a thread of its own from
    // here on, so a window system connecting meanwhile hides most of that wait from the first layout.
    void prepareFonts();

    // The family every layout uses now.
    const std::string& currentFontFamily();

    // What setFont's size makes of the relative font sizes (1: the toolkit's own).
    double& fontScale();

    // Rounded rectangle path; the radius is limited to half the shorter side.
    void roundedRectanglePath(cairo_t* cr, double x, double y, double w, double h, double radius);
    void setSourceColor(cairo_t* cr, const CZorbColor& color);
} // namespace Zorbtoolkit
