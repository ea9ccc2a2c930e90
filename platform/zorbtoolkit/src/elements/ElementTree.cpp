// SPDX-License-Identifier: MIT
#include <zorbtoolkit/ElementTree.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace Zorbtoolkit {
    using namespace Zorbutils;

    namespace {
        // Maps NaN, infinities and negatives to 0. A NaN would also never equal the stored size,
        // so setSize() would start a new layout on every call.
        double cleanExtent(double v) {
            return std::isfinite(v) && v > 0 ? v : 0;
        }

        // Layout entries carry raw const pointers; this gets back an owning, mutable one. The cast
        // is unchecked, so the caller must have established the type first.
        template <typename T> Memory::CSharedPointer<T> sharedOf(const IElement* e) {
            return std::static_pointer_cast<T>(std::const_pointer_cast<IElement>(e->shared_from_this()));
        }
    } // namespace

    // The root carries the only link from the elements to the tree; changed() climbs the parents
    // until it finds it.
    CElementTree::CElementTree(IElementHost* host)
        : m_host(host), m_root(CNullBuilder::begin()->size({SIZING_FRACTION, SIZING_FRACTION, {1, 1}})->commence()) {
        m_root->m_tree = this;
    }

    CElementTree::~CElementTree() {
        // The program may keep elements (even the root) beyond the window; they must not reach a dead tree.
        m_root->m_tree = nullptr;
    }

    void CElementTree::setSize(Math::Vector2D logicalSize) {
        const Math::Vector2D size{cleanExtent(logicalSize.x), cleanExtent(logicalSize.y)};
        if (size == m_size) return;
        m_size = size;
        elementChanged(true);
    }

    // Layout is lazy: any number of changes between two calls cost one pass. The result refers to
    // the stored member, so a later pass replaces the entries a caller is still looking at.
    const CLayout& CElementTree::layout() {
        if (!m_layoutDirty) return m_layout;
        m_layout      = computeLayout(*m_root, m_size);
        m_layoutDirty = false;
        // Hands each scroll area the offset as clamped by the pass, with its range. With 600 px of
        // content in a 200 px frame, a wanted offset of 500 comes back as 400.
        for (const auto& e : m_layout.entries())
            if (e.element->layoutRole() == LAYOUT_SCROLL)
                static_cast<const CScrollAreaElement*>(e.element)->takeLayout(e.scroll, e.maxScroll);
        return m_layout;
    }

    // A change of looks never clears a pending relayout. The host is asked once, and further
    // changes stay quiet until the next paint resets the flag.
    void CElementTree::elementChanged(bool relayout) {
        m_layoutDirty = m_layoutDirty || relayout;
        if (m_redrawRequested || !m_host) return;
        // Set before the call, so that changes made from within requestRedraw() do not ask again.
        m_redrawRequested = true;
        m_host->requestRedraw();
    }

    void CElementTree::paint(cairo_t* cr) {
        paintWithout(cr, nullptr);
    }

    // Leaves out `omitted` and everything below it, while the layout still keeps their place. Null
    // matches no entry, so all is painted.
    void CElementTree::paintWithout(cairo_t* cr, const IElement* omitted) {
        if (!cr || cairo_status(cr) != CAIRO_STATUS_SUCCESS) return;
        layout();
        // Reset before drawing, so that a change made while painting requests another frame.
        m_redrawRequested = false;
        const SPaintContext ctx{.palette = m_host ? m_host->palette() : CPalette::defaultPalette()};

        cairo_save(cr);
        // SOURCE replaces the pixels, which wipes the previous frame to transparent; with OVER, a
        // colour of zero alpha would leave it standing.
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_rgba(cr, 0, 0, 0, 0);
        cairo_paint(cr);
        cairo_restore(cr);

        cairo_save(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        if (!m_layout.entries().empty()) paintEntry(cr, ctx, 0, omitted);
        cairo_restore(cr);
    }

    // Paints an element, then its children, then its paintOver() on top of them. Only the children
    // are clipped to a scroll area's frame; the area's own two calls run outside that clip.
    void CElementTree::paintEntry(cairo_t* cr, const SPaintContext& ctx, size_t index, const IElement* omitted) {
        const auto&         entries = m_layout.entries();
        const SLayoutEntry& e       = entries[index];
        // Rows scrolled out of the frame cost nothing.
        if (!e.subtreeVisible() || e.element == omitted) return;
        if (e.visible()) e.element->paint(cr, ctx, e);

        const bool clips = e.element->layoutRole() == LAYOUT_SCROLL;
        if (clips) {
            const SBox frame = e.box.inset(e.element->margin());
            cairo_save(cr);
            cairo_rectangle(cr, frame.x, frame.y, frame.w, frame.h);
            cairo_clip(cr);
        }
        // Entries are in pre-order and `end` is one past an entry's subtree, so this steps from
        // sibling to sibling. If entry 0 ends at 5 and its child 1 ends at 4, the children are 1
        // and 4.
        for (size_t child = index + 1; child < e.end; child = entries[child].end)
            paintEntry(cr, ctx, child, omitted);
        if (clips) cairo_restore(cr);

        if (e.visible()) e.element->paintOver(cr, ctx, e);
    }

    // Climbs from the topmost hit towards the root, so that a hit on something nested in a button
    // still finds the button.
    Memory::CSharedPointer<CButtonElement> CElementTree::buttonAt(Math::Vector2D pos) {
        const CLayout& l = layout();
        for (size_t i = l.hitTest(pos); i != NO_ENTRY; i = l.entries()[i].parent)
            if (const auto* button = dynamic_cast<const CButtonElement*>(l.entries()[i].element)) return sharedOf<CButtonElement>(button);
        return nullptr;
    }

    Memory::CSharedPointer<CRectangleElement> CElementTree::clickableAt(Math::Vector2D pos) {
        const CLayout& l = layout();
        for (size_t i = l.hitTest(pos); i != NO_ENTRY; i = l.entries()[i].parent) {
            const IElement* e = l.entries()[i].element;
            // A button nearer to the hit than any clickable area takes the press for itself, and
            // the area around it gets none.
            if (dynamic_cast<const CButtonElement*>(e)) return nullptr;
            if (const auto* area = dynamic_cast<const CRectangleElement*>(e); area && area->clickable())
                return sharedOf<CRectangleElement>(area);
        }
        return nullptr;
    }

    // Finds the nearest area that scrolls along the given axis. One that scrolls only the other
    // way is passed over, so a vertical wheel over a horizontal strip reaches the list around it.
    Memory::CSharedPointer<CScrollAreaElement> CElementTree::scrollAreaAt(Math::Vector2D pos, bool vertical) {
        const CLayout& l = layout();
        for (size_t i = l.hitTest(pos); i != NO_ENTRY; i = l.entries()[i].parent) {
            const IElement* e = l.entries()[i].element;
            if (e->layoutRole() != LAYOUT_SCROLL) continue;
            const auto* area = static_cast<const CScrollAreaElement*>(e);
            if (vertical ? area->scrollsY() : area->scrollsX()) return sharedOf<CScrollAreaElement>(area);
        }
        return nullptr;
    }

    void CElementTree::updateHover() {
        auto now = m_pointerInside ? buttonAt(m_pointer) : nullptr;
        auto was = m_hovered.lock();
        if (now == was) return;
        // Stored before the two calls below, since each can reach the host through changed().
        m_hovered = now;
        if (was) was->setHovered(false);
        if (now) now->setHovered(true);
    }

    void CElementTree::pointerMotion(Math::Vector2D pos) {
        if (!std::isfinite(pos.x) || !std::isfinite(pos.y)) return;
        m_pointer       = pos;
        m_pointerInside = true;
        updateHover();
    }

    // Leaving cancels a press for good: after coming back, the release finds nothing held and
    // clicks nothing.
    void CElementTree::pointerLeave() {
        m_pointerInside = false;
        updateHover();
        if (auto held = m_pressed.lock()) held->setPressed(false);
        m_pressed.reset();
        m_pressedArea.reset();
    }

    // A click needs press and release on the same target. Dragging off a button and back before
    // the release still clicks, because motion does not drop the held button. The targets are weak
    // references, so one destroyed in between gets no click.
    void CElementTree::pointerButton(uint32_t linuxButton, bool pressed) {
        if (linuxButton != POINTER_BUTTON_LEFT) return;
        if (pressed) {
            auto target = m_pointerInside ? buttonAt(m_pointer) : nullptr;
            // A second press may arrive without a release; the button held before must not stay
            // sunk.
            if (auto held = m_pressed.lock(); held && held != target) held->setPressed(false);
            m_pressed     = target;
            // Looked up only when no button was hit, so a press holds either a button or an area,
            // never both.
            m_pressedArea = !target && m_pointerInside ? clickableAt(m_pointer) : nullptr;
            if (target) target->setPressed(true);
            return;
        }

        if (auto area = m_pressedArea.lock()) {
            // Reset before the click, because members must not be touched once the callback has
            // run.
            m_pressedArea.reset();
            // Last thing done, as for a button.
            if (m_pointerInside && clickableAt(m_pointer) == area) area->click();
            return;
        }
        auto held = m_pressed.lock();
        m_pressed.reset();
        if (!held) return;
        held->setPressed(false);
        // Last thing done: the callback may release this tree and its host.
        if (m_pointerInside && buttonAt(m_pointer) == held) held->click();
    }

    void CElementTree::pointerAxis(bool vertical, double value) {
        if (!m_pointerInside || !std::isfinite(value) || value == 0) return;
        // Only the nearest area is tried; when it does not move, the scroll is not passed to an
        // outer one.
        auto area = scrollAreaAt(m_pointer, vertical);
        if (area && area->scrollBy(vertical ? Math::Vector2D{0, value} : Math::Vector2D{value, 0}))
            updateHover(); // the content moved under the pointer
    }

    // Returns the focused button only while the layout still contains it. One that is merely
    // scrolled out of view keeps its focus.
    Memory::CSharedPointer<CButtonElement> CElementTree::focusedButton() {
        auto button = m_focused.lock();
        if (!button || layout().find(button.get())) return button;
        // It left the tree (its row was rebuilt): no ring on it should it come back, and no press reaches it.
        button->setFocused(false);
        m_focused.reset();
        return nullptr;
    }

    // Returns whether the key was used. Tab counts as used even when there is no button to focus;
    // Return and Space count only when a button has the focus.
    bool CElementTree::keyPress(const SKeyEvent& key) {
        // Shortcuts with Ctrl, Alt or Logo belong to whoever handles them, not to the focus.
        if (key.modifiers & ~static_cast<uint32_t>(KEY_MODIFIER_SHIFT)) return false;
        const bool shift = key.modifiers & KEY_MODIFIER_SHIFT;
        switch (key.keysym) {
        case KEYSYM_TAB:
            moveFocus(shift);
            return true;
        // The keysym that keymaps commonly send for Shift+Tab, so it goes backwards whatever the
        // modifiers say.
        case KEYSYM_ISO_LEFT_TAB:
            moveFocus(true);
            return true;
        case KEYSYM_RETURN:
        case KEYSYM_KP_ENTER:
        case KEYSYM_SPACE: {
            auto button = focusedButton();
            if (!button) return false;
            // Last thing done: the callback may release this tree and its host.
            button->click();
            return true;
        }
        default:
            return false;
        }
    }

    void CElementTree::moveFocus(bool backwards) {
        // Tree order is the layout's pre-order; a button without area cannot show a ring.
        std::vector<const CButtonElement*> buttons;
        for (const auto& e : layout().entries())
            if (e.box.w > 0 && e.box.h > 0)
                if (const auto* button = dynamic_cast<const CButtonElement*>(e.element)) buttons.push_back(button);
        if (buttons.empty()) return;

        auto         current = focusedButton();
        // Without a focused button this searches for null, which is never in the list, and the
        // default below applies: the first button, or the last when going backwards.
        const auto   at      = std::ranges::find(buttons, current.get());
        const size_t n       = buttons.size();
        size_t       next    = backwards ? n - 1 : 0;
        if (at != buttons.end()) {
            const auto index = static_cast<size_t>(at - buttons.begin());
            // Wraps round at both ends. Adding n keeps the unsigned index from going below zero:
            // of 3 buttons, back from 0 gives (0 + 3 - 1) % 3 = 2.
            next             = backwards ? (index + n - 1) % n : (index + 1) % n;
        }

        auto target = sharedOf<CButtonElement>(buttons[next]);
        if (target != current) {
            if (current) current->setFocused(false);
            target->setFocused(true);
            m_focused = target;
        }
        // Done even when the focus stays put, so that Tab brings back a lone button that was
        // scrolled away.
        scrollIntoView(target.get());
    }

    void CElementTree::scrollIntoView(const IElement* element) {
        const CLayout&      l     = layout();
        const SLayoutEntry* entry = l.find(element);
        if (!entry) return;
        for (size_t i = entry->parent; i != NO_ENTRY; i = l.entries()[i].parent) {
            const SLayoutEntry& a = l.entries()[i];
            if (a.element->layoutRole() != LAYOUT_SCROLL) continue;
            const auto* area  = static_cast<const CScrollAreaElement*>(a.element);
            const SBox  frame = a.box.inset(a.element->margin());
            const SBox& box   = entry->box;
            // The least movement that shows the whole box, or its start when it is larger than the frame.
            const auto shift = [](double start, double size, double frameStart, double frameSize) {
                if (start < frameStart) return start - frameStart;
                const double over = start + size - (frameStart + frameSize);
                // With a frame from 0 to 200, a box at 230 of size 40 overshoots by 70 and moves
                // by 70. A box at 50 of size 300 overshoots by 150 but moves by only 50, which
                // puts its start at the frame's start.
                return over > 0 ? std::min(over, start - frameStart) : 0.0;
            };
            // Boxes already include the current scroll, so the shift is added to the clamped
            // offset that this layout used.
            Math::Vector2D offset = a.scroll;
            if (area->scrollsX()) offset.x += shift(box.x, box.w, frame.x, frame.w);
            if (area->scrollsY()) offset.y += shift(box.y, box.h, frame.y, frame.h);
            if (offset != a.scroll) {
                sharedOf<CScrollAreaElement>(area)->setScrollOffset(offset);
                updateHover(); // the content moved under the pointer
            }
            // The nearest scroll area is enough for the trees we build; the entries are stale after a scroll.
            return;
        }
    }
} // namespace Zorbtoolkit
