// SPDX-License-Identifier: MIT
#pragma once

// The one element host of the tests and benchmarks that lay out and paint element trees without a window.

#include <zorbtoolkit/ElementTree.hpp>

namespace ToolkitTest {
    using namespace Zorbtoolkit;

    // A host that counts redraw requests.
    class CTestHost : public IElementHost {
    public:
        void     requestRedraw() override { ++redraws; }
        CPalette palette() const override { return currentPalette; }

        int      redraws        = 0;
        CPalette currentPalette = CPalette::defaultPalette();
    };
} // namespace ToolkitTest
