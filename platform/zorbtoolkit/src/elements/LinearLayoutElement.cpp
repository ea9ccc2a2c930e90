// SPDX-License-Identifier: MIT
#include <zorbtoolkit/Elements.hpp>

#include <cmath>

namespace Zorbtoolkit {
    using namespace Zorbutils;

    namespace {
        // Turns builder settings into column and row elements, each holding a size and a gap.
        // Callers chain begin(), gap() and commence(). The gap() setters store the number as
        // given, since both element constructors pass it through the same cleaning function.
        double cleanGap(double gap) {
            // NaN and infinity become 0, as does a negative gap: -4 gives 0, while 6.5 stays 6.5.
            return std::isfinite(gap) && gap > 0 ? gap : 0;
        }
    } // namespace

    CColumnLayoutElement::CColumnLayoutElement(const SLinearLayoutData& data) : IElement(data.size), m_gap(cleanGap(data.gap)) {}

    CRowLayoutElement::CRowLayoutElement(const SLinearLayoutData& data) : IElement(data.size), m_gap(cleanGap(data.gap)) {}

    Memory::CSharedPointer<CColumnLayoutBuilder> CColumnLayoutBuilder::begin() {
        return Memory::makeShared<CColumnLayoutBuilder>();
    }

    Memory::CSharedPointer<CColumnLayoutBuilder> CColumnLayoutBuilder::gap(double px) {
        m_data.gap = px;
        // Needs a builder that a shared pointer already owns, which is what begin() returns.
        return shared_from_this();
    }

    Memory::CSharedPointer<CColumnLayoutElement> CColumnLayoutBuilder::commence() {
        return Memory::makeShared<CColumnLayoutElement>(m_data);
    }

    Memory::CSharedPointer<CRowLayoutBuilder> CRowLayoutBuilder::begin() {
        return Memory::makeShared<CRowLayoutBuilder>();
    }

    Memory::CSharedPointer<CRowLayoutBuilder> CRowLayoutBuilder::gap(double px) {
        m_data.gap = px;
        return shared_from_this();
    }

    Memory::CSharedPointer<CRowLayoutElement> CRowLayoutBuilder::commence() {
        return Memory::makeShared<CRowLayoutElement>(m_data);
    }
} // namespace Zorbtoolkit
