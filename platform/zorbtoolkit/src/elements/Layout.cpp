// SPDX-License-Identifier: MIT
#include <zorbtoolkit/Elements.hpp>
#include <zorbtoolkit/Layout.hpp>

#include <algorithm>
#include <cmath>

// The layout runs in two passes over the tree:
//  1. measure: the outer size an element wants, given its parent's content box (which fractions refer to,
//     and which bounds text wrapping when the element sizes itself to its content);
//  2. place: given an element's final box, measure its children, share out free space, position them by the
//     parent's rule (column, row, scroll area, or placement flags in a plain box) and recurse.
// Sizes are never negative; NaN counts as 0; everything is capped so that cairo's fixed-point range holds.

namespace Zorbtoolkit {
    using namespace Zorbutils;

    namespace {
        constexpr double MAX_EXTENT = 1e6;
        // Deeper subtrees are not laid out: nothing legitimate nests this far, and recursion must stay bounded.
        constexpr int MAX_DEPTH = 256;

        double clean(double v) {
            return std::isfinite(v) && v > 0 ? std::min(v, MAX_EXTENT) : 0;
        }

        struct SAxes {
            bool h = false, v = false;
        };

        // Which axes a child fills in a parent of the given role. The one-flag form means the parent layout's
        // own axis; in a plain box it means both.
        SAxes expansionIn(eLayoutRole parentRole, const SExpand& e) {
            switch (parentRole) {
            case LAYOUT_COLUMN:
                return {.h = e.horizontal, .v = e.vertical || e.mainAxis};
            case LAYOUT_ROW:
                return {.h = e.horizontal || e.mainAxis, .v = e.vertical};
            default:
                return {.h = e.horizontal || e.mainAxis, .v = e.vertical || e.mainAxis};
            }
        }

        double gapOf(const IElement& el) {
            switch (el.layoutRole()) {
            case LAYOUT_COLUMN:
                return static_cast<const CColumnLayoutElement&>(el).gap();
            case LAYOUT_ROW:
                return static_cast<const CRowLayoutElement&>(el).gap();
            default:
                return 0;
            }
        }

        // Offset of a child within `slack` spare px, by its placement flags. Left and top are the defaults.
        double alignH(const IElement& child, double slack) {
            if (child.placementFlag(PLACE_CENTER) || child.placementFlag(PLACE_CENTER_H)) return slack / 2;
            return child.placementFlag(PLACE_RIGHT) ? slack : 0;
        }

        double alignV(const IElement& child, double slack) {
            if (child.placementFlag(PLACE_CENTER) || child.placementFlag(PLACE_CENTER_V)) return slack / 2;
            return child.placementFlag(PLACE_BOTTOM) ? slack : 0;
        }

        SBox joined(const SBox& a, const SBox& b) {
            if (a.w <= 0 || a.h <= 0) return b;
            if (b.w <= 0 || b.h <= 0) return a;
            const double x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
            const double x1 = std::max(a.x + a.w, b.x + b.w), y1 = std::max(a.y + a.h, b.y + b.h);
            return {x0, y0, x1 - x0, y1 - y0};
        }

    } // namespace

    class CLayoutPass {
    public:
        explicit CLayoutPass(std::vector<SLayoutEntry>& out) : m_out(out), m_pass(++s_passes) {}

        // ---- pass 1: measure

        // The outer size `el` wants when offered `offered` (its parent's content box). The axes are measured
        // apart: a width needs only widths below it; a height needs the element's own width (text wraps to it).
        Math::Vector2D measure(const IElement& el, Math::Vector2D offered, int depth) const {
            const double w = measureWidth(el, offered.x, depth);
            return {w, measureHeight(el, w, offered, depth)};
        }

        // ---- pass 2: place

        // Records `el` at `box`, then places its children inside it.
        void place(const IElement& el, const SBox& box, Math::Vector2D offered, const SBox& clip, size_t parent, int depth) {
            const size_t  self  = m_out.size();
            SLayoutEntry& entry = m_out.emplace_back();
            entry.element       = &el;
            entry.box           = box;
            entry.clip          = clip;
            entry.bounds        = box;
            entry.parent        = parent;
            if (depth < MAX_DEPTH) {
                const SBox           content = box.inset(clean(el.margin()));
                const Math::Vector2D space   = childSpace(el, offered, box.w, box.h);
                switch (el.layoutRole()) {
                case LAYOUT_COLUMN:
                    placeLinear(el, content, space, clip, self, true, depth);
                    break;
                case LAYOUT_ROW:
                    placeLinear(el, content, space, clip, self, false, depth);
                    break;
                case LAYOUT_SCROLL:
                    placeScroll(static_cast<const CScrollAreaElement&>(el), content, space, clip, self, depth);
                    break;
                case LAYOUT_LIST:
                    placeList(static_cast<const CListElement&>(el), content, space, clip, self, depth);
                    break;
                case LAYOUT_BOX:
                    placeInBox(el, content, space, clip, self, depth);
                    break;
                }
            }
            m_out[self].end = m_out.size();
            if (parent != NO_ENTRY) m_out[parent].bounds = joined(m_out[parent].bounds, m_out[self].bounds.intersection(m_out[self].clip));
        }

    private:
        static bool isAuto(eSizingType type) { return type != SIZING_ABSOLUTE && type != SIZING_FRACTION; }

        template <typename FNatural> static double resolve(eSizingType type, double value, double offered, FNatural natural) {
            switch (type) {
            case SIZING_ABSOLUTE:
                return clean(value);
            case SIZING_FRACTION:
                return clean(clean(value) * clean(offered));
            default:
                return clean(natural());
            }
        }

        // What the children of `el` measure against: its content box; but along an axis where `el` sizes itself
        // to its content, the space it was offered, less its margins (its content box is not known while it is
        // being measured, and placing must agree with measuring).
        static Math::Vector2D childSpace(const IElement& el, Math::Vector2D offered, double width, double height) {
            const double m = clean(el.margin());
            const auto&  s = el.size();
            return {clean((isAuto(s.width) ? offered.x : width) - 2 * m), clean((isAuto(s.height) ? offered.y : height) - 2 * m)};
        }

        // Natural sizes nest (a column's height is its rows', a row's its texts') and placing measures each child
        // once more; remembering each element's last answer per axis keeps the pass linear in the tree's size.
        double measureWidth(const IElement& el, double offeredWidth, int depth) const {
            auto& memo = memoOf(el);
            if (memo.widthFor != offeredWidth) {
                const auto& s = el.size();
                memo.width    = resolve(s.width, s.value.x, offeredWidth, [&] { return naturalWidth(el, offeredWidth, depth); });
                memo.widthFor = offeredWidth;
            }
            return memo.width;
        }

        double measureHeight(const IElement& el, double width, Math::Vector2D offered, int depth) const {
            auto& memo = memoOf(el);
            if (memo.heightWidth != width || memo.heightFor != offered) {
                const auto& s    = el.size();
                memo.height      = resolve(s.height, s.value.y, offered.y, [&] { return naturalHeight(el, width, offered, depth); });
                memo.heightWidth = width;
                memo.heightFor   = offered;
            }
            return memo.height;
        }

        // Natural width: the element's own content (text up to the width offered), or its children's: side by
        // side in a row, the widest otherwise.
        double naturalWidth(const IElement& el, double offeredWidth, int depth) const {
            const double m       = clean(el.margin());
            const double space   = clean(offeredWidth - 2 * m);
            double       content = el.intrinsicSize(space).x;
            if (depth < MAX_DEPTH) {
                const auto& children = el.children();
                if (el.layoutRole() == LAYOUT_LIST) {
                    // Every row has the prototype's shape; the rows built now say nothing of the others.
                    const IElement* prototype = static_cast<const CListElement&>(el).prototype();
                    content                   = std::max(content, prototype ? measureWidth(*prototype, space, depth + 1) : 0.0);
                } else if (el.layoutRole() == LAYOUT_ROW) {
                    double sum = children.empty() ? 0 : gapOf(el) * static_cast<double>(children.size() - 1);
                    for (const auto& c : children)
                        sum += measureWidth(*c, space, depth + 1);
                    content = std::max(content, sum);
                } else
                    for (const auto& c : children)
                        content = std::max(content, measureWidth(*c, space, depth + 1));
            }
            return content + 2 * m;
        }

        // Natural height at the given width: the element's own content wrapped to its content width, or its
        // children's: stacked with gaps in a column, the tallest otherwise.
        double naturalHeight(const IElement& el, double width, Math::Vector2D offered, int depth) const {
            const double m       = clean(el.margin());
            double       content = el.intrinsicSize(clean(width - 2 * m)).y;
            if (depth < MAX_DEPTH) {
                const Math::Vector2D space    = childSpace(el, offered, width, 0);
                const auto&          children = el.children();
                if (el.layoutRole() == LAYOUT_LIST) {
                    const auto&  list = static_cast<const CListElement&>(el);
                    const double rows = static_cast<double>(list.rowCount());
                    content           = std::max(content, rows > 0 ? rows * rowHeight(list, space, depth) + (rows - 1) * list.gap() : 0.0);
                } else if (el.layoutRole() == LAYOUT_COLUMN) {
                    double sum = children.empty() ? 0 : gapOf(el) * static_cast<double>(children.size() - 1);
                    for (const auto& c : children)
                        sum += measure(*c, space, depth + 1).y;
                    content = std::max(content, sum);
                } else if (el.layoutRole() == LAYOUT_ROW) {
                    const Math::Vector2D growerSpace{rowGrowerWidth(el, clean(width - 2 * m), space, depth), space.y};
                    for (const auto& c : children)
                        content = std::max(content, measure(*c, growsAlongRow(*c) ? growerSpace : space, depth + 1).y);
                } else
                    for (const auto& c : children)
                        content = std::max(content, measure(*c, space, depth + 1).y);
            }
            return content + 2 * m;
        }

        static bool growsAlongRow(const IElement& child) { return expansionIn(LAYOUT_ROW, child.expand()).h; }

        // In a row, the children that expand along it are offered only the width that the others and the gaps
        // leave (shared equally), so that a text beside buttons wraps before them instead of pushing them out.
        double rowGrowerWidth(const IElement& row, double width, Math::Vector2D space, int depth) const {
            const auto& children = row.children();
            double      fixed    = children.empty() ? 0 : gapOf(row) * static_cast<double>(children.size() - 1);
            size_t      growers  = 0;
            for (const auto& c : children) {
                if (growsAlongRow(*c))
                    ++growers;
                else
                    fixed += measureWidth(*c, space.x, depth + 1);
            }
            return growers > 0 ? clean(width - fixed) / static_cast<double>(growers) : width;
        }

        // Plain boxes (null, rectangle, text, button, the root): each child inside the content box, by flags.
        void placeInBox(const IElement& el, const SBox& content, Math::Vector2D space, const SBox& clip, size_t self, int depth) {
            for (const auto& c : el.children()) {
                Math::Vector2D s  = measure(*c, space, depth + 1);
                const SAxes    ex = expansionIn(LAYOUT_BOX, c->expand());
                if (ex.h) s.x = content.w;
                if (ex.v) s.y = content.h;
                const SBox box{content.x + alignH(*c, content.w - s.x), content.y + alignV(*c, content.h - s.y), s.x, s.y};
                place(*c, box, space, clip, self, depth + 1);
            }
        }

        // Columns and rows: children one after another along the axis with the gap between them; those that
        // expand share the free space equally; across the axis, each by its size and placement flags.
        void placeLinear(const IElement& el, const SBox& content, Math::Vector2D space, const SBox& clip, size_t self, bool vertical,
                         int depth) {
            const auto& children = el.children();
            if (children.empty()) return;
            const double                gap = gapOf(el);
            std::vector<Math::Vector2D> sizes;
            std::vector<bool>           grows;
            sizes.reserve(children.size());
            grows.reserve(children.size());
            double               used    = gap * static_cast<double>(children.size() - 1);
            size_t               growers = 0;
            const Math::Vector2D growerSpace{vertical ? space.x : rowGrowerWidth(el, content.w, space, depth), space.y};
            const auto           offeredTo = [&](const IElement& c) { return !vertical && growsAlongRow(c) ? growerSpace : space; };
            for (const auto& c : children) {
                Math::Vector2D s  = measure(*c, offeredTo(*c), depth + 1);
                const SAxes    ex = expansionIn(vertical ? LAYOUT_COLUMN : LAYOUT_ROW, c->expand());
                if (vertical && ex.h) s.x = content.w;
                if (!vertical && ex.v) s.y = content.h;
                const bool g = vertical ? ex.v : ex.h;
                used += vertical ? s.y : s.x;
                growers += g ? 1 : 0;
                sizes.push_back(s);
                grows.push_back(g);
            }
            const double room  = vertical ? content.h : content.w;
            const double share = growers > 0 ? std::max(0.0, room - used) / static_cast<double>(growers) : 0;

            double cursor = vertical ? content.y : content.x;
            for (size_t i = 0; i < children.size(); ++i) {
                const IElement& c = *children[i];
                Math::Vector2D  s = sizes[i];
                if (grows[i]) (vertical ? s.y : s.x) += share;
                const SBox box = vertical ? SBox{content.x + alignH(c, content.w - s.x), cursor, s.x, s.y}
                                          : SBox{cursor, content.y + alignV(c, content.h - s.y), s.x, s.y};
                place(c, box, offeredTo(c), clip, self, depth + 1);
                cursor += (vertical ? s.y : s.x) + gap;
            }
        }

        // Scroll areas: the content box has the frame's size on a fixed axis and grows with the children on a
        // scrolling one; it is shifted by the (clamped) offset, and everything in it is clipped to the frame.
        void placeScroll(const CScrollAreaElement& el, const SBox& frame, Math::Vector2D space, const SBox& clip, size_t self, int depth) {
            const auto&                 children = el.children();
            std::vector<Math::Vector2D> sizes;
            sizes.reserve(children.size());
            Math::Vector2D extent;
            for (const auto& c : children) {
                Math::Vector2D s  = measure(*c, space, depth + 1);
                const SAxes    ex = expansionIn(LAYOUT_BOX, c->expand());
                if (ex.h) s.x = frame.w;
                if (ex.v) s.y = frame.h;
                extent = {std::max(extent.x, s.x), std::max(extent.y, s.y)};
                sizes.push_back(s);
            }
            const Math::Vector2D content{el.scrollsX() ? std::max(frame.w, extent.x) : frame.w,
                                         el.scrollsY() ? std::max(frame.h, extent.y) : frame.h};
            const Math::Vector2D maxScroll{content.x - frame.w, content.y - frame.h};
            const Math::Vector2D wanted = el.scrollOffset();
            const Math::Vector2D offset{std::clamp(clean(wanted.x), 0.0, maxScroll.x), std::clamp(clean(wanted.y), 0.0, maxScroll.y)};

            SLayoutEntry& entry = m_out[self];
            entry.content       = content;
            entry.scroll        = offset;
            entry.maxScroll     = maxScroll;

            const SBox   inner = clip.intersection(frame);
            const double ox = frame.x - offset.x, oy = frame.y - offset.y;
            for (size_t i = 0; i < children.size(); ++i) {
                const IElement& c = *children[i];
                const SBox      box{ox + alignH(c, content.x - sizes[i].x), oy + alignV(c, content.y - sizes[i].y), sizes[i].x, sizes[i].y};
                place(c, box, space, inner, self, depth + 1);
            }
        }

        // The height of every row of a list: its prototype's when offered the list's content box.
        double rowHeight(const CListElement& list, Math::Vector2D space, int depth) const {
            const IElement* prototype = list.prototype();
            return prototype ? measure(*prototype, space, depth + 1).y : 0;
        }

        // Lists: the rows one under the other, each the prototype's height and the list's width; only those
        // whose place meets the clip (what of the list can show) are built and placed.
        void placeList(const CListElement& el, const SBox& content, Math::Vector2D space, const SBox& clip, size_t self, int depth) {
            const size_t n      = el.rowCount();
            const double height = rowHeight(el, space, depth);
            // Rows of no height at all still take one px each, so that the range below stays finite.
            const double stride   = std::max(height + el.gap(), 1.0);
            m_out[self].rowHeight = height;
            m_out[self].rowStride = stride;

            const SBox view  = clip.intersection(content);
            size_t     first = 0, last = 0;
            if (n > 0 && view.h > 0 && view.w > 0) {
                const double top = (view.y - content.y) / stride, bottom = (view.y + view.h - content.y) / stride;
                first = static_cast<size_t>(std::clamp(std::floor(top), 0.0, static_cast<double>(n)));
                last  = static_cast<size_t>(std::clamp(std::ceil(bottom), 0.0, static_cast<double>(n)));
            }
            el.showRows(first, last);
            for (size_t i = first; i < last; ++i) {
                const SBox box{content.x, content.y + static_cast<double>(i) * stride, content.w, height};
                place(*el.m_built[i], box, space, clip, self, depth + 1);
            }
        }

        // The element's memo, emptied when an earlier pass wrote it.
        IElement::SLayoutMemo& memoOf(const IElement& el) const {
            auto& memo = el.m_layoutMemo;
            if (memo.pass != m_pass) memo = {.pass = m_pass};
            return memo;
        }

        static inline uint64_t s_passes = 0;

        std::vector<SLayoutEntry>& m_out;
        const uint64_t             m_pass;
    };

    SBox SBox::intersection(const SBox& o) const {
        const double x0 = std::max(x, o.x), y0 = std::max(y, o.y);
        const double x1 = std::min(x + w, o.x + o.w), y1 = std::min(y + h, o.y + o.h);
        return {x0, y0, std::max(0.0, x1 - x0), std::max(0.0, y1 - y0)};
    }

    SBox SBox::inset(double by) const {
        const double dx = std::min(by, w / 2), dy = std::min(by, h / 2);
        return {x + dx, y + dy, w - 2 * dx, h - 2 * dy};
    }

    const SLayoutEntry* CLayout::find(const IElement* element) const {
        // Built on first use: painting and hit-testing walk the entries and never need it.
        if (m_index.empty()) {
            m_index.reserve(m_entries.size());
            for (size_t i = 0; i < m_entries.size(); ++i)
                m_index.emplace(m_entries[i].element, i);
        }
        const auto it = m_index.find(element);
        return it == m_index.end() ? nullptr : &m_entries[it->second];
    }

    size_t CLayout::hitTest(Math::Vector2D point) const {
        // Later entries paint over earlier ones, so the last hit is the topmost.
        for (size_t i = m_entries.size(); i-- > 0;) {
            const SLayoutEntry& e = m_entries[i];
            if (e.element->hitTarget() && e.box.contains(point) && e.clip.contains(point)) return i;
        }
        return NO_ENTRY;
    }

    CLayout computeLayout(const IElement& root, Math::Vector2D size) {
        CLayout    layout;
        const SBox window{0, 0, clean(size.x), clean(size.y)};
        CLayoutPass(layout.m_entries).place(root, window, {window.w, window.h}, window, NO_ENTRY, 0);
        return layout;
    }
} // namespace Zorbtoolkit
