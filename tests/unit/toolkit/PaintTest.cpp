// SPDX-License-Identifier: MIT
#include "OverlayTree.hpp"
#include "PaintHelpers.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace Zorbtoolkit;
using namespace ToolkitTest;

namespace {
    // What a pixel reads where nothing was painted, or where a fully transparent colour was.
    constexpr uint32_t TRANSPARENT = 0;

    // The builder takes a function for the colour; this one holds its own copy, so the argument
    // need not outlive the call.
    CSharedPointer<CRectangleElement> rect(CDynamicSize size, CZorbColor color) {
        return CRectangleBuilder::begin()->color([color] { return color; })->size(size)->commence();
    }

    // Pixels are 32-bit ARGB with alpha in the top byte: 0x80800000 gives 0x80. The shift is
    // unsigned, so no mask is needed.
    uint32_t alphaOf(uint32_t px) {
        return px >> 24;
    }
} // namespace

// Painting has to replace what the surface held. Blended over the white, the half-transparent red
// would come out opaque, with alpha 0xFF.
TEST(Paint, TranslucentBackdropReplacesOldContentWithPremultipliedPixels) {
    CTestHost    host;
    CElementTree tree(&host);
    tree.root()->addChild(rect({SIZING_FRACTION, SIZING_FRACTION, {1, 1}}, CZorbColor(0x80FF0000)));
    tree.setSize({20, 10});

    CImage img(20, 10);
    cairo_set_source_rgb(img.cr(), 1, 1, 1); // stale opaque content from an earlier frame
    cairo_paint(img.cr());
    img.paint(tree);

    // Premultiplied: red 0xFF times alpha 0x80 / 0xFF is 0x80, hence 0x80800000 from the colour
    // 0x80FF0000. The opposite corner is checked too, so the fill reaches the whole 20 by 10
    // window.
    EXPECT_EQ(img.pixel(0, 0), 0x80800000U);
    EXPECT_EQ(img.pixel(19, 9), 0x80800000U);
}

// An element keeps the function and not a colour, so a palette change shows at the next paint
// without touching the tree.
TEST(Paint, ColoursAreAskedAtEveryPaint) {
    CTestHost    host;
    CElementTree tree(&host);
    CZorbColor   current(0xFF0000FF);
    int          asked = 0;
    tree.root()->addChild(CRectangleBuilder::begin()
                              ->color([&] {
                                  // The counter shows when the function runs; `current` and
                                  // `asked` are captured by reference and must outlive the tree's
                                  // last paint.
                                  ++asked;
                                  return current;
                              })
                              ->size({SIZING_FRACTION, SIZING_FRACTION, {1, 1}})
                              ->commence());
    tree.setSize({4, 4});
    CImage img(4, 4);
    img.paint(tree);
    EXPECT_EQ(img.pixel(1, 1), 0xFF0000FFU);
    // The tree is not told about the new colour; painting again is enough.
    current = CZorbColor(0xFF00FF00);
    img.paint(tree);
    EXPECT_EQ(img.pixel(1, 1), 0xFF00FF00U);
    // One call per paint, and none from building the element or setting the size.
    EXPECT_EQ(asked, 2);
}

// The box lies at the origin, 40 by 30, so column 39 is its last: the border is drawn inside the
// box and not around it. The fill has alpha 0, which leaves the border to be seen alone.
TEST(Paint, RoundedBorderedRectangle) {
    CTestHost    host;
    CElementTree tree(&host);
    auto         r = CRectangleBuilder::begin()
                 ->color([] { return CZorbColor(0); })
                 ->rounding(8)
                 ->borderThickness(1)
                 ->borderColor([] { return CZorbColor(0xFFFFFFFF); })
                 ->size({SIZING_ABSOLUTE, SIZING_ABSOLUTE, {40, 30}})
                 ->commence();
    tree.root()->addChild(r);
    tree.setSize({50, 40});
    CImage img(50, 40);
    img.paint(tree);
    EXPECT_EQ(img.pixel(20, 0), 0xFFFFFFFFU);  // top edge, mid
    EXPECT_EQ(img.pixel(39, 15), 0xFFFFFFFFU); // right edge, mid
    EXPECT_EQ(img.pixel(20, 15), TRANSPARENT); // transparent fill
    // The corner's arc has its centre at (8, 8); the middle of pixel (0, 0) is about 10.6 away
    // from it, beyond the radius of 8.
    EXPECT_EQ(img.pixel(0, 0), TRANSPARENT);   // rounded corner left out
    EXPECT_EQ(img.pixel(45, 35), TRANSPARENT); // outside
}

TEST(Paint, TextDrawsInsideItsBox) {
    CTestHost    host;
    CElementTree tree(&host);
    auto         text   = CTextBuilder::begin()->text("Hello <i>world</i>")->color([] { return CZorbColor(0xFFFFFFFF); })->commence();
    // The holder fills the window, so there is empty space around the text in which stray ink
    // would show.
    auto         holder = CNullBuilder::begin()->size({SIZING_FRACTION, SIZING_FRACTION, {1, 1}})->commence();
    text->setPlacementFlag(3, true);
    holder->addChild(text);
    tree.root()->addChild(holder);
    tree.setSize({300, 100});
    CImage img(300, 100);
    img.paint(tree);

    const SBox b  = tree.layout().find(text.get())->box;
    // The box may have fractional sides: the near ones are rounded down and the far ones go one
    // past, so partly covered pixels count as inside.
    const int  x0 = static_cast<int>(b.x), y0 = static_cast<int>(b.y), x1 = static_cast<int>(b.x + b.w) + 1,
              y1 = static_cast<int>(b.y + b.h) + 1;
    EXPECT_GT(img.countDiffering(x0, y0, x1, y1, TRANSPARENT), 50);
    // The strips around the text must be empty. Each keeps one pixel away from the box, as
    // smoothed glyph edges may just touch it.
    EXPECT_EQ(img.countDiffering(0, 0, 300, y0 - 1, TRANSPARENT), 0);
    EXPECT_EQ(img.countDiffering(0, y1 + 1, 300, 100, TRANSPARENT), 0);
    EXPECT_EQ(img.countDiffering(0, 0, x0 - 1, 100, TRANSPARENT), 0);
}

// Ten rows of 20 make 200 pixels of content in a frame of 50. The window is as tall as the
// content, so rows that escaped the clip would be visible below the frame.
TEST(Paint, ScrollAreaClipsToItsFrame) {
    CTestHost    host;
    CElementTree tree(&host);
    auto         scroll = CScrollAreaBuilder::begin()->scrollY(true)->size({SIZING_ABSOLUTE, SIZING_ABSOLUTE, {100, 50}})->commence();
    auto         col    = CColumnLayoutBuilder::begin()->size({SIZING_FRACTION, SIZING_AUTO, {1, 1}})->commence();
    for (int i = 0; i < 10; ++i)
        col->addChild(rect({SIZING_FRACTION, SIZING_ABSOLUTE, {1, 20}}, CZorbColor(i % 2 ? 0xFF00FF00 : 0xFFFF0000)));
    scroll->addChild(col);
    tree.root()->addChild(scroll);
    tree.setSize({100, 200});

    CImage img(100, 200);
    img.paint(tree);
    EXPECT_EQ(img.pixel(10, 10), 0xFFFF0000U); // row 0
    EXPECT_EQ(img.pixel(10, 30), 0xFF00FF00U); // row 1
    EXPECT_EQ(img.pixel(10, 49), 0xFFFF0000U); // row 2, cut at the frame's edge
    EXPECT_EQ(img.countDiffering(0, 50, 100, 200, TRANSPARENT), 0);

    // Scrolled by 25 px: content 25..75 shows, so row 1 (20..40) is at the top and row 2 (40..60) below it.
    tree.pointerMotion({50, 25});
    // The wheel acts on the scroll area under the pointer, which is why the pointer is moved into
    // the frame first.
    tree.pointerAxis(true, 25);
    img.paint(tree);
    // Window row 5 now shows content row 5 + 25 = 30, inside the green row 1; row 20 below shows
    // content row 45, inside the red row 2.
    EXPECT_EQ(img.pixel(10, 5), 0xFF00FF00U);
    EXPECT_EQ(img.pixel(10, 20), 0xFFFF0000U);
    EXPECT_EQ(img.countDiffering(0, 50, 100, 200, TRANSPARENT), 0);
}

// The children paint nothing of their own, so any pixel found is the scroll bar's.
TEST(Paint, ScrollBarShowsOnlyWhenContentOverflows) {
    CTestHost    host;
    CElementTree tree(&host);
    auto         scroll = CScrollAreaBuilder::begin()->scrollY(true)->size({SIZING_ABSOLUTE, SIZING_ABSOLUTE, {100, 50}})->commence();
    auto         col    = CColumnLayoutBuilder::begin()->size({SIZING_FRACTION, SIZING_AUTO, {1, 1}})->commence();
    // 40 pixels of content fit the frame of 50, so there is nothing to scroll and no bar.
    col->addChild(CNullBuilder::begin()->size({SIZING_FRACTION, SIZING_ABSOLUTE, {1, 40}})->commence());
    scroll->addChild(col);
    tree.root()->addChild(scroll);
    tree.setSize({100, 50});
    CImage img(100, 50);
    img.paint(tree);
    EXPECT_EQ(img.countDiffering(0, 0, 100, 50, TRANSPARENT), 0);

    // Now the content is at least 440 pixels tall. The child is added after a paint, and the next
    // paint has to lay the tree out again by itself.
    col->addChild(CNullBuilder::begin()->size({SIZING_FRACTION, SIZING_ABSOLUTE, {1, 400}})->commence());
    img.paint(tree);
    EXPECT_GT(img.countDiffering(90, 0, 100, 50, TRANSPARENT), 20); // a thin bar at the right edge
    EXPECT_EQ(img.countDiffering(0, 0, 90, 50, TRANSPARENT), 0);
}

TEST(Paint, ButtonLooksFollowHoverAndPress) {
    CTestHost    host;
    CElementTree tree(&host);
    auto         button = CButtonBuilder::begin()->label("OK")->size({SIZING_ABSOLUTE, SIZING_ABSOLUTE, {80, 40}})->commence();
    tree.root()->addChild(button);
    tree.setSize({100, 50});
    CImage img(100, 50);

    img.paint(tree);
    // One point is sampled in every state, so a difference comes from the button's look and not
    // from the place.
    const uint32_t idle = img.pixel(8, 20); // plate, clear of label and border
    EXPECT_EQ(alphaOf(idle), 0xFFU);
    // Ink in the middle of the button that is not the plate's colour; the area stays clear of the
    // border, which would count as well.
    EXPECT_GT(img.countDiffering(20, 5, 60, 35, idle), 10); // the label

    tree.pointerMotion({40, 20});
    img.paint(tree);
    const uint32_t hover = img.pixel(8, 20);
    EXPECT_NE(hover, idle);

    // The pointer is still over the button from the motion above, so the press lands on it. The
    // pressed look must differ from both others.
    tree.pointerButton(POINTER_BUTTON_LEFT, true);
    img.paint(tree);
    const uint32_t pressed = img.pixel(8, 20);
    EXPECT_NE(pressed, hover);
    EXPECT_NE(pressed, idle);

    // Two things have to end for the idle look to return: the release ends the press, and leaving
    // ends the hover.
    tree.pointerButton(POINTER_BUTTON_LEFT, false);
    tree.pointerLeave();
    img.paint(tree);
    EXPECT_EQ(img.pixel(8, 20), idle);
}

TEST(Paint, OddTreesPaintWithoutTrouble) {
    CTestHost    host;
    CElementTree tree(&host);
    CImage       img(64, 64);
    img.paint(tree); // empty, no size

    // A very long text without a break, ending in two bytes that are not valid UTF-8 and in a tag
    // that is not closed.
    std::string huge(200000, 'x');
    huge += "\xFF\xFE<i>";
    auto text = CTextBuilder::begin()->text(huge)->commence();
    auto tiny = CTextBuilder::begin()->text("abc")->size({SIZING_ABSOLUTE, SIZING_ABSOLUTE, {0, 0}})->commence();
    // Each value is out of range in its own way: colour channels that are NaN, negative or above
    // 1, a negative radius, a NaN border, a NaN width and a height far beyond any surface.
    auto nan  = CRectangleBuilder::begin()
                   ->color([] { return CZorbColor(NAN, -1, 7, NAN); })
                   ->rounding(-4)
                   ->borderThickness(NAN)
                   ->size({SIZING_ABSOLUTE, SIZING_ABSOLUTE, {NAN, 1e300}})
                   ->commence();
    auto btn = CButtonBuilder::begin()->label("")->size({SIZING_ABSOLUTE, SIZING_ABSOLUTE, {-5, -5}})->commence();
    // The four have different types; naming the list's type turns them into pointers to the common
    // base.
    for (const auto& e : std::initializer_list<CSharedPointer<IElement>>{text, tiny, nan, btn})
        tree.root()->addChild(e);
    tree.setSize({64, 64});
    // Nonsense sizes are cleaned up by the layout: every box is finite and none has a negative side.
    for (const auto& entry : tree.layout().entries()) {
        EXPECT_TRUE(std::isfinite(entry.box.x) && std::isfinite(entry.box.y) && std::isfinite(entry.box.w) && std::isfinite(entry.box.h));
        // NaN would fail this comparison too, but the check above tells a value that is not finite
        // from a negative one.
        EXPECT_GE(entry.box.w, 0);
        EXPECT_GE(entry.box.h, 0);
    }
    img.paint(tree);
    // The huge text is drawn (clipped to the window), the rest of the odd elements notwithstanding.
    EXPECT_GT(img.countDiffering(0, 0, 64, 64, 0), 0);
    // A window shrunk to nothing while it still has children: the paint just has to return.
    tree.setSize({0, 0});
    img.paint(tree);
}

// Whatever lies beneath the overlay never shows through the panel or the bar: every pixel of theirs is opaque
// (the rounded corners of the panel aside), while the veil around the panel stays translucent.
TEST(Paint, PanelAndBarHideWhatLiesBeneath) {
    // Counts the pixels that are not fully opaque, with x1 and y1 left out. Zero means that an
    // area hides everything; the area's full size means that it is translucent throughout.
    const auto translucentIn = [](const CImage& img, int x0, int y0, int x1, int y1) {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                n += alphaOf(img.pixel(x, y)) != 0xFF ? 1 : 0;
        return n;
    };
    CTestHost    host;
    CElementTree tree(&host);
    auto         overlay = buildOverlay(tree.root());
    setRows(overlay, sampleApps(3));
    tree.setSize({1280, 720});
    CImage img(1280, 720);
    img.paint(tree);
    const SBox p = tree.layout().find(overlay.panel.get())->box;
    // Whole pixels inside the box (the panel's height is a float fraction of the window's).
    const int x0 = static_cast<int>(std::ceil(p.x)), y0 = static_cast<int>(std::ceil(p.y - 1e-3));
    // The near sides are rounded up and the far sides down, which leaves out edge pixels the panel
    // covers in part. The small allowance on y keeps a top of 72.0004 at 72 instead of 73.
    const int x1 = static_cast<int>(p.x + p.w), y1 = static_cast<int>(p.y + p.h);
    const int r = CPalette::defaultPalette().rounding;
    // An empty panel would have no pixels to count and would pass the checks below.
    ASSERT_GT(p.w, 100);
    // This area leaves out the top and bottom `r` rows, the next one the outer `r` columns.
    // Together they cover the panel except for its four corner squares.
    EXPECT_EQ(translucentIn(img, x0, y0 + r, x1, y1 - r), 0);
    EXPECT_EQ(translucentIn(img, x0 + r, y0, x1 - r, y1), 0);
    // The strip left of the panel, over the full height, must be translucent in every pixel: with
    // the panel at 320 that is 320 * 720 = 230400.
    EXPECT_EQ(translucentIn(img, 0, 0, x0, 720), x0 * 720);

    CElementTree barTree(&host);
    auto         bar = buildBarTree(
                {.line = "ed asks: Save changes?", .palette = CPalette::defaultPalette, .onShowList = {}, .onForceQuit = {}, .onCancel = {}});
    bar.attachTo(barTree.root());
    // The bar fills a window of its own height, and the count below makes no exception for
    // corners.
    barTree.setSize({1280, BAR_HEIGHT});
    CImage barImg(1280, static_cast<int>(BAR_HEIGHT));
    barImg.paint(barTree);
    EXPECT_EQ(translucentIn(barImg, 0, 0, 1280, static_cast<int>(BAR_HEIGHT)), 0);
}
