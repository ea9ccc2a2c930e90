// SPDX-License-Identifier: MIT
#pragma once

#include "Types.hpp"

#include <zorbutils/Memory.hpp>

#include <cairo.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Zorbtoolkit {
    class CElementTree;
    struct SLayoutEntry;

    // How the layout treats an element's children.
    enum eLayoutRole : uint8_t {
        LAYOUT_BOX    = 0, // children placed inside the content box by their placement flags
        LAYOUT_COLUMN = 1, // children stacked top to bottom
        LAYOUT_ROW    = 2, // children side by side, left to right
        LAYOUT_SCROLL = 3, // children placed in a scrollable content box, clipped to the frame
        LAYOUT_LIST   = 4, // rows of one height stacked top to bottom, only those that can show built and placed
    };

    struct SExpand {
        bool mainAxis   = false; // one-flag form: along the parent layout's axis
        bool horizontal = false;
        bool vertical   = false;
    };

    struct SPaintContext {
        CPalette palette;
    };

    // A node of an element tree. Elements are always held by shared pointers (made by the builders);
    // a parent owns its children, a child knows its parent only weakly.
    class IElement : public std::enable_shared_from_this<IElement> {
    public:
        virtual ~IElement()                  = default;
        IElement(const IElement&)            = delete;
        IElement& operator=(const IElement&) = delete;

        // Appends `child`, taking it from its previous parent. Refuses null, itself and its own ancestors.
        bool addChild(Zorbutils::Memory::CSharedPointer<IElement> child);
        void removeAllChildren();
        void setSize(const CDynamicSize& size);
        // Insets the content on all sides, px.
        void setMargin(float margin);
        void setPlacementMode(int mode);
        void setPlacementFlag(int flag, bool on);
        // Take a share of the parent layout's free space along its axis.
        void setExpand(bool on);
        void setExpand(bool horizontal, bool vertical);
        // Stops the pointer at this element even where none of its children lies: a container whose gaps must
        // not pass a click on to what lies below it.
        void setCatchesPointer(bool on) { m_catchesPointer = on; }

        const std::vector<Zorbutils::Memory::CSharedPointer<IElement>>& children() const { return m_children; }
        Zorbutils::Memory::CSharedPointer<IElement>                     parent() const { return m_parent.lock(); }
        const CDynamicSize&                                             size() const { return m_size; }
        double                                                          margin() const { return m_margin; }
        int                                                             placementMode() const { return m_placementMode; }
        bool                                                            placementFlag(ePlacementFlag flag) const;
        const SExpand&                                                  expand() const { return m_expand; }

        virtual eLayoutRole layoutRole() const { return LAYOUT_BOX; }
        // The space the element's own content needs inside its content box, wrapped to maxWidth where it can be.
        virtual Zorbutils::Math::Vector2D intrinsicSize(double maxWidth) const;
        // Whether a pointer over it stops at it (plain containers let the pointer through to what lies below).
        virtual bool hitTarget() const { return m_catchesPointer; }
        // Painted before the children, and after them (over them).
        virtual void paint(cairo_t* cr, const SPaintContext& ctx, const SLayoutEntry& entry) const;
        virtual void paintOver(cairo_t* cr, const SPaintContext& ctx, const SLayoutEntry& entry) const;
        // Appends everything its paint and paintOver depend on besides its layout entry and the palette, so
        // that two elements that append the same paint the same pixels in the same entry; false when it
        // cannot tell (then no window shows another's picture of it). Every element that paints says so.
        virtual bool describeLooks(std::string& out, const SPaintContext& ctx) const;

    protected:
        explicit IElement(const CDynamicSize& size) : m_size(size) {}

        enum eChange : uint8_t {
            CHANGE_LOOKS  = 0, // repaint only
            CHANGE_LAYOUT = 1, // geometry may have moved
        };
        // Tells the tree this element is attached to, if any.
        void changed(eChange what) const;

    private:
        friend class CElementTree;
        friend class CLayoutPass;
        friend class CListElement;

        // The layout pass's scratch space: what the element measured last and for which space, valid only in
        // the pass numbered `pass`.
        struct SLayoutMemo {
            uint64_t                  pass        = 0;
            double                    widthFor    = -1;
            double                    width       = 0;
            double                    heightWidth = -1;
            Zorbutils::Math::Vector2D heightFor{-1, -1};
            double                    height = 0;
        };
        mutable SLayoutMemo m_layoutMemo;

        std::vector<Zorbutils::Memory::CSharedPointer<IElement>> m_children;
        Zorbutils::Memory::CWeakPointer<IElement>                m_parent;
        CElementTree*                                            m_tree = nullptr; // set on a tree's root only
        CDynamicSize                                             m_size;
        double                                                   m_margin         = 0;
        int                                                      m_placementMode  = PLACEMENT_BY_FLAGS;
        uint8_t                                                  m_placementFlags = 0; // bit n = flag n
        SExpand                                                  m_expand;
        bool                                                     m_catchesPointer = false;
    };
} // namespace Zorbtoolkit
