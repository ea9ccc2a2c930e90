// SPDX-License-Identifier: MIT
#include "../render/TextLayout.hpp"
#include "Looks.hpp"

#include <zorbtoolkit/Elements.hpp>
#include <zorbtoolkit/Layout.hpp>

#include <algorithm>
#include <cmath>

namespace Zorbtoolkit {
    using namespace Zorbutils;

    // Draws a filled and bordered box with rounded corners, and runs a callback when it is
    // clicked. The builder gathers settings in m_data, and commence hands them to the element,
    // whose constructor brings the rounding and border thickness into range before anything reads
    // them. Colours are functions, asked again at each paint, with the palette standing in for a
    // missing border colour. paint and describeLooks read the same settings, so one that newly
    // affects the drawing has to be added to both.
    CRectangleElement::CRectangleElement(SRectangleData data) : IElement(data.size), m_data(std::move(data)) {
        if (m_data.rounding < 0) m_data.rounding = 0;
        // NaN compares false with everything, so the sign test alone would let it through.
        if (!std::isfinite(m_data.borderThickness) || m_data.borderThickness < 0) m_data.borderThickness = 0;
    }

    void CRectangleElement::paint(cairo_t* cr, const SPaintContext& ctx, const SLayoutEntry& entry) const {
        const SBox& b = entry.box;
        if (b.w <= 0 || b.h <= 0) return;

        if (m_data.color) {
            const CZorbColor fill = m_data.color();
            if (fill.a > 0) {
                roundedRectanglePath(cr, b.x, b.y, b.w, b.h, m_data.rounding);
                setSourceColor(cr, fill);
                cairo_fill(cr);
            }
        }

        // At most half the shorter side, so that the stroked path never gets a negative size. A
        // box of 10 x 4 with a border of 5 gets t = 2, and the path is 8 x 2.
        const double t = std::min(m_data.borderThickness, std::min(b.w, b.h) / 2);
        if (t <= 0) return;
        const CZorbColor border = m_data.borderColor ? m_data.borderColor() : ctx.palette.color(PALETTE_BORDER);
        if (border.a <= 0) return;
        // The stroke runs along the middle of the border, so that it stays inside the box.
        roundedRectanglePath(cr, b.x + t / 2, b.y + t / 2, b.w - t, b.h - t, std::max(0.0, m_data.rounding - t / 2));
        cairo_set_line_width(cr, t);
        setSourceColor(cr, border);
        cairo_stroke(cr);
    }

    bool CRectangleElement::describeLooks(std::string& out, const SPaintContext& ctx) const {
        out += 'R';
        Looks::put(out, fillColor());
        Looks::put(out, m_data.rounding);
        Looks::put(out, m_data.borderThickness);
        // The colour is left out when there is no border, as it would not show. The thickness
        // written just before tells the two forms apart.
        if (m_data.borderThickness > 0) Looks::put(out, m_data.borderColor ? m_data.borderColor() : ctx.palette.color(PALETTE_BORDER));
        return true;
    }

    void CRectangleElement::click() {
        // A copy: the callback may release this element.
        const auto fn = m_data.onClick;
        if (fn) fn();
    }

    Memory::CSharedPointer<CRectangleBuilder> CRectangleBuilder::begin() {
        return Memory::makeShared<CRectangleBuilder>();
    }

    Memory::CSharedPointer<CRectangleBuilder> CRectangleBuilder::color(ColorFn fn) {
        m_data.color = std::move(fn);
        return shared_from_this();
    }

    Memory::CSharedPointer<CRectangleBuilder> CRectangleBuilder::rounding(int px) {
        m_data.rounding = px;
        return shared_from_this();
    }

    Memory::CSharedPointer<CRectangleBuilder> CRectangleBuilder::borderThickness(double px) {
        m_data.borderThickness = px;
        return shared_from_this();
    }

    Memory::CSharedPointer<CRectangleBuilder> CRectangleBuilder::onClick(std::function<void()> fn) {
        m_data.onClick = std::move(fn);
        return shared_from_this();
    }

    Memory::CSharedPointer<CRectangleBuilder> CRectangleBuilder::borderColor(ColorFn fn) {
        m_data.borderColor = std::move(fn);
        return shared_from_this();
    }

    // m_data is not moved from, so the builder keeps its settings after this.
    Memory::CSharedPointer<CRectangleElement> CRectangleBuilder::commence() {
        return Memory::makeShared<CRectangleElement>(m_data);
    }
} // namespace Zorbtoolkit
