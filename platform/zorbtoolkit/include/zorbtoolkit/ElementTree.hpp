// SPDX-License-Identifier: MIT
#pragma once

#include "Element.hpp"
#include "Elements.hpp"
#include "Keys.hpp"
#include "Layout.hpp"
#include "Types.hpp"

#include <zorbutils/Math.hpp>
#include <zorbutils/Memory.hpp>

#include <cairo.h>

#include <cstdint>
#include <optional>

namespace Zorbtoolkit {
    // BTN_LEFT of the Linux input event codes, as wl_pointer reports it.
    constexpr uint32_t POINTER_BUTTON_LEFT = 0x110;

    // What a window provides to its element tree.
    class IElementHost {
    public:
        virtual ~IElementHost() = default;
        // Something visible changed; the window draws on its next frame. Asked at most once between two paints.
        virtual void requestRedraw() = 0;
        // The current palette (asked once per paint).
        virtual CPalette palette() const = 0;
    };

    // One window's element tree: the window owns one, gives it the logical size, asks it to paint
    // and feeds it pointer input.
    class CElementTree {
    public:
        // `host` must outlive the tree.
        explicit CElementTree(IElementHost* host);
        ~CElementTree();
        CElementTree(const CElementTree&)            = delete;
        CElementTree& operator=(const CElementTree&) = delete;

        // A null element filling the window.
        Zorbutils::Memory::CSharedPointer<IElement> root() const { return m_root; }
        // Logical px; lays out again lazily.
        void                      setSize(Zorbutils::Math::Vector2D logicalSize);
        Zorbutils::Math::Vector2D size() const { return m_size; }
        // The current layout, recomputed first when something changed.
        const CLayout& layout();

        // `cr` is already scaled to logical px. Clears and paints the whole tree.
        void paint(cairo_t* cr);
        // The same without `omitted` and its subtree (a window that shows it some other way).
        void paintWithout(cairo_t* cr, const IElement* omitted);
        // Appends what paintWithout(`omitted`) would draw now: trees that append the same paint the same
        // pixels at one scale. False when an element cannot tell. Ends a redraw request as painting does: the
        // window shows this picture, whether it draws it or shows another window's.
        bool describe(std::string& out, const IElement* omitted);

        // Pointer input, logical surface-local px. A click (press and release over the same button, or over the
        // same clickable rectangle with no button there) calls its callback, which may release the tree (and its
        // host) while it runs; these functions touch nothing of the tree after that.
        void pointerMotion(Zorbutils::Math::Vector2D pos);
        void pointerLeave();
        void pointerButton(uint32_t linuxButton, bool pressed);
        // A wl_pointer axis value, px; positive scrolls down or right.
        void pointerAxis(bool vertical, double value);

        // Touch, logical surface-local px, by the compositor's touch point ids. The first point down acts until
        // it lifts; others meanwhile are ignored. A tap (down and up on the same button, or on the same
        // clickable rectangle with no button there) is a click, and may release the tree as a click may. A
        // point that starts in a list that can scroll and moves farther than a tap's wobble drags the list
        // instead, and clicks nothing; so does one the compositor cancels.
        void touchDown(int32_t id, Zorbutils::Math::Vector2D pos);
        void touchMotion(int32_t id, Zorbutils::Math::Vector2D pos);
        void touchUp(int32_t id);
        void touchCancel();

        // Keyboard focus. Tab and Shift+Tab move the focus across every button of the tree in tree order,
        // wrapping, and scroll it into view; Enter and Space press the focused button, as a click does.
        // Page Up and Page Down scroll a list (the one holding the focus, else the first) by a page, Home and End
        // to its first and last row, and the focus follows to the row reached, as Tab would take it there.
        // The focus ring shows from the first such key on. True when the key was one of these and acted on.
        // As with a click, the callback may release the tree.
        bool keyPress(const SKeyEvent& key);
        // The focused button, shown with a ring; null before the first Tab or once it left the tree.
        Zorbutils::Memory::CSharedPointer<CButtonElement> focusedButton();

    private:
        friend class IElement;
        void                                              elementChanged(bool relayout);
        void                                              updateHover();
        Zorbutils::Memory::CSharedPointer<CButtonElement> buttonAt(Zorbutils::Math::Vector2D pos);
        // The clickable rectangle a click at `pos` lands on when no button is there; null when none.
        Zorbutils::Memory::CSharedPointer<CRectangleElement>  clickableAt(Zorbutils::Math::Vector2D pos);
        Zorbutils::Memory::CSharedPointer<CScrollAreaElement> scrollAreaAt(Zorbutils::Math::Vector2D pos, bool vertical);
        void paintEntry(cairo_t* cr, const SPaintContext& ctx, size_t index, const IElement* omitted);
        bool describeEntry(std::string& out, const SPaintContext& ctx, size_t index, const IElement* omitted);
        void moveFocus(bool backwards);
        enum eListStep : uint8_t { LIST_PAGE_UP, LIST_PAGE_DOWN, LIST_FIRST, LIST_LAST };
        bool stepList(eListStep step);
        // A touched button looks pressed while the point is over it.
        void touchLook(const Zorbutils::Memory::CSharedPointer<CButtonElement>& button, bool touched);
        void scrollIntoView(const IElement* element);

        IElementHost*                                   m_host;
        Zorbutils::Memory::CSharedPointer<CNullElement> m_root;
        Zorbutils::Math::Vector2D                       m_size;
        CLayout                                         m_layout;
        bool                                            m_layoutDirty     = true;
        bool                                            m_redrawRequested = false;
        Zorbutils::Math::Vector2D                       m_pointer;
        bool                                            m_pointerInside = false;
        Zorbutils::Memory::CWeakPointer<CButtonElement> m_hovered;
        Zorbutils::Memory::CWeakPointer<CButtonElement> m_pressed;
        // Pressed on a clickable rectangle (no button under the pointer).
        Zorbutils::Memory::CWeakPointer<CRectangleElement> m_pressedArea;
        Zorbutils::Memory::CWeakPointer<CButtonElement>    m_focused;

        // The touch point that acts: where it went down and is now, what it went down on, and the list it drags.
        struct STouch {
            int32_t                                             id = 0;
            Zorbutils::Math::Vector2D                           start, at;
            Zorbutils::Memory::CWeakPointer<CButtonElement>     button;
            Zorbutils::Memory::CWeakPointer<CRectangleElement>  area;
            Zorbutils::Memory::CWeakPointer<CScrollAreaElement> list;
            bool                                                dragging = false;
        };
        std::optional<STouch> m_touch;
    };
} // namespace Zorbtoolkit
