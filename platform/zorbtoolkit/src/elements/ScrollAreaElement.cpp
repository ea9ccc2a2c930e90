// SPDX-License-Identifier: MIT
#include "../render/TextLayout.hpp"
#include "Looks.hpp"

#include <zorbtoolkit/Elements.hpp>
#include <zorbtoolkit/Layout.hpp>

#include <algorithm>
#include <cmath>

namespace Zorbtoolkit {
    using namespace Zorbutils;

    namespace {
        // Keeps the scroll offset of an area and paints its scroll bars over the content.
        // setScrollOffset and scrollBy change m_offset and report a layout change; takeLayout then
        // stores the offset and the limit that it is given, and scrollBy clamps against that
        // limit. The bars are painted from the layout entry, not from the members. An axis that is
        // not switched on is held at 0 by both setters and gets no bar.
        double cleanOffset(double v) {
            return std::isfinite(v) && v > 0 ? v : 0;
        }

        constexpr double BAR_WIDTH     = 4;
        constexpr double BAR_INSET     = 3;
        constexpr double MIN_BAR_THUMB = 24;

        // Where the thumb of a bar along a track starts, and how long it is.
        std::pair<double, double> thumb(double track, double frame, double content, double offset, double maxOffset) {
            // The lower bound is itself capped at the track, since std::clamp needs its bounds in
            // order. With a track of 94, a frame of 100 and content of 400, the length 23.5 is
            // raised to 24; offset 150 of 300 then starts the thumb at 70 * 150 / 300 = 35.
            const double length = std::clamp(track * frame / content, std::min(MIN_BAR_THUMB, track), track);
            const double start  = maxOffset > 0 ? (track - length) * offset / maxOffset : 0;
            return {start, length};
        }
    } // namespace

    CScrollAreaElement::CScrollAreaElement(const SScrollAreaData& data) : IElement(data.size), m_data(data) {}

    // Not held to m_maxOffset, unlike scrollBy: an offset past the end stays in m_offset until
    // takeLayout replaces it.
    void CScrollAreaElement::setScrollOffset(Math::Vector2D offset) {
        const Math::Vector2D next{m_data.scrollX ? cleanOffset(offset.x) : 0, m_data.scrollY ? cleanOffset(offset.y) : 0};
        if (next == m_offset) return;
        m_offset = next;
        changed(CHANGE_LAYOUT);
    }

    // Returns whether anything moved. From 90 with a limit of 100, a step of 30 lands on 100 and
    // gives true; the same step again gives false and no layout change. A step that is not finite
    // counts as 0.
    bool CScrollAreaElement::scrollBy(Math::Vector2D delta) {
        const auto     step = [](double from, double by, double max) { return std::clamp(from + (std::isfinite(by) ? by : 0), 0.0, max); };
        Math::Vector2D next{m_data.scrollX ? step(m_offset.x, delta.x, m_maxOffset.x) : 0,
                            m_data.scrollY ? step(m_offset.y, delta.y, m_maxOffset.y) : 0};
        if (next == m_offset) return false;
        m_offset = next;
        changed(CHANGE_LAYOUT);
        return true;
    }

    // Stores without calling changed, as reporting a layout change for a layout's own result would
    // ask for yet another one.
    void CScrollAreaElement::takeLayout(Math::Vector2D offset, Math::Vector2D maxOffset) const {
        m_offset    = offset;
        m_maxOffset = maxOffset;
    }

    bool CScrollAreaElement::describeLooks(std::string& out, const SPaintContext&) const {
        out += 'S';
        // Two flags in one byte: scrollX is bit 1 and scrollY bit 0, so both together give 3. The
        // offset is not part of the description.
        Looks::put(out, static_cast<uint8_t>(m_data.scrollX << 1 | m_data.scrollY));
        return true;
    }

    void CScrollAreaElement::paintOver(cairo_t* cr, const SPaintContext& ctx, const SLayoutEntry& entry) const {
        const SBox frame = entry.box.inset(margin());
        CZorbColor color = ctx.palette.color(PALETTE_TEXT);
        color.a *= 0.35;

        // The frame must be taller than both insets, or the track would be empty or negative.
        if (m_data.scrollY && entry.maxScroll.y > 0 && frame.h > 2 * BAR_INSET) {
            const double track         = frame.h - 2 * BAR_INSET;
            const auto [start, length] = thumb(track, frame.h, entry.content.y, entry.scroll.y, entry.maxScroll.y);
            roundedRectanglePath(cr, frame.x + frame.w - BAR_INSET - BAR_WIDTH, frame.y + BAR_INSET + start, BAR_WIDTH, length,
                                 BAR_WIDTH / 2);
            setSourceColor(cr, color);
            cairo_fill(cr);
        }
        // The same along the bottom edge, with the width as the track.
        if (m_data.scrollX && entry.maxScroll.x > 0 && frame.w > 2 * BAR_INSET) {
            const double track         = frame.w - 2 * BAR_INSET;
            const auto [start, length] = thumb(track, frame.w, entry.content.x, entry.scroll.x, entry.maxScroll.x);
            roundedRectanglePath(cr, frame.x + BAR_INSET + start, frame.y + frame.h - BAR_INSET - BAR_WIDTH, length, BAR_WIDTH,
                                 BAR_WIDTH / 2);
            setSourceColor(cr, color);
            cairo_fill(cr);
        }
    }

    Memory::CSharedPointer<CScrollAreaBuilder> CScrollAreaBuilder::begin() {
        return Memory::makeShared<CScrollAreaBuilder>();
    }

    Memory::CSharedPointer<CScrollAreaBuilder> CScrollAreaBuilder::scrollX(bool on) {
        m_data.scrollX = on;
        return shared_from_this();
    }

    Memory::CSharedPointer<CScrollAreaBuilder> CScrollAreaBuilder::scrollY(bool on) {
        m_data.scrollY = on;
        return shared_from_this();
    }

    Memory::CSharedPointer<CScrollAreaElement> CScrollAreaBuilder::commence() {
        return Memory::makeShared<CScrollAreaElement>(m_data);
    }
} // namespace Zorbtoolkit
