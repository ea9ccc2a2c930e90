// SPDX-License-Identifier: MIT
#include "../render/TextLayout.hpp"
#include "Looks.hpp"

#include <zorbtoolkit/Elements.hpp>
#include <zorbtoolkit/Layout.hpp>

#include <algorithm>
#include <limits>

namespace Zorbtoolkit {
    using namespace Zorbutils;

    namespace {
        // Room between the label and the plate's edge on each side, in logical pixels.
        constexpr double PADDING_X = 16;
        constexpr double PADDING_Y = 8;
        // The focus ring: a solid accent line just outside the plate, apart from its border so that both read.
        constexpr double RING_GAP   = 2;
        // Gap and width are both 2, so the ring's path lies 2 + 2 / 2 = 3 px outside the plate and
        // the line covers the band from 2 to 4 px beyond it.
        constexpr double RING_WIDTH = 2;
    } // namespace

    // The label and font size are read from m_data because `data` has been moved from by then.
    // That needs m_data to be declared before m_layout in the class, as members are initialised in
    // declaration order.
    CButtonElement::CButtonElement(SButtonData data)
        : IElement(data.size), m_data(std::move(data)), m_layout(std::make_unique<CTextLayout>(m_data.label, m_data.fontSize.pixels())) {}

    // Defined here, where CTextLayout is a complete type, which deleting it through a unique_ptr
    // requires.
    CButtonElement::~CButtonElement() = default;

    // The offered width is ignored, since a label is one line at any width. A label measuring 60
    // by 20 asks for 60 + 32 by 20 + 16, that is 92 by 36.
    Math::Vector2D CButtonElement::intrinsicSize(double) const {
        const auto label = m_layout->measure(std::numeric_limits<double>::infinity());
        return {label.x + 2 * PADDING_X, label.y + 2 * PADDING_Y};
    }

    void CButtonElement::paint(cairo_t* cr, const SPaintContext& ctx, const SLayoutEntry& entry) const {
        const SBox& b = entry.box;
        if (b.w <= 0 || b.h <= 0) return;
        const auto&  p      = ctx.palette;
        const double radius = std::max(0, p.rounding);

        // A quiet plate that lifts on hover and sinks while held; the border picks up the accent on hover.
        const bool down = m_pressed && m_hovered;
        roundedRectanglePath(cr, b.x, b.y, b.w, b.h, radius);
        setSourceColor(cr, p.color(down ? PALETTE_BUTTON_PRESSED : (m_hovered ? PALETTE_BUTTON_HOVER : PALETTE_BUTTON)));
        cairo_fill(cr);

        CZorbColor border = p.color(m_hovered ? PALETTE_ACCENT : PALETTE_BORDER);
        // The accent is at 70% of its opacity while merely hovered and at full strength while
        // held.
        if (m_hovered && !down) border.a *= 0.7;
        // A stroke is centred on its path, so a 1 px line drawn half a pixel inwards stays inside
        // the plate. The clamps keep plates under 1 px from getting a negative size.
        roundedRectanglePath(cr, b.x + 0.5, b.y + 0.5, std::max(0.0, b.w - 1), std::max(0.0, b.h - 1), std::max(0.0, radius - 0.5));
        cairo_set_line_width(cr, 1);
        setSourceColor(cr, border);
        cairo_stroke(cr);

        if (m_focused) {
            const double out = RING_GAP + RING_WIDTH / 2;
            roundedRectanglePath(cr, b.x - out, b.y - out, b.w + 2 * out, b.h + 2 * out, radius + out);
            cairo_set_line_width(cr, RING_WIDTH);
            setSourceColor(cr, p.color(PALETTE_ACCENT));
            cairo_stroke(cr);
        }

        // A label is one line, centred on the plate; on a plate too narrow for it, it is clipped, never wrapped.
        const SBox   content = b.inset(margin());
        const auto   label   = m_layout->measure(std::numeric_limits<double>::infinity());
        // A label wider than the content box starts left of it, so the clip cuts both ends
        // equally.
        const double x       = content.x + (content.w - label.x) / 2;
        const double y       = content.y + (content.h - label.y) / 2 + (down ? 1 : 0);
        // The save and restore keep the clip from reaching whatever is painted next.
        cairo_save(cr);
        cairo_rectangle(cr, b.x, b.y, b.w, b.h);
        cairo_clip(cr);
        m_layout->draw(cr, x, y, std::numeric_limits<double>::infinity(), p.color(PALETTE_TEXT));
        cairo_restore(cr);
    }

    // Must take in everything paint() reads that the tree does not already describe (the box, the
    // margin, the palette and the font family), or two different pictures would get the same
    // description.
    bool CButtonElement::describeLooks(std::string& out, const SPaintContext&) const {
        out += 'B';
        Looks::put(out, m_data.label);
        Looks::put(out, m_layout->pixels());
        // One bit for each state: hovered and focused but not pressed gives 4 + 0 + 1 = 5.
        Looks::put(out, static_cast<uint8_t>(m_hovered << 2 | m_pressed << 1 | m_focused));
        return true;
    }

    // A repeated value asks for no redraw. The state does not alter the measured size, so a looks
    // change is enough and the layout is kept.
    void CButtonElement::setHovered(bool on) {
        if (m_hovered == on) return;
        m_hovered = on;
        changed(CHANGE_LOOKS);
    }

    void CButtonElement::setPressed(bool on) {
        if (m_pressed == on) return;
        m_pressed = on;
        changed(CHANGE_LOOKS);
    }

    void CButtonElement::setFocused(bool on) {
        if (m_focused == on) return;
        m_focused = on;
        changed(CHANGE_LOOKS);
    }

    void CButtonElement::click() {
        // Held for the call: the callback may drop every other reference to the button and its tree.
        auto self = std::static_pointer_cast<CButtonElement>(weak_from_this().lock());
        // Without a shared owner the lock yields null and the click is dropped, as it is when no
        // callback was given.
        if (self && m_data.onMainClick) m_data.onMainClick(self);
    }

    Memory::CSharedPointer<CButtonBuilder> CButtonBuilder::begin() {
        return Memory::makeShared<CButtonBuilder>();
    }

    Memory::CSharedPointer<CButtonBuilder> CButtonBuilder::label(std::string_view label) {
        m_data.label = label;
        return shared_from_this();
    }

    Memory::CSharedPointer<CButtonBuilder> CButtonBuilder::fontSize(const CFontSize& size) {
        m_data.fontSize = size;
        return shared_from_this();
    }

    Memory::CSharedPointer<CButtonBuilder> CButtonBuilder::onMainClick(ButtonClickFn fn) {
        m_data.onMainClick = std::move(fn);
        return shared_from_this();
    }

    // The options are copied into the element, so the builder keeps its own and can make further
    // buttons.
    Memory::CSharedPointer<CButtonElement> CButtonBuilder::commence() {
        return Memory::makeShared<CButtonElement>(m_data);
    }
} // namespace Zorbtoolkit
