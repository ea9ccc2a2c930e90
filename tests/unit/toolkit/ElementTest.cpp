// SPDX-License-Identifier: MIT
#include "OverlayTree.hpp"

#include <gtest/gtest.h>

using namespace Zorbtoolkit;
using namespace ToolkitTest;

namespace {
    // Checks how elements link into a tree, when a change asks the host to redraw, and how font
    // sizes and colours come out of raw values. The tree tests join plain elements with addChild
    // and read back parent() and children(). The redraw tests count host.redraws, which rises
    // again only after a paint.
    CSharedPointer<IElement> node() {
        return CNullBuilder::begin()->commence();
    }
} // namespace

TEST(Element, AddChildRefusesCyclesAndMovesBetweenParents) {
    auto a = node(), b = node(), c = node();
    EXPECT_TRUE(a->addChild(b));
    EXPECT_TRUE(b->addChild(c));
    EXPECT_FALSE(c->addChild(a)); // its own ancestor
    EXPECT_FALSE(b->addChild(b));
    EXPECT_FALSE(a->addChild(nullptr));

    // An element has one parent: adding c to a takes it out of b, so a ends with b and c.
    EXPECT_TRUE(a->addChild(c)); // taken from b
    EXPECT_TRUE(b->children().empty());
    EXPECT_EQ(a->children().size(), 2U);
    EXPECT_EQ(c->parent(), a);

    a->removeAllChildren();
    EXPECT_TRUE(a->children().empty());
    EXPECT_EQ(b->parent(), nullptr);
    EXPECT_EQ(c->parent(), nullptr);
}

TEST(Element, TreeRootCannotBeAdopted) {
    CTestHost    host;
    CElementTree tree(&host);
    auto         other = node();
    EXPECT_FALSE(other->addChild(tree.root()));
}

TEST(Element, ChangesReachTheHostOnceUntilPainted) {
    CTestHost    host;
    CElementTree tree(&host);
    auto         detached = CColumnLayoutBuilder::begin()->commence();
    detached->addChild(node());
    detached->setMargin(3);
    EXPECT_EQ(host.redraws, 0); // not attached: nobody to tell

    // Earlier changes are not saved up: attaching the whole subtree makes one request.
    tree.root()->addChild(detached);
    EXPECT_EQ(host.redraws, 1);
    detached->setMargin(4);
    detached->children()[0]->setPlacementFlag(3, true);
    EXPECT_EQ(host.redraws, 1); // already asked

    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 10, 10);
    cairo_t*         cr      = cairo_create(surface);
    // Painting answers the pending request; without it the setExpand below would be absorbed and
    // the count would stay at 1.
    tree.paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);

    detached->children()[0]->setExpand(true);
    EXPECT_EQ(host.redraws, 2);
}

TEST(Element, ElementsOutliveTheirTree) {
    CTestHost                host;
    CSharedPointer<IElement> kept;
    CSharedPointer<IElement> root;
    {
        CElementTree tree(&host);
        root = tree.root();
        kept = node();
        root->addChild(kept);
    }
    // The tree died with the inner scope while both elements are still held, so they must no
    // longer reach the host.
    const int before = host.redraws;
    kept->setMargin(2);
    root->addChild(node());
    EXPECT_EQ(host.redraws, before);
}

TEST(Element, FontSizesAreSane) {
    EXPECT_DOUBLE_EQ(CFontSize(FONT_ABSOLUTE, 16.4F).pixels(), static_cast<double>(16.4F));
    EXPECT_GT(CFontSize(FONT_H1, 1.F).pixels(), CFontSize(FONT_H3, 1.F).pixels());
    EXPECT_GT(CFontSize(FONT_H3, 1.F).pixels(), CFontSize(FONT_TEXT, 1.F).pixels());
    EXPECT_DOUBLE_EQ(CFontSize(FONT_TEXT, 2.F).pixels(), 2 * CFontSize(FONT_TEXT, 1.F).pixels());
    // Sizes that are zero, negative or not finite fall back to body text at scale 1.
    for (float bad : {0.F, -3.F, NAN, INFINITY})
        EXPECT_DOUBLE_EQ(CFontSize(FONT_ABSOLUTE, bad).pixels(), CFontSize(FONT_TEXT, 1.F).pixels());
    EXPECT_LE(CFontSize(FONT_ABSOLUTE, 1e30F).pixels(), 1000);
}

TEST(Element, ColorFromInteger) {
    EXPECT_EQ(CZorbColor(0), CZorbColor(0, 0, 0, 0));
    // Read from the top byte down as alpha, red, green, blue: 80, FF, 00, 33 give 128, 255, 0 and
    // 51 over 255.
    const CZorbColor c(0x80FF0033ULL | (0xABCDULL << 32)); // bits above the low 32 are not part of the colour
    EXPECT_DOUBLE_EQ(c.a, 128 / 255.0);
    EXPECT_DOUBLE_EQ(c.r, 1);
    EXPECT_DOUBLE_EQ(c.g, 0);
    EXPECT_DOUBLE_EQ(c.b, 0x33 / 255.0);
    EXPECT_GE(CPalette::defaultPalette().colors.size(), 8U);
    CPalette shortPalette;
    EXPECT_EQ(shortPalette.color(PALETTE_TEXT), CPalette::defaultPalette().colors[PALETTE_TEXT]);
}
