// SPDX-License-Identifier: MIT
// A window may show its backdrop as a stretched single pixel and the rest of the tree in a smaller surface
// above it. That is only right if compositing the two gives the picture the tree paints in one piece.
#include "TestHost.hpp"
#include <zorbtoolkit/ElementTree.hpp>

#include <gtest/gtest.h>

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

using namespace Zorbtoolkit;
using namespace Zorbutils;

namespace {

    using SurfacePtr = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;

    // The deleter is a function pointer, so it has to be handed over with each surface. Contexts
    // are not covered by it and are destroyed by hand in the tests.
    SurfacePtr image(int w, int h) {
        return {cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h), &cairo_surface_destroy};
    }

    uint32_t pixel(cairo_surface_t* s, int x, int y) {
        cairo_surface_flush(s);
        const unsigned char* row = cairo_image_surface_get_data(s) + static_cast<ptrdiff_t>(y) * cairo_image_surface_get_stride(s);
        uint32_t             v   = 0;
        std::memcpy(&v, row + static_cast<ptrdiff_t>(x) * 4, 4);
        return v;
    }

    // The largest difference in any one of the four channels: 0xFF102030 against 0xFF122030 gives
    // 2. The channels are cast to int before subtracting, since an unsigned difference would wrap
    // around.
    int channelDistance(uint32_t a, uint32_t b) {
        int worst = 0;
        for (int shift = 0; shift < 32; shift += 8)
            worst = std::max(worst, std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)));
        return worst;
    }

    // The tree's backdrop and the hand-made composition both take their colour from here, so the
    // two pictures cannot drift apart. The components are not premultiplied, which is also what
    // cairo_set_source_rgba expects.
    const CZorbColor BACKDROP{0.1, 0.1, 0.12, 0.9};

    // The overlay's shape: a translucent backdrop, then a centred panel with text, a framed list and a button.
    struct STree {
        // The tree keeps a pointer to the host, so the host is declared first: it is built before
        // the tree and destroyed after it.
        ToolkitTest::CTestHost                    host;
        CElementTree                              tree{&host};
        Memory::CSharedPointer<CRectangleElement> backdrop;
        Memory::CSharedPointer<CNullElement>      panel;

        STree() {
            backdrop =
                CRectangleBuilder::begin()->color([] { return BACKDROP; })->size({SIZING_FRACTION, SIZING_FRACTION, {1, 1}})->commence();
            // Half of 400 and 0.6 of 300 make the panel 200×180.
            panel = CNullBuilder::begin()->size({SIZING_FRACTION, SIZING_FRACTION, {0.5, 0.6}})->commence();
            panel->setPlacementMode(0);
            panel->setPlacementFlag(3, true);
            auto column  = CColumnLayoutBuilder::begin()->size({SIZING_FRACTION, SIZING_FRACTION, {1, 1}})->gap(5)->commence();
            auto heading = CTextBuilder::begin()
                               ->text("Shutting down...\n<i>slanted</i>")
                               ->color([] { return CZorbColor(0xFFF0F0F0); })
                               ->fontSize({FONT_H1, 1.F})
                               ->commence();
            auto frame = CRectangleBuilder::begin()
                             ->color([] { return CZorbColor(0x40FF8000); })
                             ->rounding(8)
                             ->borderThickness(1)
                             ->borderColor([] { return CZorbColor(0xFF808080); })
                             ->size({SIZING_FRACTION, SIZING_ABSOLUTE, {1, 60}})
                             ->commence();
            auto button = CButtonBuilder::begin()
                              ->label("Cancel")
                              ->fontSize({FONT_ABSOLUTE, 16.4F})
                              ->size({SIZING_ABSOLUTE, SIZING_ABSOLUTE, {75, 41}})
                              ->commence();
            column->addChild(heading);
            column->addChild(frame);
            column->addChild(button);
            panel->addChild(column);
            // The backdrop is added before the panel so that it is painted beneath it.
            tree.root()->addChild(backdrop);
            tree.root()->addChild(panel);
            // This size is in logical units and stays the same at every scale; the tests enlarge
            // the picture through the cairo context alone.
            tree.setSize({400, 300});
        }
    };

    TEST(PaintWithout, BackdropApartAndPanelOverItMatchOnePieceAtEveryScale) {
        for (const int scale : {1, 2}) {
            SCOPED_TRACE(scale);
            STree               t;
            const int           W = 400 * scale, H = 300 * scale;
            const SLayoutEntry* p = t.tree.layout().find(t.panel.get());
            ASSERT_TRUE(p);
            // Outwards to whole px, as a window sizes the panel's surface.
            const int px = static_cast<int>(std::floor(p->bounds.x)), py = static_cast<int>(std::floor(p->bounds.y));
            // The far edge is rounded up and then px taken off, because rounding the width alone
            // can lose a column: x 100.6 with width 199 ends at 299.6, which needs 200 columns
            // from 100 on.
            const int pw = static_cast<int>(std::ceil(p->bounds.x + p->bounds.w)) - px,
                      ph = static_cast<int>(std::ceil(p->bounds.y + p->bounds.h)) - py;
            // The panel is 200 wide and centred in 400, which leaves 100 on either side.
            ASSERT_EQ(px, 100);
            ASSERT_EQ(pw, 200);

            auto     whole = image(W, H);
            cairo_t* cr    = cairo_create(whole.get());
            cairo_scale(cr, scale, scale);
            t.tree.paint(cr);
            cairo_destroy(cr);

            auto panel = image(pw * scale, ph * scale);
            cr         = cairo_create(panel.get());
            cairo_scale(cr, scale, scale);
            // Translating after scaling keeps the offset in logical units: at scale 2 the panel
            // moves by 200 device pixels. In the other order it would move by only 100 and land
            // off its surface's corner.
            cairo_translate(cr, -px, -py);
            t.tree.paintWithout(cr, t.backdrop.get());
            cairo_destroy(cr);
            // What the panel does not cover is clear, so the backdrop shows through it.
            EXPECT_EQ(pixel(panel.get(), pw * scale - 1, ph * scale - 1), 0u);

            // The compositor's part: the backdrop colour everywhere, the panel over it at its offset.
            auto composed = image(W, H);
            cr            = cairo_create(composed.get());
            // SOURCE stores the backdrop with its own alpha of 0.9. The panel then needs OVER, so
            // that its clear pixels leave the backdrop as it is.
            cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
            cairo_set_source_rgba(cr, BACKDROP.r, BACKDROP.g, BACKDROP.b, BACKDROP.a);
            cairo_paint(cr);
            cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
            // This context is not scaled, so the offset is given in device pixels.
            cairo_set_source_surface(cr, panel.get(), px * scale, py * scale);
            cairo_paint(cr);
            cairo_destroy(cr);

            int            worst = 0, inked = 0;
            // The corner lies outside the panel, which starts at x = 100, so it holds the bare
            // backdrop colour.
            const uint32_t plain = pixel(composed.get(), 0, 0);
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x) {
                    const uint32_t a = pixel(whole.get(), x, y);
                    worst            = std::max(worst, channelDistance(a, pixel(composed.get(), x, y)));
                    inked += a != plain ? 1 : 0;
                }
            // OVER gives the same result in either grouping only in exact arithmetic. Here every
            // blend is rounded to 8 bits, and the two pictures blend in a different order, so a
            // channel may be off by a step or two.
            EXPECT_LE(worst, 2);
            // Not vacuous: the panel put text, a frame and a button on the backdrop.
            EXPECT_GT(inked, 2000 * scale * scale);
        }
    }

    TEST(PaintWithout, LeavesOutTheWholeSubtreeAndNothingElse) {
        STree    t;
        auto     img = image(400, 300);
        cairo_t* cr  = cairo_create(img.get());
        // Only the panel is named, yet its column, heading, frame and button have to stay out
        // along with it.
        t.tree.paintWithout(cr, t.panel.get());
        cairo_destroy(cr);
        const uint32_t backdrop = pixel(img.get(), 0, 0);
        // Without this, an image on which nothing at all was painted would pass the comparison
        // below.
        EXPECT_NE(backdrop, 0u);
        // Every third pixel is enough, since the 60 px high frame and the 75×41 button cannot fall
        // between the samples.
        for (int y = 0; y < 300; y += 3)
            for (int x = 0; x < 400; x += 3)
                ASSERT_EQ(pixel(img.get(), x, y), backdrop) << x << "," << y;
    }
} // namespace
