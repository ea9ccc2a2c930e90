// SPDX-License-Identifier: MIT
#include <zorbtoolkit/Elements.hpp>

namespace Zorbtoolkit {
    using namespace Zorbutils;

    // Makes an element that carries nothing but a size: commence() hands over the builder's data
    // and the constructor passes only the size on.
    CNullElement::CNullElement(const SNullData& data) : IElement(data.size) {}

    Memory::CSharedPointer<CNullBuilder> CNullBuilder::begin() {
        return Memory::makeShared<CNullBuilder>();
    }

    Memory::CSharedPointer<CNullElement> CNullBuilder::commence() {
        return Memory::makeShared<CNullElement>(m_data);
    }
} // namespace Zorbtoolkit
