// SPDX-License-Identifier: MIT
#include "OverlayTree.hpp"

#include <zorbtoolkit/Layout.hpp>

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <functional>
#include <limits>

using namespace Zorbtoolkit;
using namespace ToolkitTest;
using Zorbutils::Math::Vector2D;

namespace {
    using PElement = CSharedPointer<IElement>;

    // Builds small element trees, lays them out and compares the resulting boxes with numbers
    // worked out by hand. The helpers here make and nest elements; each table case fills a root
    // that takes the whole window and returns the boxes it expects, and one parameterised test
    // computes the layout and checks them. The tree must be complete before computeLayout runs, as
    // the layout describes the elements it finds then. The remaining tests look at scroll entries,
    // at text, whose size depends on the font, and at the whole shutdown overlay through a
    // CElementTree.
    PElement box(eSizingType w, eSizingType h, double x, double y) {
        return CNullBuilder::begin()->size({w, h, {x, y}})->commence();
    }
    PElement abs(double w, double h) {
        return box(SIZING_ABSOLUTE, SIZING_ABSOLUTE, w, h);
    }
    PElement frac(double w, double h) {
        return box(SIZING_FRACTION, SIZING_FRACTION, w, h);
    }
    // Takes its size from its children, so the zeros stand for no size of its own.
    PElement autoBox() {
        return box(SIZING_AUTO, SIZING_AUTO, 0, 0);
    }
    PElement column(CDynamicSize size, double gap) {
        return CColumnLayoutBuilder::begin()->size(size)->gap(gap)->commence();
    }
    PElement row(CDynamicSize size, double gap) {
        return CRowLayoutBuilder::begin()->size(size)->gap(gap)->commence();
    }
    // Clears the placement mode first, so the element carries just the flags listed. As the cases
    // show, 3 centres on both axes, 1 across the width and 2 down the height; 4 is left, 5 right
    // and 7 bottom.
    PElement flagged(PElement e, std::initializer_list<int> flags) {
        e->setPlacementMode(0);
        for (int f : flags)
            e->setPlacementFlag(f, true);
        return e;
    }
    // Returns the parent so that calls nest and a whole tree fits in one expression. The order of
    // the children is the order in which a row or column places them.
    PElement with(PElement parent, std::initializer_list<PElement> children) {
        for (const auto& c : children)
            parent->addChild(c);
        return parent;
    }

    const CDynamicSize AUTO{SIZING_AUTO, SIZING_AUTO, {}};
    const double       NaN = std::numeric_limits<double>::quiet_NaN();

    // The box is in window coordinates, not relative to the parent: a child inside a margin of 10
    // is expected at 10, 10.
    struct SExpected {
        PElement element;
        SBox     box;
    };
    struct SLayoutCase {
        const char* name;
        Vector2D    window;
        // Fills the root and returns what to check.
        std::function<std::vector<SExpected>(const PElement& root)> build;
    };

    // Names the case in test listings instead of dumping its bytes.
    void PrintTo(const SLayoutCase& c, std::ostream* os) {
        *os << c.name;
    }

    class LayoutTable : public testing::TestWithParam<SLayoutCase> {};

    // The ASSERT leaves only this helper, so one missing element does not keep the others from
    // being checked. The index in the messages is the position in the case's list, since elements
    // have no names.
    void expectBox(const CLayout& layout, const SExpected& e, size_t i) {
        const SLayoutEntry* entry = layout.find(e.element.get());
        ASSERT_NE(entry, nullptr) << "element " << i;
        EXPECT_DOUBLE_EQ(entry->box.x, e.box.x) << "element " << i;
        EXPECT_DOUBLE_EQ(entry->box.y, e.box.y) << "element " << i;
        EXPECT_DOUBLE_EQ(entry->box.w, e.box.w) << "element " << i;
        EXPECT_DOUBLE_EQ(entry->box.h, e.box.h) << "element " << i;
    }
} // namespace

TEST_P(LayoutTable, PlacesEveryElement) {
    const auto& c        = GetParam();
    auto        root     = frac(1, 1);
    // Also holds references to the listed elements, which the layout is searched for by address
    // below.
    const auto  expected = c.build(root);
    const auto  layout   = computeLayout(*root, c.window);
    for (size_t i = 0; i < expected.size(); ++i)
        expectBox(layout, expected[i], i);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Layout, LayoutTable, testing::Values(
    SLayoutCase{"fraction_of_parent", {200, 100}, [](const PElement& root) {
        // Fractions are of the parent's content: 0.5 of 200 is 100 and 0.25 of 100 is 25.
        auto a = frac(0.5, 0.25); with(root, {a});
        return std::vector<SExpected>{{root, {0, 0, 200, 100}}, {a, {0, 0, 100, 25}}}; }},
    SLayoutCase{"centred", {200, 100}, [](const PElement& root) {
        // Half of what is left over on each axis: (200 - 50) / 2 = 75 and (100 - 20) / 2 = 40.
        auto a = flagged(abs(50, 20), {3}); with(root, {a});
        return std::vector<SExpected>{{a, {75, 40, 50, 20}}}; }},
    SLayoutCase{"left_and_vertically_centred", {200, 100}, [](const PElement& root) {
        auto a = flagged(abs(50, 20), {4, 2}); with(root, {a});
        return std::vector<SExpected>{{a, {0, 40, 50, 20}}}; }},
    SLayoutCase{"right_bottom_and_h_centre_only", {200, 100}, [](const PElement& root) {
        // Right and bottom give 200 - 50 = 150 and 100 - 20 = 80. A plain box does not stack its
        // children: each is placed on its own, and the one with no flag sits at the origin.
        auto a = flagged(abs(50, 20), {5, 7}); auto b = flagged(abs(50, 20), {1}); auto d = abs(50, 20); with(root, {a, b, d});
        return std::vector<SExpected>{{a, {150, 80, 50, 20}}, {b, {75, 0, 50, 20}}, {d, {0, 0, 50, 20}}}; }},
    SLayoutCase{"margin_insets_content", {200, 100}, [](const PElement& root) {
        // The margin lies inside the element's own box: the parent still fills the window, while
        // its child's fraction is taken of 200 - 20 by 100 - 20.
        auto p = frac(1, 1); p->setMargin(10); auto a = frac(1, 1); with(root, {with(p, {a})});
        return std::vector<SExpected>{{p, {0, 0, 200, 100}}, {a, {10, 10, 180, 80}}}; }},
    SLayoutCase{"auto_box_bounds_its_children_plus_margin", {200, 100}, [](const PElement& root) {
        // The children overlap, so each axis takes the larger one and adds the margin twice: 30 +
        // 10 = 40 wide and 40 + 10 = 50 high, though no child is both that wide and that high.
        auto p = autoBox(); p->setMargin(5); auto a = abs(30, 10); auto b = abs(20, 40); with(root, {with(p, {a, b})});
        return std::vector<SExpected>{{p, {0, 0, 40, 50}}, {a, {5, 5, 30, 10}}, {b, {5, 5, 20, 40}}}; }},
    SLayoutCase{"expand_in_a_plain_box_fills_it", {200, 100}, [](const PElement& root) {
        // With one argument setExpand covers both axes; with two, the first is the width and the
        // second the height, so the second box grows to 100 high and stays 10 wide.
        auto a = abs(10, 10); a->setExpand(true); auto b = abs(10, 10); b->setExpand(false, true); with(root, {a, b});
        return std::vector<SExpected>{{a, {0, 0, 200, 100}}, {b, {0, 0, 10, 100}}}; }},
    SLayoutCase{"column_with_gap_sizes_to_content", {200, 100}, [](const PElement& root) {
        // Along the column sizes and gaps add up, 10 + 5 + 20 = 35; across it the widest child
        // decides, 50. The gap goes only between children, not after the last.
        auto col = column(AUTO, 5); auto a = abs(50, 10); auto b = abs(30, 20); with(root, {with(col, {a, b})});
        return std::vector<SExpected>{{col, {0, 0, 50, 35}}, {a, {0, 0, 50, 10}}, {b, {0, 15, 30, 20}}}; }},
    SLayoutCase{"column_expand_takes_free_height", {200, 200}, [](const PElement& root) {
        // The free 80 px go on top of the child's own 10, which makes 90. Its width stays 10
        // although it expands on both axes: a child that grows along the column does not also fill
        // it across.
        auto col = column({SIZING_ABSOLUTE, SIZING_ABSOLUTE, {100, 100}}, 0); auto a = abs(10, 10); auto b = abs(10, 10); b->setExpand(true);
        with(root, {with(col, {a, b})});
        return std::vector<SExpected>{{a, {0, 0, 10, 10}}, {b, {0, 10, 10, 90}}}; }},
    SLayoutCase{"column_expanders_share_equally", {200, 200}, [](const PElement& root) {
        auto col = column({SIZING_ABSOLUTE, SIZING_ABSOLUTE, {100, 100}}, 10);
        // Free height is 100 less two gaps of 10 and the children's own 10, 20 and 0, so 50, or 25
        // for each expander. The share is added to the child's own height, giving 35 and 25, so
        // expanders need not end up equal.
        auto a = abs(10, 10); a->setExpand(true); auto b = abs(10, 20); auto d = abs(10, 0); d->setExpand(false, true);
        with(root, {with(col, {a, b, d})});
        return std::vector<SExpected>{{a, {0, 0, 10, 35}}, {b, {0, 45, 10, 20}}, {d, {0, 75, 10, 25}}}; }},
    SLayoutCase{"column_child_expanding_across_only", {200, 200}, [](const PElement& root) {
        // Expanding across alone does fill the width, and takes no height from the sibling below.
        auto col = column({SIZING_ABSOLUTE, SIZING_ABSOLUTE, {100, 100}}, 0); auto a = abs(10, 10); a->setExpand(true, false); auto b = abs(10, 10);
        with(root, {with(col, {a, b})});
        return std::vector<SExpected>{{a, {0, 0, 100, 10}}, {b, {0, 10, 10, 10}}}; }},
    SLayoutCase{"column_flags_act_across_only", {200, 200}, [](const PElement& root) {
        auto col = column({SIZING_ABSOLUTE, SIZING_ABSOLUTE, {100, 100}}, 0);
        // Only the horizontal part of a flag counts in a column. Flag 3 would centre on both axes
        // in a plain box; here it gives x = (100 - 10) / 2 = 45 while y stays 20, as the stacking
        // has it.
        auto a = flagged(abs(10, 10), {1}); auto b = flagged(abs(10, 10), {5}); auto d = flagged(abs(10, 10), {3});
        with(root, {with(col, {a, b, d})});
        return std::vector<SExpected>{{a, {45, 0, 10, 10}}, {b, {90, 10, 10, 10}}, {d, {45, 20, 10, 10}}}; }},
    SLayoutCase{"row_filler_pushes_buttons_right", {400, 100}, [](const PElement& root) {
        // 300 - 10 for the gaps - 1 - 75 - 114 leaves 100, so the filler is 101 wide and the last
        // button ends exactly at 300. The row's automatic height is that of its tallest child, 41.
        auto r = row({SIZING_ABSOLUTE, SIZING_AUTO, {300, 0}}, 5); auto filler = abs(1, 1); filler->setExpand(true, false);
        auto c = abs(75, 41); auto f = abs(114, 41); with(root, {with(r, {filler, c, f})});
        return std::vector<SExpected>{{r, {0, 0, 300, 41}}, {filler, {0, 0, 101, 1}}, {c, {106, 0, 75, 41}}, {f, {186, 0, 114, 41}}}; }},
    SLayoutCase{"row_expander_fills_only_the_room_its_siblings_leave", {400, 100}, [](const PElement& root) {
        auto r = row({SIZING_ABSOLUTE, SIZING_AUTO, {300, 0}}, 5); auto g = autoBox(); g->setExpand(true, false);
        // The inner box asks for the full width of a parent that is itself sized by its content.
        // It must resolve to the 300 - 5 - 75 = 220 left by the sibling, not to the whole row, or
        // the sibling would be pushed out.
        auto wide = box(SIZING_FRACTION, SIZING_ABSOLUTE, 1, 10); auto b = abs(75, 41); with(root, {with(r, {with(g, {wide}), b})});
        return std::vector<SExpected>{{r, {0, 0, 300, 41}}, {g, {0, 0, 220, 10}}, {wide, {0, 0, 220, 10}}, {b, {225, 0, 75, 41}}}; }},
    SLayoutCase{"row_flags_act_vertically", {200, 100}, [](const PElement& root) {
        // The mirror of the column case: only the vertical part counts, (50 - 10) / 2 = 20 and 50
        // - 10 = 40, while x follows the order of the children.
        auto r = row({SIZING_ABSOLUTE, SIZING_ABSOLUTE, {100, 50}}, 0); auto a = flagged(abs(10, 10), {2}); auto b = flagged(abs(10, 10), {7});
        with(root, {with(r, {a, b})});
        return std::vector<SExpected>{{a, {0, 20, 10, 10}}, {b, {10, 40, 10, 10}}}; }},
    SLayoutCase{"row_in_column_nested", {200, 100}, [](const PElement& root) {
        auto col = column({SIZING_FRACTION, SIZING_FRACTION, {1, 1}}, 10); auto r = row({SIZING_FRACTION, SIZING_AUTO, {1, 0}}, 0);
        // The row is as high as its taller child, 30, so the next child of the column starts at 30
        // + 10 = 40. That child's half is of the column's 200, not of the row's content.
        auto a = abs(50, 20); auto b = abs(30, 30); auto d = box(SIZING_FRACTION, SIZING_ABSOLUTE, 0.5, 10);
        with(root, {with(col, {with(r, {a, b}), d})});
        return std::vector<SExpected>{{r, {0, 0, 200, 30}}, {a, {0, 0, 50, 20}}, {b, {50, 0, 30, 30}}, {d, {0, 40, 100, 10}}}; }},
    SLayoutCase{"scroll_content_taller_than_frame", {200, 100}, [](const PElement& root) {
        // Ten boxes of 20 make 200 in a frame of 50, so 150 is the furthest offset. The content
        // moves up by it while the frame itself stays put.
        auto s = CScrollAreaBuilder::begin()->scrollY(true)->size({SIZING_ABSOLUTE, SIZING_ABSOLUTE, {100, 50}})->commence();
        auto col = column({SIZING_FRACTION, SIZING_AUTO, {1, 0}}, 0); auto first = box(SIZING_FRACTION, SIZING_ABSOLUTE, 1, 20);
        col->addChild(first);
        for (int i = 1; i < 10; ++i) col->addChild(box(SIZING_FRACTION, SIZING_ABSOLUTE, 1, 20));
        s->setScrollOffset({0, 1000}); // more than there is: clamped to 150
        with(root, {with(s, {col})});
        return std::vector<SExpected>{{s, {0, 0, 100, 50}}, {col, {0, -150, 100, 200}}, {first, {0, -150, 100, 20}}}; }},
    SLayoutCase{"nan_and_negative_sizes_are_zero", {200, 100}, [](const PElement& root) {
        // Each bad value becomes 0 by itself and leaves its partner alone: a fraction of -1 by 0.5
        // gives 0 by 50. A NaN margin insets nothing, and a NaN gap leaves the column 1 + 1 = 2
        // high.
        auto a = abs(NaN, -5); auto b = frac(-1, 0.5); auto c = abs(10, 10); c->setMargin(NAN); with(c, {frac(1, 1)});
        auto d = column({SIZING_ABSOLUTE, SIZING_AUTO, {20, 0}}, NaN); with(d, {abs(1, 1), abs(1, 1)});
        with(root, {a, b, c, d});
        return std::vector<SExpected>{{a, {0, 0, 0, 0}}, {b, {0, 0, 0, 50}}, {c->children()[0], {0, 0, 10, 10}}, {d, {0, 0, 20, 2}}}; }},
    SLayoutCase{"empty_window", {NaN, -10}, [](const PElement& root) {
        // The window counts as 0 by 0. An absolute box keeps its size in it, and centring may go
        // negative: (0 - 10) / 2 = -5.
        auto a = frac(1, 1); auto b = flagged(abs(10, 10), {3}); with(root, {a, b});
        return std::vector<SExpected>{{root, {0, 0, 0, 0}}, {a, {0, 0, 0, 0}}, {b, {-5, -5, 10, 10}}}; }}
), [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(Layout, ScrollEntryKnowsContentAndClipsChildren) {
    auto root = frac(1, 1);
    auto s    = CScrollAreaBuilder::begin()->scrollX(false)->scrollY(true)->size({SIZING_ABSOLUTE, SIZING_ABSOLUTE, {100, 50}})->commence();
    auto col  = column({SIZING_FRACTION, SIZING_AUTO, {1, 0}}, 0);
    for (int i = 0; i < 10; ++i)
        col->addChild(box(SIZING_FRACTION, SIZING_ABSOLUTE, 1, 20));
    // Flag 3 centres the frame at (200 - 100) / 2 = 50 and (150 - 50) / 2 = 50, so that a clip
    // given relative to the frame would show up as wrong.
    with(root, {flagged(with(s, {col}), {3})});

    const auto  layout = computeLayout(*root, {200, 150});
    const auto* se     = layout.find(s.get());
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->box, (SBox{50, 50, 100, 50}));
    EXPECT_EQ(se->content, (Vector2D{100, 200}));
    // Content less frame: 200 - 50 = 150 down, and 0 across because the column is exactly as wide
    // as the frame.
    EXPECT_EQ(se->maxScroll, (Vector2D{0, 150}));
    EXPECT_EQ(se->scroll, (Vector2D{0, 0}));
    const auto* third = layout.find(col->children()[3].get());
    EXPECT_EQ(third->clip, (SBox{50, 50, 100, 50}));
    EXPECT_FALSE(third->visible()); // at y 110..130, below the frame
    // This child spans 90..110 and the frame ends at 100: showing in part is enough to be visible.
    EXPECT_TRUE(layout.find(col->children()[2].get())->visible());
    // Pre-order: every subtree is contiguous and ends where it says.
    EXPECT_EQ(se->end, layout.entries().size());
}

TEST(Layout, TextSizesToItsExtentsAndWrapsWhenNarrow) {
    auto root     = frac(1, 1);
    auto oneLine  = CTextBuilder::begin()->text("Hello")->fontSize({FONT_TEXT, 1.F})->commence();
    // Fixed width, automatic height: the text has to break at 120 px, and the box must then take
    // the height of the broken text, not that of a single line.
    auto narrow   = box(SIZING_ABSOLUTE, SIZING_AUTO, 120, 0);
    auto longText = CTextBuilder::begin()->text("a fairly long sentence that cannot fit in one hundred and twenty pixels")->commence();
    with(root, {oneLine, with(narrow, {longText})});

    const auto layout = computeLayout(*root, {800, 600});
    const auto single = layout.find(oneLine.get())->box;
    // The bounds are loose on purpose, since the exact extents depend on the fonts of the machine.
    EXPECT_GT(single.w, 20);
    EXPECT_LT(single.w, 80);
    EXPECT_GT(single.h, 12);
    EXPECT_LT(single.h, 24);
    const auto wrapped = layout.find(longText.get())->box;
    EXPECT_LE(wrapped.w, 120);
    EXPECT_GT(wrapped.h, 3 * single.h);
    EXPECT_EQ(layout.find(narrow.get())->box.h, wrapped.h);
}

TEST(Layout, ChangedTextIsMeasuredAgain) {
    CTestHost    host;
    CElementTree tree(&host);
    auto         text = CTextBuilder::begin()->text("short")->commence();
    tree.root()->addChild(text);
    tree.setSize({800, 600});
    // Copied by value, so that it still holds the old extents after the text has changed and the
    // layout is asked for again.
    const SBox before = tree.layout().find(text.get())->box;

    // Nothing but setText happens between the two reads, so the change alone must make the tree
    // measure again. The new text has markup and a second line, hence nearly twice the height.
    text->setText("short<i>, and now quite a lot longer</i>\nwith a second line");
    const SBox after = tree.layout().find(text.get())->box;
    EXPECT_GT(after.w, 2 * before.w);
    EXPECT_GT(after.h, 1.8 * before.h);
}

TEST(Layout, ShutdownOverlayAtFullHd) {
    CTestHost    host;
    CElementTree tree(&host);
    auto         o = buildOverlay(tree.root());
    setRows(o, sampleApps(3));
    tree.setSize({1920, 1080});
    // Taken after the rows and the size are set; nothing below changes the tree, so the reference
    // can serve for the whole test.
    const auto& l  = tree.layout();
    const auto  at = [&](const PElement& e) { return l.find(e.get())->box; };

    // The factor is a float widened to double, slightly off 0.8. With a plain 0.8 the expected
    // height would differ from the layout's by more than these comparisons allow.
    const double panelH = 1080 * static_cast<double>(0.8F);
    EXPECT_EQ(at(o.backdrop), (SBox{0, 0, 1920, 1080}));
    EXPECT_EQ(at(o.panel), (SBox{480, (1080 - panelH) / 2, 960, panelH}));
    // The panel keeps its texts 16 px clear of its edge.
    constexpr double PAD = 16;
    EXPECT_EQ(at(o.mainColumn), at(o.panel).inset(PAD));

    // Column order with gap 5: heading, waiting text, the veil's hint, spacer, list, spacer, buttons flush with the
    // panel's padding at its bottom.
    const SBox top = at(o.topLabelText), wait = at(o.waitingText), hint = at(o.hintText), up = at(o.upperSpacer), list = at(o.listHolder),
               low = at(o.lowerSpacer), buttons = at(o.buttonRow);
    EXPECT_DOUBLE_EQ(top.y, at(o.panel).y + PAD);
    EXPECT_DOUBLE_EQ(wait.y, top.y + top.h + 5);
    EXPECT_GT(wait.h, 1.8 * 14); // two lines
    EXPECT_DOUBLE_EQ(hint.y, wait.y + wait.h + 5);
    EXPECT_GT(hint.h, 10);
    EXPECT_LT(hint.h, wait.h / 1.5); // one line
    EXPECT_DOUBLE_EQ(up.y, hint.y + hint.h + 5);
    EXPECT_DOUBLE_EQ(list.y, up.y + 20 + 5);
    EXPECT_DOUBLE_EQ(low.y, list.y + list.h + 5);
    EXPECT_DOUBLE_EQ(buttons.y, low.y + 20 + 5);
    EXPECT_DOUBLE_EQ(buttons.h, 41);
    // Compared with a tolerance because the left side has gathered the rounding of all the heights
    // and gaps above it.
    EXPECT_NEAR(buttons.y + buttons.h, at(o.panel).y + panelH - PAD, 1e-9);
    EXPECT_GT(list.h, 600);
    EXPECT_EQ(at(o.listFrame), list);
    EXPECT_EQ(at(o.listScroll), list);

    // Buttons at the right end, Cancel left of Force quit.
    const double cancelW = static_cast<double>(75.04F), forceW = static_cast<double>(114.4F);
    const SBox   cancel = at(o.cancelButton), force = at(o.forceQuitButton);
    // The panel spans 480 to 1440, so the last button ends one padding short of that.
    EXPECT_DOUBLE_EQ(force.x + force.w, 1440 - PAD);
    EXPECT_DOUBLE_EQ(force.w, forceW);
    EXPECT_DOUBLE_EQ(cancel.x + cancel.w + 5, force.x);
    EXPECT_DOUBLE_EQ(cancel.w, cancelW);
    // The first child is the filler. Of the 928 px inside the padding, its own 1, both buttons and
    // two gaps of 5 are taken off, and what remains is added to its own 1: about 728.56.
    EXPECT_DOUBLE_EQ(at(o.buttonRow->children().front()).w, 960 - 2 * PAD - 1 - cancelW - forceW - 10 + 1);

    // Rows: full width, margin 4 around class over title, gap 8 between rows, every row as high as one with a
    // state line (these have none).
    for (size_t i = 0; i < o.rowCount(); ++i) {
        const SBox r = at(o.row(i)->rowRoot), cls = at(o.row(i)->classText), title = at(o.row(i)->titleText);
        EXPECT_DOUBLE_EQ(r.x, 480 + PAD);
        EXPECT_DOUBLE_EQ(r.w, 960 - 2 * PAD);
        EXPECT_DOUBLE_EQ(cls.x, 484 + PAD);
        EXPECT_DOUBLE_EQ(cls.y, r.y + 4);
        EXPECT_DOUBLE_EQ(title.y, cls.y + cls.h + 2);
        // One 8 is the margin of 4 above and below. The other 8 is a lower bound for the room kept
        // for a state line, so a row does not change height when such a line appears.
        EXPECT_GT(r.h, cls.h + 2 + title.h + 8 + 8);
        EXPECT_DOUBLE_EQ(r.h, at(o.row(0)->rowRoot).h);
        if (i > 0) {
            EXPECT_DOUBLE_EQ(r.y, at(o.row(i - 1)->rowRoot).y + at(o.row(i - 1)->rowRoot).h + 8);
        }
    }
    EXPECT_DOUBLE_EQ(at(o.row(0)->rowRoot).y, list.y);
    // Three rows fit in the frame, so there is nothing to scroll.
    EXPECT_EQ(l.find(o.listScroll.get())->maxScroll, (Vector2D{0, 0}));
}

TEST(Layout, ManyRowsScrollInsideTheFrameAndButtonsStay) {
    CTestHost    host;
    CElementTree tree(&host);
    auto         o = buildOverlay(tree.root());
    tree.setSize({1920, 1080});
    // Read while the list is still empty and kept as a copy; adding a hundred rows must not move
    // the buttons by a pixel.
    const SBox buttonsBefore = tree.layout().find(o.buttonRow.get())->box;
    setRows(o, sampleApps(100));

    const auto& l      = tree.layout();
    const auto* scroll = l.find(o.listScroll.get());
    EXPECT_EQ(l.find(o.buttonRow.get())->box, buttonsBefore);
    // The content height counts all hundred rows although the far ones have no entry in the
    // layout, so the scroll range is right before they are ever built.
    EXPECT_GT(scroll->content.y, scroll->box.h * 3);
    EXPECT_DOUBLE_EQ(scroll->maxScroll.y, scroll->content.y - scroll->box.h);
    EXPECT_EQ(scroll->content.y, l.find(o.appColumn.get())->box.h);
    EXPECT_TRUE(l.find(o.row(0)->rowRoot.get())->visible());
    EXPECT_EQ(l.find(o.row(99)->rowRoot.get()), nullptr) << "a row out of view is neither built nor laid out";
}
