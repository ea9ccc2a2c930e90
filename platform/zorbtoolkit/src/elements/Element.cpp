// SPDX-License-Identifier: MIT
#include <zorbtoolkit/Element.hpp>
#include <zorbtoolkit/ElementTree.hpp>

#include <algorithm>
#include <cmath>

namespace Zorbtoolkit {
    using namespace Zorbutils;

    // Moves the child here from any parent it had. It refuses, with no change made, null, the
    // element itself, the root of a tree and any ancestor of this element.
    bool IElement::addChild(Memory::CSharedPointer<IElement> child) {
        // A cycle would keep the elements alive forever and send the layout round in circles.
        if (!child || child.get() == this || child->m_tree) return false;
        for (auto p = parent(); p; p = p->parent())
            if (p == child) return false;

        // An element sits in one child list at a time. Adding it again to the same parent
        // therefore moves it to the end. The `child` argument keeps it alive while the old list
        // lets go.
        if (auto old = child->parent()) {
            std::erase(old->m_children, child);
            old->changed(CHANGE_LAYOUT);
        }
        // Has to come before the push, which leaves `child` empty.
        child->m_parent = weak_from_this();
        m_children.push_back(std::move(child));
        changed(CHANGE_LAYOUT);
        return true;
    }

    void IElement::removeAllChildren() {
        if (m_children.empty()) return;
        // The children are held in a local until the end, so their parent links can be cleared and
        // the change reported before any of them is released.
        auto gone = std::move(m_children);
        m_children.clear();
        for (const auto& child : gone)
            child->m_parent.reset();
        changed(CHANGE_LAYOUT);
    }

    void IElement::setSize(const CDynamicSize& size) {
        m_size = size;
        changed(CHANGE_LAYOUT);
    }

    void IElement::setMargin(float margin) {
        // NaN, infinite and negative margins become 0.
        m_margin = std::isfinite(margin) && margin > 0 ? margin : 0;
        changed(CHANGE_LAYOUT);
    }

    void IElement::setPlacementMode(int mode) {
        m_placementMode = mode;
        changed(CHANGE_LAYOUT);
    }

    void IElement::setPlacementFlag(int flag, bool on) {
        // Flags are bit positions, not masks: PLACE_CENTER (3) sets bit value 8 and PLACE_BOTTOM
        // (7) sets 128, the highest that fits the byte. The range check comes before the shift.
        if (flag < PLACE_CENTER_H || flag > PLACE_BOTTOM) return;
        const auto bit   = static_cast<uint8_t>(1U << flag);
        m_placementFlags = on ? (m_placementFlags | bit) : (m_placementFlags & ~bit);
        changed(CHANGE_LAYOUT);
    }

    bool IElement::placementFlag(ePlacementFlag flag) const {
        return (m_placementFlags & (1U << flag)) != 0;
    }

    void IElement::setExpand(bool on) {
        // The two overloads replace each other's setting: this one clears both per-axis flags, the
        // other clears mainAxis.
        m_expand = {.mainAxis = on, .horizontal = false, .vertical = false};
        changed(CHANGE_LAYOUT);
    }

    void IElement::setExpand(bool horizontal, bool vertical) {
        m_expand = {.mainAxis = false, .horizontal = horizontal, .vertical = vertical};
        changed(CHANGE_LAYOUT);
    }

    Math::Vector2D IElement::intrinsicSize(double) const {
        return {};
    }

    void IElement::paint(cairo_t*, const SPaintContext&, const SLayoutEntry&) const {}

    void IElement::paintOver(cairo_t*, const SPaintContext&, const SLayoutEntry&) const {}

    // False means that the looks cannot be described, which makes CElementTree::describe give up
    // on the whole frame.
    bool IElement::describeLooks(std::string&, const SPaintContext&) const {
        return false;
    }

    // Climbs the parent links to the element whose m_tree is set. `hold` keeps the current
    // ancestor alive while `e` points at it.
    void IElement::changed(eChange what) const {
        // Only the root knows its tree; a detached subtree has nobody to tell, and attaching it is a change itself.
        const IElement*                  e = this;
        Memory::CSharedPointer<IElement> hold;
        while (!e->m_tree) {
            hold = e->m_parent.lock();
            if (!hold) return;
            e = hold.get();
        }
        e->m_tree->elementChanged(what == CHANGE_LAYOUT);
    }
} // namespace Zorbtoolkit
