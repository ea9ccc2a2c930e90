// SPDX-License-Identifier: MIT
#include "../render/TextLayout.hpp"
#include "Looks.hpp"

#include <zorbtoolkit/ElementTree.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace Zorbtoolkit {
    using namespace Zorbutils;

    namespace {
        // Turns NaN, infinite and negative extents into 0. NaN would also defeat the comparison in
        // setSize, as it never equals itself.
        double cleanExtent(double v) {
            return std::isfinite(v) && v > 0 ? v : 0;
        }

        // Layout entries carry plain const pointers; this turns one back into an owning, mutable
        // pointer. The cast is unchecked, so the caller must already know that the element is a T.
        template <typename T> Memory::CSharedPointer<T> sharedOf(const IElement* e) {
            return std::static_pointer_cast<T>(std::const_pointer_cast<IElement>(e->shared_from_this()));
        }
    } // namespace

    // The root takes the whole of the window on both axes. Setting its m_tree makes it the place
    // where IElement::changed ends its climb, and makes addChild refuse to put it under another
    // element.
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

    // Computes the layout when something has marked it dirty and otherwise returns the cached one.
    // Entries, their indices and pointers to them hold only until the next recomputation, so read
    // what you need before changing or scrolling anything.
    const CLayout& CElementTree::layout() {
        if (!m_layoutDirty) return m_layout;
        m_layout      = computeLayout(*m_root, m_size);
        m_layoutDirty = false;
        // Gives each scroll area the offset and the limit that this layout worked out for it.
        for (const auto& e : m_layout.entries())
            if (e.element->layoutRole() == LAYOUT_SCROLL)
                static_cast<const CScrollAreaElement*>(e.element)->takeLayout(e.scroll, e.maxScroll);
        return m_layout;
    }

    // Many changes before a frame lead to a single redraw request, while the dirty flag is
    // recorded each time, even without a host.
    void CElementTree::elementChanged(bool relayout) {
        m_layoutDirty = m_layoutDirty || relayout;
        if (m_redrawRequested || !m_host) return;
        // Set before the call, so a host that paints from inside requestRedraw leaves the flag
        // cleared and later changes are reported again.
        m_redrawRequested = true;
        m_host->requestRedraw();
    }

    void CElementTree::paint(cairo_t* cr) {
        paintWithout(cr, nullptr);
    }

    // Paints the tree except `omitted` and everything below it; null omits nothing. With a null or
    // failed cairo context it returns early and the pending redraw request stays noted.
    void CElementTree::paintWithout(cairo_t* cr, const IElement* omitted) {
        if (!cr || cairo_status(cr) != CAIRO_STATUS_SUCCESS) return;
        layout();
        m_redrawRequested = false;
        const SPaintContext ctx{.palette = m_host ? m_host->palette() : CPalette::defaultPalette()};

        cairo_save(cr);
        // SOURCE replaces the pixels where OVER would blend with them, so painting transparent
        // black wipes what the surface held. Without it a translucent background would build up
        // from frame to frame.
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_rgba(cr, 0, 0, 0, 0);
        cairo_paint(cr);
        cairo_restore(cr);

        cairo_save(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        if (!m_layout.entries().empty()) paintEntry(cr, ctx, 0, omitted);
        cairo_restore(cr);
    }

    // Writes what paintWithout would draw from as bytes instead of drawing it. It clears the
    // redraw request as painting does, so later changes are reported even if the caller paints
    // nothing. On false, `out` holds only part of a description and must not stand for the frame.
    bool CElementTree::describe(std::string& out, const IElement* omitted) {
        layout();
        m_redrawRequested = false;
        const SPaintContext ctx{.palette = m_host ? m_host->palette() : CPalette::defaultPalette()};
        Looks::put(out, currentFontFamily());
        // The count goes ahead of the colours so that palettes of different lengths cannot run
        // into the fields after them.
        Looks::put(out, static_cast<uint64_t>(ctx.palette.colors.size()));
        for (const auto& c : ctx.palette.colors)
            Looks::put(out, c);
        Looks::put(out, ctx.palette.rounding);
        return m_layout.entries().empty() || describeEntry(out, ctx, 0, omitted);
    }

    // Walks the entries as paintEntry does.
    bool CElementTree::describeEntry(std::string& out, const SPaintContext& ctx, size_t index, const IElement* omitted) {
        const auto&         entries = m_layout.entries();
        const SLayoutEntry& e       = entries[index];
        // A subtree that would not be painted adds nothing and does not count as a failure.
        if (!e.subtreeVisible() || e.element == omitted) return true;
        // The brackets record the nesting, so a child and a sibling with the same looks give
        // different descriptions.
        out += '(';
        for (const double v : {e.box.x, e.box.y, e.box.w, e.box.h, e.clip.x, e.clip.y, e.clip.w, e.clip.h, e.element->margin(), e.content.x,
                               e.content.y, e.scroll.x, e.scroll.y, e.maxScroll.x, e.maxScroll.y})
            Looks::put(out, v);
        if (!e.element->describeLooks(out, ctx)) return false;
        // Entries lie in tree order with each subtree in one run, and `end` is the index just past
        // it. If entry 0 ends at 5 and its first child, entry 1, ends at 4, the loop visits 1 and
        // then 4.
        for (size_t child = index + 1; child < e.end; child = entries[child].end)
            if (!describeEntry(out, ctx, child, omitted)) return false;
        out += ')';
        return true;
    }

    void CElementTree::paintEntry(cairo_t* cr, const SPaintContext& ctx, size_t index, const IElement* omitted) {
        const auto&         entries = m_layout.entries();
        const SLayoutEntry& e       = entries[index];
        // Rows scrolled out of the frame cost nothing.
        if (!e.subtreeVisible() || e.element == omitted) return;
        // An entry can be out of view itself while something below it is visible. Then its own
        // painting is skipped but its children are still walked.
        if (e.visible()) e.element->paint(cr, ctx, e);

        // Only a scroll area clips its children, to its box less the margin. The clip is lifted
        // before paintOver, which can therefore draw across the frame's edge.
        const bool clips = e.element->layoutRole() == LAYOUT_SCROLL;
        if (clips) {
            const SBox frame = e.box.inset(e.element->margin());
            cairo_save(cr);
            cairo_rectangle(cr, frame.x, frame.y, frame.w, frame.h);
            cairo_clip(cr);
        }
        for (size_t child = index + 1; child < e.end; child = entries[child].end)
            paintEntry(cr, ctx, child, omitted);
        if (clips) cairo_restore(cr);

        if (e.visible()) e.element->paintOver(cr, ctx, e);
    }

    // Starts at the entry hit and climbs through its parents, so a point on something inside a
    // button finds that button.
    Memory::CSharedPointer<CButtonElement> CElementTree::buttonAt(Math::Vector2D pos) {
        const CLayout& l = layout();
        for (size_t i = l.hitTest(pos); i != NO_ENTRY; i = l.entries()[i].parent)
            if (const auto* button = dynamic_cast<const CButtonElement*>(l.entries()[i].element)) return sharedOf<CButtonElement>(button);
        return nullptr;
    }

    // Finds the nearest clickable rectangle around the point. A button met first on the way up
    // ends the search, so pressing a button inside a clickable area does not count for the area
    // too.
    Memory::CSharedPointer<CRectangleElement> CElementTree::clickableAt(Math::Vector2D pos) {
        const CLayout& l = layout();
        for (size_t i = l.hitTest(pos); i != NO_ENTRY; i = l.entries()[i].parent) {
            const IElement* e = l.entries()[i].element;
            if (dynamic_cast<const CButtonElement*>(e)) return nullptr;
            if (const auto* area = dynamic_cast<const CRectangleElement*>(e); area && area->clickable())
                return sharedOf<CRectangleElement>(area);
        }
        return nullptr;
    }

    // Areas that do not scroll on the wanted axis are passed over, so a vertical wheel over a
    // sideways strip reaches the vertical area around it.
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

    // Compares the button now under the pointer with the last one and switches the hover state
    // only when they differ. It has to run after anything that moves the pointer or the content;
    // with the pointer outside, it clears the hover.
    void CElementTree::updateHover() {
        auto now = m_pointerInside ? buttonAt(m_pointer) : nullptr;
        auto was = m_hovered.lock();
        if (now == was) return;
        m_hovered = now;
        if (was) was->setHovered(false);
        if (now) now->setHovered(true);
    }

    void CElementTree::pointerMotion(Math::Vector2D pos) {
        // A position that is not finite is dropped and the last good one stays in force.
        if (!std::isfinite(pos.x) || !std::isfinite(pos.y)) return;
        m_pointer       = pos;
        m_pointerInside = true;
        updateHover();
    }

    // Leaving also forgets the press, so letting go after coming back clicks nothing.
    void CElementTree::pointerLeave() {
        m_pointerInside = false;
        updateHover();
        if (auto held = m_pressed.lock()) held->setPressed(false);
        m_pressed.reset();
        m_pressedArea.reset();
    }

    // A press only records its target; the click comes on release, and only if the same target is
    // still under the pointer. Sliding off before letting go thus cancels it.
    void CElementTree::pointerButton(uint32_t linuxButton, bool pressed) {
        if (linuxButton != POINTER_BUTTON_LEFT) return;
        if (pressed) {
            auto target = m_pointerInside ? buttonAt(m_pointer) : nullptr;
            // A second press may arrive without a release in between; the button held before must
            // not stay drawn as pressed.
            if (auto held = m_pressed.lock(); held && held != target) held->setPressed(false);
            m_pressed     = target;
            // A button takes precedence, so at most one of m_pressed and m_pressedArea is set.
            m_pressedArea = !target && m_pointerInside ? clickableAt(m_pointer) : nullptr;
            if (target) target->setPressed(true);
            return;
        }

        if (auto area = m_pressedArea.lock()) {
            m_pressedArea.reset();
            // Last thing done, as for a button.
            if (m_pointerInside && clickableAt(m_pointer) == area) area->click();
            return;
        }
        auto held = m_pressed.lock();
        // Cleared before the click, as nothing of this tree may be touched once the callback has
        // run.
        m_pressed.reset();
        if (!held) return;
        held->setPressed(false);
        // Last thing done: the callback may release this tree and its host.
        if (m_pointerInside && buttonAt(m_pointer) == held) held->click();
    }

    // Only the nearest area that scrolls on this axis gets the movement. When that area is at its
    // end, the rest is not passed on to an outer one.
    void CElementTree::pointerAxis(bool vertical, double value) {
        if (!m_pointerInside || !std::isfinite(value) || value == 0) return;
        auto area = scrollAreaAt(m_pointer, vertical);
        if (area && area->scrollBy(vertical ? Math::Vector2D{0, value} : Math::Vector2D{value, 0}))
            updateHover(); // the content moved under the pointer
    }

    namespace {
        // How far a finger may wobble during a tap, logical px.
        constexpr double TAP_SLOP = 8;

        bool finite(Math::Vector2D p) {
            return std::isfinite(p.x) && std::isfinite(p.y);
        }
    } // namespace

    // Mouse and finger share the button's two flags. When a finger lifts from a button that the
    // mouse is hovering, pressed goes off but hovered stays on.
    void CElementTree::touchLook(const Memory::CSharedPointer<CButtonElement>& button, bool touched) {
        // What the pointer does to the same button stays as it is.
        button->setPressed(touched || m_pressed.lock() == button);
        button->setHovered(touched || m_hovered.lock() == button);
    }

    // Follows one finger at a time: while it is down, other ids are ignored here and in
    // touchMotion and touchUp.
    void CElementTree::touchDown(int32_t id, Math::Vector2D pos) {
        if (m_touch || !finite(pos)) return;
        STouch touch;
        touch.id     = id;
        touch.start  = pos;
        touch.at     = pos;
        auto button  = buttonAt(pos);
        touch.button = button;
        if (!button) touch.area = clickableAt(pos);
        // A list is remembered only if it has room to scroll. Without one no drag can begin, and
        // the touch stays a tap however far it moves.
        if (auto list = scrollAreaAt(pos, true); list && list->m_maxOffset.y > 0) touch.list = list;
        m_touch = std::move(touch);
        if (button) touchLook(button, true);
    }

    void CElementTree::touchMotion(int32_t id, Math::Vector2D pos) {
        if (!m_touch || m_touch->id != id || !finite(pos)) return;
        STouch&              touch = *m_touch;
        // Taken before the position is overwritten, as the drag scrolls by the difference between
        // the two.
        const Math::Vector2D last  = touch.at;
        touch.at                   = pos;
        auto list                  = touch.list.lock();
        // Measured from where the finger went down, not from the last event, so slow movement adds
        // up. From (100, 100), a move to (105, 105) is about 7.1 px and still a tap; (106, 106) is
        // about 8.5 px and starts a drag.
        if (!touch.dragging && list && std::hypot(pos.x - touch.start.x, pos.y - touch.start.y) > TAP_SLOP) {
            // A drag: whatever the point went down on is not tapped.
            touch.dragging = true;
            if (auto button = touch.button.lock()) touchLook(button, false);
            touch.button.reset();
            touch.area.reset();
        }
        // Moving from y 200 to 190 scrolls by +10, so the content goes up with the finger. A drag
        // stays a drag when its list goes away: nothing scrolls, and nothing is tapped either.
        if (touch.dragging) {
            // The content follows the finger.
            if (list && list->scrollBy({0, last.y - pos.y})) updateHover();
            return;
        }
        // Not a drag: the button looks released while the finger is off it and pressed again when
        // the finger returns.
        if (auto button = touch.button.lock()) touchLook(button, buttonAt(pos) == button);
    }

    void CElementTree::touchUp(int32_t id) {
        if (!m_touch || m_touch->id != id) return;
        // The touch is moved into a local and m_touch cleared first, since the click may release
        // the tree. After a drag both the button and the area are empty, so nothing is clicked.
        const STouch touch = std::move(*m_touch);
        m_touch.reset();
        if (auto area = touch.area.lock()) {
            // Last thing done, as for a click.
            if (clickableAt(touch.at) == area) area->click();
            return;
        }
        auto button = touch.button.lock();
        if (!button) return;
        // The release carries no position, so the last one seen decides.
        const bool over = buttonAt(touch.at) == button;
        touchLook(button, false);
        // Last thing done: the callback may release this tree and its host.
        if (over) button->click();
    }

    // Restores the button's looks without clicking it.
    void CElementTree::touchCancel() {
        if (!m_touch) return;
        auto button = m_touch->button.lock();
        m_touch.reset();
        if (button) touchLook(button, false);
    }

    // A live weak pointer does not prove that the button is still in this tree, so its parents are
    // followed up to m_root. Use this rather than m_focused wherever the focus is acted on.
    Memory::CSharedPointer<CButtonElement> CElementTree::focusedButton() {
        auto button = m_focused.lock();
        if (!button) return nullptr;
        for (auto e = button->parent(); e; e = e->parent())
            if (e == m_root) return button;
        // It left the tree (its row was built again): no ring on it should it come back, and no press reaches it.
        button->setFocused(false);
        m_focused.reset();
        return nullptr;
    }

    // Returns whether the key was used; false leaves it to the caller.
    bool CElementTree::keyPress(const SKeyEvent& key) {
        // Shortcuts with Ctrl, Alt or Logo belong to whoever handles them, not to the focus.
        if (key.modifiers & ~static_cast<uint32_t>(KEY_MODIFIER_SHIFT)) return false;
        const bool shift = key.modifiers & KEY_MODIFIER_SHIFT;
        switch (key.keysym) {
        case KEYSYM_TAB:
            moveFocus(shift);
            return true;
        // Keyboard layouts commonly send this keysym for Shift+Tab, so it goes backwards whatever
        // the modifiers say.
        case KEYSYM_ISO_LEFT_TAB:
            moveFocus(true);
            return true;
        case KEYSYM_PAGE_UP:
        case KEYSYM_KP_PAGE_UP:
            return !shift && stepList(LIST_PAGE_UP);
        case KEYSYM_PAGE_DOWN:
        case KEYSYM_KP_PAGE_DOWN:
            return !shift && stepList(LIST_PAGE_DOWN);
        case KEYSYM_HOME:
        case KEYSYM_KP_HOME:
            return !shift && stepList(LIST_FIRST);
        case KEYSYM_END:
        case KEYSYM_KP_END:
            return !shift && stepList(LIST_LAST);
        // Shift makes no difference here. Without a focused button the key is reported as unused.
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

    namespace {
        // Where Tab may stop, in tree order: a button with an area on screen, or a list, which stands for the
        // buttons of all its rows (most of them not built).
        struct SFocusStop {
            // Exactly one of the two is set. moveFocus relies on it: a stop without a button is
            // taken to be a list.
            const CButtonElement* button = nullptr;
            CListElement*         list   = nullptr;
        };

        // Walks the children in order and does not go below a list or a button. A list thus gives
        // a single stop, however many buttons its rows hold.
        void collectStops(const IElement& e, const CLayout& layout, std::vector<SFocusStop>& out) {
            if (e.layoutRole() == LAYOUT_LIST) {
                out.push_back({.list = const_cast<CListElement*>(static_cast<const CListElement*>(&e))});
                return;
            }
            if (const auto* button = dynamic_cast<const CButtonElement*>(&e)) {
                // A button without area cannot show a ring.
                if (const auto* entry = layout.find(button); entry && entry->box.w > 0 && entry->box.h > 0)
                    out.push_back({.button = button});
                return;
            }
            for (const auto& c : e.children())
                collectStops(*c, layout, out);
        }

        // Like collectStops but without the check for an area, because a row out of view has no
        // layout entry.
        void collectButtons(const IElement& e, std::vector<const CButtonElement*>& out) {
            if (const auto* button = dynamic_cast<const CButtonElement*>(&e)) {
                out.push_back(button);
                return;
            }
            for (const auto& c : e.children())
                collectButtons(*c, out);
        }

        // Empty both when the list gives no row and when the row has no buttons; callers treat the
        // two alike.
        std::vector<const CButtonElement*> rowButtons(CListElement& list, size_t index) {
            std::vector<const CButtonElement*> buttons;
            if (const auto row = list.row(index)) collectButtons(*row, buttons);
            return buttons;
        }

        // The first button of the rows from `from` on (forwards), or the last of the rows before `from`.
        const CButtonElement* buttonInRows(CListElement& list, size_t from, bool backwards) {
            if (!backwards) {
                for (size_t i = from; i < list.rowCount(); ++i)
                    if (const auto buttons = rowButtons(list, i); !buttons.empty()) return buttons.front();
                return nullptr;
            }
            // The test comes before the decrement, so from 3 it visits rows 2, 1 and 0, and from 0
            // none. The limit covers a `from` beyond the last row.
            for (size_t i = std::min(from, list.rowCount()); i-- > 0;)
                if (const auto buttons = rowButtons(list, i); !buttons.empty()) return buttons.back();
            return nullptr;
        }

        // Where the focus is: its stop and, in a list, its row and its place among that row's buttons.
        struct SFocusAt {
            // For a button outside any list, row and button stay 0 and mean nothing.
            size_t stop = 0, row = 0, button = 0;
        };

        // Looks for the focused button among the plain stops first, then climbs to the list that
        // holds it. Empty when there is no focus or its place cannot be found, which callers treat
        // as having no focus.
        std::optional<SFocusAt> locate(const CButtonElement* focused, const std::vector<SFocusStop>& stops) {
            if (!focused) return std::nullopt;
            for (size_t i = 0; i < stops.size(); ++i)
                if (stops[i].button == focused) return SFocusAt{.stop = i};
            // `child` trails one step behind `parent`, so on reaching the list it is the row
            // itself, which is what indexOf looks up.
            const IElement* child = focused;
            for (auto parent = focused->parent(); parent; child = parent.get(), parent = parent->parent()) {
                if (parent->layoutRole() != LAYOUT_LIST) continue;
                auto*      list  = static_cast<CListElement*>(parent.get());
                const auto stop  = std::ranges::find_if(stops, [&](const auto& s) { return s.list == list; });
                const auto index = list->indexOf(child);
                if (stop == stops.end() || !index) return std::nullopt;
                const auto buttons = rowButtons(*list, *index);
                const auto at      = std::ranges::find(buttons, focused);
                if (at == buttons.end()) return std::nullopt;
                return SFocusAt{
                    .stop = static_cast<size_t>(stop - stops.begin()), .row = *index, .button = static_cast<size_t>(at - buttons.begin())};
            }
            return std::nullopt;
        }
    } // namespace

    // Collects the stops afresh for each key press, finds the current place among them and goes to
    // the next button in that direction, wrapping round at the ends.
    void CElementTree::moveFocus(bool backwards) {
        std::vector<SFocusStop> stops;
        collectStops(*m_root, layout(), stops);
        if (stops.empty()) return;

        auto                  current = focusedButton();
        const auto            at      = locate(current.get(), stops);
        const CButtonElement* target  = nullptr;
        const size_t          n       = stops.size();
        // Without a focus, Tab starts at the first stop and Shift+Tab at the last.
        size_t stop = at ? at->stop : (backwards ? 0 : n - 1);
        // Inside a list, Tab first uses up the buttons of the rows; only when none is left does
        // the loop below go on to another stop.
        if (at && stops[stop].list) {
            // The next button of the row, else of the rows after it (before it, backwards).
            CListElement& list    = *stops[stop].list;
            const auto    buttons = rowButtons(list, at->row);
            if (!backwards && at->button + 1 < buttons.size())
                target = buttons[at->button + 1];
            else if (backwards && at->button > 0 && at->button <= buttons.size())
                target = buttons[at->button - 1];
            else
                target = buttonInRows(list, backwards ? at->row : at->row + 1, backwards);
        }
        // Tries each stop once, the starting one last, so a lone list wraps round to its own first
        // button. Lists without buttons are passed over.
        for (size_t step = 0; !target && step < n; ++step) {
            // Adding n first keeps the unsigned value from going below zero. With 3 stops and no
            // focus, Tab starts from 2 and lands on (2 + 1) % 3 = 0; Shift+Tab starts from 0 and
            // lands on (0 + 3 - 1) % 3 = 2.
            stop = backwards ? (stop + n - 1) % n : (stop + 1) % n;
            if (stops[stop].button)
                target = stops[stop].button;
            else
                target = buttonInRows(*stops[stop].list, backwards ? stops[stop].list->rowCount() : 0, backwards);
        }
        if (!target) return;

        auto next = sharedOf<CButtonElement>(target);
        // When the only candidate is the focused button itself, its state is left alone, but it is
        // still brought into view.
        if (next != current) {
            if (current) current->setFocused(false);
            next->setFocused(true);
            m_focused = next;
        }
        scrollIntoView(next.get());
    }

    // Moves the list that holds the focus, or else the first list in tree order. It returns false,
    // leaving the key unused, when there is no list, no row, no usable row height or no scroll
    // area around the list.
    bool CElementTree::stepList(eListStep step) {
        std::vector<SFocusStop> stops;
        collectStops(*m_root, layout(), stops);
        auto       current = focusedButton();
        const auto at      = locate(current.get(), stops);
        const auto listAt  = std::ranges::find_if(stops, [](const auto& s) { return s.list != nullptr; });
        if (listAt == stops.end()) return false;
        CListElement& list = at && stops[at->stop].list ? *stops[at->stop].list : *listAt->list;
        const size_t  n    = list.rowCount();
        if (n == 0) return false;

        // The list's frame: the nearest scroll area around it.
        const CLayout&      l         = layout();
        const SLayoutEntry* listEntry = l.find(&list);
        if (!listEntry || listEntry->rowStride <= 0) return false;
        const SLayoutEntry* area = nullptr;
        for (size_t i = listEntry->parent; i != NO_ENTRY && !area; i = l.entries()[i].parent)
            if (l.entries()[i].element->layoutRole() == LAYOUT_SCROLL) area = &l.entries()[i];
        if (!area) return false;
        // These values are copied out of the entries before anything scrolls, because a scroll
        // leaves the entries out of date.
        const double stride  = listEntry->rowStride;
        const SBox   frame   = area->box.inset(area->element->margin());
        // Where row 0 starts on screen, scrolling included. With a top of -40, a frame starting at
        // 50 and a stride of 40, the first row whose top is in view is ceil(90 / 40) = 3. The 1e-6
        // taken off below keeps a rounding error just above a whole number from skipping a row.
        const double top     = listEntry->box.inset(list.margin()).y;
        // Whole rows per page: a frame of 250 with a stride of 40 gives 6. At least 1, so that a
        // frame lower than a row still moves.
        const size_t perPage = std::max<size_t>(1, static_cast<size_t>(std::floor(frame.h / stride)));
        // From the focused row, else from the first row whose top is in view.
        const size_t from   = at && stops[at->stop].list == &list
                                  ? at->row
                                  : std::min(n - 1, static_cast<size_t>(std::max(0.0, std::ceil((frame.y - top) / stride - 1e-6))));
        const bool   down   = step == LIST_PAGE_DOWN || step == LIST_LAST;
        // Kept within 0 and n - 1. Subtracting no more than `from` itself avoids unsigned
        // wrap-around: page up from row 4 with 6 rows per page gives 4 - 4 = 0.
        const size_t target = step == LIST_FIRST       ? 0
                              : step == LIST_LAST      ? n - 1
                              : step == LIST_PAGE_DOWN ? std::min(n - 1, from + perPage)
                                                       : from - std::min(from, perPage);

        // The list moves first: by a page, so the focused row keeps its place on screen, or to its end.
        auto         scroll = sharedOf<CScrollAreaElement>(static_cast<const CScrollAreaElement*>(area->element));
        // A page changes the offset by whole rows, 6 * 40 = 240 in the example above, held between
        // 0 and the area's limit.
        const double offset = area->scroll.y;
        if (step == LIST_FIRST)
            scroll->setScrollOffset({area->scroll.x, 0});
        else if (step == LIST_LAST)
            scroll->setScrollOffset({area->scroll.x, area->maxScroll.y});
        else
            scroll->setScrollOffset(
                {area->scroll.x, std::clamp(offset + (down ? 1.0 : -1.0) * static_cast<double>(perPage) * stride, 0.0, area->maxScroll.y)});

        // The focus goes to the first button of the row reached, or of the nearest row within a page back towards
        // where it came from that has one; it stays where it is when none of those has.
        const CButtonElement* button = nullptr;
        // Both loops include `last`. With 6 rows per page and 100 rows, page down from row 10
        // tries rows 16 back to 10, and End tries 99 back to 93. Going up, Home from row 10 tries
        // 0 to 6. The bound limits how many rows are asked for when few have buttons.
        if (down)
            for (size_t i = target + 1, last = std::max(from, target - std::min(target, perPage)); i-- > last && !button;) {
                if (const auto buttons = rowButtons(list, i); !buttons.empty()) button = buttons.front();
            }
        else
            for (size_t i = target, last = std::min({from, target + perPage, n - 1}); i <= last && !button; ++i)
                if (const auto buttons = rowButtons(list, i); !buttons.empty()) button = buttons.front();
        // Without a button the list has still scrolled and the old focus is kept.
        if (button) {
            auto next = sharedOf<CButtonElement>(button);
            if (next != current) {
                if (current) current->setFocused(false);
                next->setFocused(true);
                m_focused = next;
            }
            // The page move alone may leave this row partly or wholly outside the frame, for
            // instance when the focus was out of view before.
            scrollIntoView(next.get());
        }
        updateHover(); // the content moved under the pointer
        // The key counts as used even if the list was already at its end.
        return true;
    }

    // Finds the element's box, or works it out for a list row that is not laid out, then moves the
    // nearest scroll area around it by as little as will show it.
    void CElementTree::scrollIntoView(const IElement* element) {
        const CLayout& l = layout();
        // The element's box, and the entry from which its scroll areas are looked for.
        SBox                box;
        size_t              from  = NO_ENTRY;
        const SLayoutEntry* entry = l.find(element);
        if (entry) {
            box  = entry->box;
            from = entry->parent;
        } else {
            // Not laid out: a list's row out of view. Its place follows from its index.
            const IElement* child = element;
            // As in locate, `child` is the row by the time `parent` is the list.
            for (auto parent = element->parent(); parent && from == NO_ENTRY; child = parent.get(), parent = parent->parent()) {
                if (parent->layoutRole() != LAYOUT_LIST) continue;
                const auto* list      = static_cast<const CListElement*>(parent.get());
                const auto* listEntry = l.find(list);
                const auto  index     = list->indexOf(child);
                if (!listEntry || !index) return;
                const SBox content = listEntry->box.inset(list->margin());
                // The row's box stands in for the element's. With the content starting at y -100
                // and a stride of 40, row 20 lies at -100 + 800 = 700.
                box  = {content.x, content.y + static_cast<double>(*index) * listEntry->rowStride, content.w, listEntry->rowHeight};
                // Entries are contiguous, so the pointer difference is the list's index; the loop
                // below climbs from there.
                from = static_cast<size_t>(listEntry - l.entries().data());
            }
            if (from == NO_ENTRY) return;
        }
        for (size_t i = from; i != NO_ENTRY; i = l.entries()[i].parent) {
            const SLayoutEntry& a = l.entries()[i];
            if (a.element->layoutRole() != LAYOUT_SCROLL) continue;
            const auto* area  = static_cast<const CScrollAreaElement*>(a.element);
            const SBox  frame = a.box.inset(a.element->margin());
            // The least movement that shows the whole box, or its start when it is larger than the frame.
            const auto shift = [](double start, double size, double frameStart, double frameSize) {
                // For a frame from 100 to 300, a box at 80 gives -20 and one at 280 of size 50
                // gives 30. A box at 120 of size 400 runs over by 220 but moves only 20, which
                // puts its start at the frame's edge.
                if (start < frameStart) return start - frameStart;
                const double over = start + size - (frameStart + frameSize);
                return over > 0 ? std::min(over, start - frameStart) : 0.0;
            };
            // Starts from the laid-out offset and changes only the axes on which the area scrolls.
            // If the box already shows, the offset is unchanged and nothing is set.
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
