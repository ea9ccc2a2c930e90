// SPDX-License-Identifier: MIT
#include "../render/TextLayout.hpp"
#include "Looks.hpp"

#include <zorbtoolkit/Elements.hpp>
#include <zorbtoolkit/Layout.hpp>

#include <algorithm>

namespace Zorbtoolkit {
    using namespace Zorbutils;

    // Shows a text through a CTextLayout, which does the measuring and drawing. The constructor
    // builds the layout from m_data, so m_data has to be declared before m_layout. From then on
    // the text lives in both, and setText keeps them equal. intrinsicSize and paint go to the
    // layout, while describeLooks writes down the text, style and colour that decide how it looks.
    CTextElement::CTextElement(STextData data)
        : IElement(data.size), m_data(std::move(data)),
          m_layout(
              std::make_unique<CTextLayout>(m_data.text, m_data.fontSize.pixels(),
                                            STextStyle{.maxLines = m_data.maxLines, .literal = m_data.literal, .italic = m_data.italic})) {}

    // Defined here because unique_ptr needs the complete CTextLayout to delete it, and
    // TextLayout.hpp is included in this file.
    CTextElement::~CTextElement() = default;

    // An equal text returns early, so setting the same value repeatedly causes no new layout.
    void CTextElement::setText(std::string_view text) {
        if (text == m_data.text) return;
        m_data.text = text;
        m_layout->setText(text);
        changed(CHANGE_LAYOUT);
    }

    Math::Vector2D CTextElement::intrinsicSize(double maxWidth) const {
        return m_layout->measure(maxWidth);
    }

    void CTextElement::paint(cairo_t* cr, const SPaintContext& ctx, const SLayoutEntry& entry) const {
        // The entry's box includes the margin; the text gets what remains, and nothing is drawn
        // when that is empty.
        const SBox content = entry.box.inset(margin());
        if (content.w <= 0 || content.h <= 0) return;
        const CZorbColor color = m_data.color ? m_data.color() : ctx.palette.color(PALETTE_TEXT);
        if (color.a <= 0) return;
        m_layout->draw(cr, content.x, content.y, content.w, color);
    }

    bool CTextElement::describeLooks(std::string& out, const SPaintContext& ctx) const {
        out += 'T';
        Looks::put(out, m_data.text);
        // Size and style come from the layout, so the description follows what is drawn. Below,
        // literal is bit 1 and italic bit 0.
        Looks::put(out, m_layout->pixels());
        Looks::put(out, m_layout->style().maxLines);
        Looks::put(out, static_cast<uint8_t>(m_layout->style().literal << 1 | m_layout->style().italic));
        Looks::put(out, m_data.color ? m_data.color() : ctx.palette.color(PALETTE_TEXT));
        return true;
    }

    Memory::CSharedPointer<CTextBuilder> CTextBuilder::begin() {
        return Memory::makeShared<CTextBuilder>();
    }

    Memory::CSharedPointer<CTextBuilder> CTextBuilder::text(std::string_view text) {
        m_data.text = text;
        return shared_from_this();
    }

    Memory::CSharedPointer<CTextBuilder> CTextBuilder::color(ColorFn fn) {
        m_data.color = std::move(fn);
        return shared_from_this();
    }

    Memory::CSharedPointer<CTextBuilder> CTextBuilder::fontSize(const CFontSize& size) {
        m_data.fontSize = size;
        return shared_from_this();
    }

    Memory::CSharedPointer<CTextBuilder> CTextBuilder::maxLines(int lines) {
        // A negative count is stored as 0.
        m_data.maxLines = std::max(lines, 0);
        return shared_from_this();
    }

    Memory::CSharedPointer<CTextBuilder> CTextBuilder::literal(bool on) {
        m_data.literal = on;
        return shared_from_this();
    }

    Memory::CSharedPointer<CTextBuilder> CTextBuilder::italic(bool on) {
        m_data.italic = on;
        return shared_from_this();
    }

    Memory::CSharedPointer<CTextElement> CTextBuilder::commence() {
        return Memory::makeShared<CTextElement>(m_data);
    }
} // namespace Zorbtoolkit
