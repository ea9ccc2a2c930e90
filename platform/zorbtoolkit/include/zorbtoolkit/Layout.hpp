// SPDX-License-Identifier: MIT
#pragma once

#include "Element.hpp"

#include <zorbutils/Math.hpp>

#include <cstddef>
#include <limits>
#include <unordered_map>
#include <vector>

namespace Zorbtoolkit {
    struct SBox {
        double x = 0, y = 0, w = 0, h = 0;

        bool operator==(const SBox&) const = default;
        bool contains(Zorbutils::Math::Vector2D p) const { return p.x >= x && p.y >= y && p.x < x + w && p.y < y + h; }
        bool intersects(const SBox& o) const { return x < o.x + o.w && o.x < x + w && y < o.y + o.h && o.y < y + h; }
        SBox intersection(const SBox& o) const;
        SBox inset(double by) const;
    };

    constexpr size_t NO_ENTRY = std::numeric_limits<size_t>::max();

    // One element's place in a laid-out tree. Entries are in pre-order (parents before children,
    // siblings in order), which is also the painting order.
    struct SLayoutEntry {
        const IElement* element = nullptr;
        SBox            box;               // the element's box, window coordinates, logical px
        SBox            clip;              // what of it may show (scroll frames cut it)
        SBox            bounds;            // the box joined with every descendant's bounds
        size_t          parent = NO_ENTRY; // index of the parent's entry
        size_t          end    = 0;        // one past the last entry of this element's subtree
        // Scroll areas only: the size of the scrolled content and the (clamped) offset into it.
        Zorbutils::Math::Vector2D content;
        Zorbutils::Math::Vector2D scroll;
        Zorbutils::Math::Vector2D maxScroll;
        // Lists only: the height of every row, and the distance from one row's top to the next's.
        double rowHeight = 0;
        double rowStride = 0;

        bool visible() const { return box.intersects(clip); }
        // Whether anything of the subtree can show; painting skips whole subtrees that cannot.
        bool subtreeVisible() const { return bounds.intersects(clip); }
    };

    class CLayout {
    public:
        const std::vector<SLayoutEntry>& entries() const { return m_entries; }
        // The entry of `element`, or null when it is not in the laid-out tree.
        const SLayoutEntry* find(const IElement* element) const;
        // The topmost hit-target entry whose visible part contains `point`, or NO_ENTRY.
        size_t hitTest(Zorbutils::Math::Vector2D point) const;

    private:
        friend CLayout computeLayout(const IElement& root, Zorbutils::Math::Vector2D size);

        std::vector<SLayoutEntry>                           m_entries;
        mutable std::unordered_map<const IElement*, size_t> m_index;
    };

    // Lays the tree out in a window of `size` logical px; the root fills the window. Pure: reads the tree only.
    CLayout computeLayout(const IElement& root, Zorbutils::Math::Vector2D size);
} // namespace Zorbtoolkit
