// SPDX-License-Identifier: MIT
#pragma once

#include "Element.hpp"
#include "Types.hpp"

#include <zorbutils/Memory.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Zorbtoolkit {
    class CTextLayout;

    // Builders: begin(), chained setters, commence() makes a new element from what was set.
    template <typename TBuilder, typename TData> class CElementBuilderBase : public std::enable_shared_from_this<TBuilder> {
    public:
        Zorbutils::Memory::CSharedPointer<TBuilder> size(const CDynamicSize& size) {
            m_data.size = size;
            return this->shared_from_this();
        }

    protected:
        TData m_data;
    };

    // ---- null: an invisible box holding children

    struct SNullData {
        CDynamicSize size;
    };

    class CNullElement : public IElement {
    public:
        explicit CNullElement(const SNullData& data);
        bool describeLooks(std::string&, const SPaintContext&) const override { return true; }
    };

    class CNullBuilder : public CElementBuilderBase<CNullBuilder, SNullData> {
    public:
        static Zorbutils::Memory::CSharedPointer<CNullBuilder> begin();
        Zorbutils::Memory::CSharedPointer<CNullElement>        commence();
    };

    // ---- rectangle: a filled, optionally rounded and bordered box; children drawn inside

    struct SRectangleData {
        CDynamicSize size;
        ColorFn      color; // none: no fill
        int          rounding        = 0;
        double       borderThickness = 0;
        ColorFn      borderColor; // none: the palette's border colour
        // A click on the rectangle itself, not on a button inside it; none: a click there does nothing.
        std::function<void()> onClick;
    };

    class CRectangleElement : public IElement {
    public:
        explicit CRectangleElement(SRectangleData data);

        bool hitTarget() const override { return true; }
        void paint(cairo_t* cr, const SPaintContext& ctx, const SLayoutEntry& entry) const override;
        bool describeLooks(std::string& out, const SPaintContext& ctx) const override;

        // Square corners and no border: what it paints is one colour over its whole box.
        bool plainFill() const { return m_data.rounding == 0 && m_data.borderThickness <= 0; }
        // The fill's colour now (transparent without a fill).
        CZorbColor fillColor() const { return m_data.color ? m_data.color() : CZorbColor{}; }
        bool       clickable() const { return static_cast<bool>(m_data.onClick); }

    private:
        friend class CElementTree;
        // Calls onClick; as a button's, the callback may release the rectangle and its whole tree.
        void click();

        SRectangleData m_data;
    };

    class CRectangleBuilder : public CElementBuilderBase<CRectangleBuilder, SRectangleData> {
    public:
        static Zorbutils::Memory::CSharedPointer<CRectangleBuilder> begin();
        Zorbutils::Memory::CSharedPointer<CRectangleBuilder>        color(ColorFn fn);
        Zorbutils::Memory::CSharedPointer<CRectangleBuilder>        rounding(int px);
        Zorbutils::Memory::CSharedPointer<CRectangleBuilder>        borderThickness(double px);
        Zorbutils::Memory::CSharedPointer<CRectangleBuilder>        borderColor(ColorFn fn);
        Zorbutils::Memory::CSharedPointer<CRectangleBuilder>        onClick(std::function<void()> fn);
        Zorbutils::Memory::CSharedPointer<CRectangleElement>        commence();
    };

    // ---- column and row layouts

    struct SLinearLayoutData {
        CDynamicSize size;
        double       gap = 0;
    };

    class CColumnLayoutElement : public IElement {
    public:
        explicit CColumnLayoutElement(const SLinearLayoutData& data);

        eLayoutRole layoutRole() const override { return LAYOUT_COLUMN; }
        bool        describeLooks(std::string&, const SPaintContext&) const override { return true; }
        double      gap() const { return m_gap; }

    private:
        double m_gap;
    };

    class CRowLayoutElement : public IElement {
    public:
        explicit CRowLayoutElement(const SLinearLayoutData& data);

        eLayoutRole layoutRole() const override { return LAYOUT_ROW; }
        bool        describeLooks(std::string&, const SPaintContext&) const override { return true; }
        double      gap() const { return m_gap; }

    private:
        double m_gap;
    };

    class CColumnLayoutBuilder : public CElementBuilderBase<CColumnLayoutBuilder, SLinearLayoutData> {
    public:
        static Zorbutils::Memory::CSharedPointer<CColumnLayoutBuilder> begin();
        Zorbutils::Memory::CSharedPointer<CColumnLayoutBuilder>        gap(double px);
        Zorbutils::Memory::CSharedPointer<CColumnLayoutElement>        commence();
    };

    class CRowLayoutBuilder : public CElementBuilderBase<CRowLayoutBuilder, SLinearLayoutData> {
    public:
        static Zorbutils::Memory::CSharedPointer<CRowLayoutBuilder> begin();
        Zorbutils::Memory::CSharedPointer<CRowLayoutBuilder>        gap(double px);
        Zorbutils::Memory::CSharedPointer<CRowLayoutElement>        commence();
    };

    // ---- list: a column of rows of one height, for lists far longer than their view. Inside a scroll area,
    // only the rows that can show are built (by the row builder, when they come into view) and laid out; the
    // others cost one key each. Its children are the rows built now, in their order.

    class CListElement;

    struct SListData {
        CDynamicSize size;
        double       gap = 0;
        // Makes the element of the row at an index; called when the row is first to show, and again after
        // rowChanged. A null result shows an empty row.
        std::function<Zorbutils::Memory::CSharedPointer<IElement>(size_t index)> rowBuilder;
        // The shape of every row: its natural height at the list's width is the height of each row. Never shown.
        Zorbutils::Memory::CSharedPointer<IElement> prototype;
    };

    class CListElement : public IElement {
    public:
        explicit CListElement(SListData data);

        // The rows, one key each, in order. What was built of a row whose key was listed before moves with
        // it; the rest goes.
        void   setRows(std::vector<uint64_t> keys);
        size_t rowCount() const { return m_keys.size(); }
        // The row at `index` looks different now: what was built of it goes, and it is built again to show.
        void rowChanged(size_t index);
        // The element of the row at `index`, built now if it was not; null past the end. A row built here that
        // is not in view goes again at the next layout, unless it holds the keyboard focus.
        Zorbutils::Memory::CSharedPointer<IElement> row(size_t index);
        // The index of a row's element while it is built; empty for anything else.
        std::optional<size_t> indexOf(const IElement* rowElement) const;
        const IElement*       prototype() const { return m_data.prototype.get(); }
        double                gap() const { return m_gap; }

        eLayoutRole layoutRole() const override { return LAYOUT_LIST; }
        bool        describeLooks(std::string&, const SPaintContext&) const override { return true; }

    private:
        friend class CLayoutPass;
        // During a layout pass (which sees the tree as const: what is built is a cache of what the rows
        // are): builds the rows of [first, last) not built yet and drops those far outside it.
        void showRows(size_t first, size_t last) const;
        void buildRow(size_t index) const;
        void dropRow(size_t index) const;
        // The children are the built rows in index order.
        void syncChildren() const;

        SListData                                                        m_data;
        double                                                           m_gap = 0;
        std::vector<uint64_t>                                            m_keys;
        mutable std::vector<Zorbutils::Memory::CSharedPointer<IElement>> m_built;   // by index; null where not built
        mutable std::vector<size_t>                                      m_builtAt; // the indices built, unordered
    };

    class CListBuilder : public CElementBuilderBase<CListBuilder, SListData> {
    public:
        static Zorbutils::Memory::CSharedPointer<CListBuilder> begin();
        Zorbutils::Memory::CSharedPointer<CListBuilder>        gap(double px);
        Zorbutils::Memory::CSharedPointer<CListBuilder> rowBuilder(std::function<Zorbutils::Memory::CSharedPointer<IElement>(size_t)> fn);
        Zorbutils::Memory::CSharedPointer<CListBuilder> prototype(Zorbutils::Memory::CSharedPointer<IElement> row);
        Zorbutils::Memory::CSharedPointer<CListElement> commence();
    };

    // ---- text: a few lines with <i> italics (see Markup.hpp), or literal text, wrapped to its box

    struct STextData {
        CDynamicSize size;
        std::string  text;
        ColorFn      color; // none: the palette's text colour
        CFontSize    fontSize;
        // At most this many lines, the last one cut with an ellipsis; 0: as many as the text needs.
        int maxLines = 0;
        // The text is shown as it is, tags included, now and after every setText: text that comes from outside
        // the program (a window title, a name, what the user typed) is never read as markup.
        bool literal = false;
        // The whole text in italics; with `literal`, the way to give such text the italic look.
        bool italic = false;
    };

    class CTextElement : public IElement {
    public:
        explicit CTextElement(STextData data);
        ~CTextElement() override;

        void               setText(std::string_view text);
        const std::string& text() const { return m_data.text; }

        Zorbutils::Math::Vector2D intrinsicSize(double maxWidth) const override;
        bool                      hitTarget() const override { return true; }
        void                      paint(cairo_t* cr, const SPaintContext& ctx, const SLayoutEntry& entry) const override;
        bool                      describeLooks(std::string& out, const SPaintContext& ctx) const override;

    private:
        STextData                    m_data;
        std::unique_ptr<CTextLayout> m_layout;
    };

    class CTextBuilder : public CElementBuilderBase<CTextBuilder, STextData> {
    public:
        static Zorbutils::Memory::CSharedPointer<CTextBuilder> begin();
        Zorbutils::Memory::CSharedPointer<CTextBuilder>        text(std::string_view text);
        Zorbutils::Memory::CSharedPointer<CTextBuilder>        color(ColorFn fn);
        Zorbutils::Memory::CSharedPointer<CTextBuilder>        fontSize(const CFontSize& size);
        Zorbutils::Memory::CSharedPointer<CTextBuilder>        maxLines(int lines);
        Zorbutils::Memory::CSharedPointer<CTextBuilder>        literal(bool on);
        Zorbutils::Memory::CSharedPointer<CTextBuilder>        italic(bool on);
        Zorbutils::Memory::CSharedPointer<CTextElement>        commence();
    };

    // ---- button: a label on a rounded plate that reacts to hover and press

    class CButtonElement;
    using ButtonClickFn = std::function<void(Zorbutils::Memory::CSharedPointer<CButtonElement>)>;

    struct SButtonData {
        CDynamicSize  size;
        std::string   label;
        CFontSize     fontSize;
        ButtonClickFn onMainClick;
    };

    class CButtonElement : public IElement {
    public:
        explicit CButtonElement(SButtonData data);
        ~CButtonElement() override;

        const std::string& label() const { return m_data.label; }
        bool               hovered() const { return m_hovered; }
        bool               pressed() const { return m_pressed; }
        // Has the keyboard focus (drawn as a ring around the plate).
        bool focused() const { return m_focused; }

        Zorbutils::Math::Vector2D intrinsicSize(double maxWidth) const override;
        bool                      hitTarget() const override { return true; }
        void                      paint(cairo_t* cr, const SPaintContext& ctx, const SLayoutEntry& entry) const override;
        bool                      describeLooks(std::string& out, const SPaintContext& ctx) const override;

    private:
        friend class CElementTree;
        void setHovered(bool on);
        void setPressed(bool on);
        void setFocused(bool on);
        // Calls onMainClick; the callback may release the button and its whole tree.
        void click();

        SButtonData                  m_data;
        std::unique_ptr<CTextLayout> m_layout;
        bool                         m_hovered = false;
        bool                         m_pressed = false;
        bool                         m_focused = false;
    };

    class CButtonBuilder : public CElementBuilderBase<CButtonBuilder, SButtonData> {
    public:
        static Zorbutils::Memory::CSharedPointer<CButtonBuilder> begin();
        Zorbutils::Memory::CSharedPointer<CButtonBuilder>        label(std::string_view label);
        Zorbutils::Memory::CSharedPointer<CButtonBuilder>        fontSize(const CFontSize& size);
        Zorbutils::Memory::CSharedPointer<CButtonBuilder>        onMainClick(ButtonClickFn fn);
        Zorbutils::Memory::CSharedPointer<CButtonElement>        commence();
    };

    // ---- scroll area: shows a window onto its content, scrolled by the wheel

    struct SScrollAreaData {
        CDynamicSize size;
        bool         scrollX = false;
        bool         scrollY = true;
    };

    class CScrollAreaElement : public IElement {
    public:
        explicit CScrollAreaElement(const SScrollAreaData& data);

        bool scrollsX() const { return m_data.scrollX; }
        bool scrollsY() const { return m_data.scrollY; }
        // The offset asked for; the layout clamps it to what the content allows.
        Zorbutils::Math::Vector2D scrollOffset() const { return m_offset; }
        void                      setScrollOffset(Zorbutils::Math::Vector2D offset);

        eLayoutRole layoutRole() const override { return LAYOUT_SCROLL; }
        bool        hitTarget() const override { return true; }
        void        paintOver(cairo_t* cr, const SPaintContext& ctx, const SLayoutEntry& entry) const override;
        bool        describeLooks(std::string& out, const SPaintContext& ctx) const override;

    private:
        friend class CElementTree;
        // Moves by `delta` within the last laid-out limits; true when the offset changed.
        bool scrollBy(Zorbutils::Math::Vector2D delta);
        // After a layout pass (which sees the tree as const): keep the clamped offset, so that content that
        // shrank does not leave it out of range, and the limits the wheel moves within.
        void takeLayout(Zorbutils::Math::Vector2D offset, Zorbutils::Math::Vector2D maxOffset) const;

        SScrollAreaData                   m_data;
        mutable Zorbutils::Math::Vector2D m_offset;
        mutable Zorbutils::Math::Vector2D m_maxOffset;
    };

    class CScrollAreaBuilder : public CElementBuilderBase<CScrollAreaBuilder, SScrollAreaData> {
    public:
        static Zorbutils::Memory::CSharedPointer<CScrollAreaBuilder> begin();
        Zorbutils::Memory::CSharedPointer<CScrollAreaBuilder>        scrollX(bool on);
        Zorbutils::Memory::CSharedPointer<CScrollAreaBuilder>        scrollY(bool on);
        Zorbutils::Memory::CSharedPointer<CScrollAreaElement>        commence();
    };
} // namespace Zorbtoolkit
