// SPDX-License-Identifier: MIT
// Keyboard focus in an element tree, without a display: focus order, presses, redraws, the ring.
#include "PaintHelpers.hpp"
#include "TestHost.hpp"

#include <zorbtoolkit/ElementTree.hpp>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using namespace Zorbtoolkit;
using namespace ToolkitTest;
using Zorbutils::Memory::CSharedPointer;

namespace {
    // Sends key events to an element tree and checks which button has the focus, what gets
    // pressed, when a redraw is asked for and where the ring is painted. Most tests use a fixture
    // with nested buttons whose callbacks log their names, so focus and clicks can be compared as
    // strings. Tab moves the focus, and Enter or Space then presses the button that has it;
    // keyPress returns whether the tree used the key.
    const SKeyEvent TAB{KEYSYM_TAB}, SHIFT_TAB{KEYSYM_TAB, KEY_MODIFIER_SHIFT}, LEFT_TAB{KEYSYM_ISO_LEFT_TAB, KEY_MODIFIER_SHIFT},
        CTRL_TAB{KEYSYM_TAB, KEY_MODIFIER_CTRL}, ENTER{KEYSYM_RETURN}, KP_ENTER{KEYSYM_KP_ENTER}, SPACE{KEYSYM_SPACE},
        CTRL_ENTER{KEYSYM_RETURN, KEY_MODIFIER_CTRL}, ESCAPE{KEYSYM_ESCAPE};

    CDynamicSize px(double w, double h) {
        return {SIZING_ABSOLUTE, SIZING_ABSOLUTE, {w, h}};
    }

    // Buttons nested at different depths, one inside a scroll area, one with no area at all:
    //   column [ a, row [ b, box [ c ] ], hidden, scroll [ d, e ] ]
    struct SFixture {
        // Declared before the tree, which keeps its address, so it is destroyed after the tree.
        // The tree sits in a unique_ptr so that a test can destroy it from inside a click.
        CTestHost                                       host;
        std::unique_ptr<CElementTree>                   tree = std::make_unique<CElementTree>(&host);
        // Owns the buttons too, so a test can still look at one that has left the tree. It also
        // keeps the raw pointers used as keys in names valid.
        std::map<std::string, CSharedPointer<IElement>> byName;
        std::map<const IElement*, std::string>          names;
        std::vector<std::string>                        clicks;
        CSharedPointer<CScrollAreaElement>              scroll;
        // Optional hook that a test sets to act from inside a click.
        std::function<void(const std::string&)>         onClick;

        // Builds a button and enters it in both maps, so names must be unique. The click handler
        // captures this, so a fixture must stay at its address once built.
        CSharedPointer<CButtonElement> button(const std::string& name, CDynamicSize size = px(60, 30)) {
            auto b = CButtonBuilder::begin()
                         ->label(name)
                         ->size(size)
                         ->onMainClick([this, name](CSharedPointer<CButtonElement>) {
                             // Logged before the hook runs, since the hook may destroy the tree.
                             clicks.push_back(name);
                             // An empty std::function throws when called, and most tests leave the
                             // hook unset.
                             if (onClick) onClick(name);
                         })
                         ->commence();
            byName[name]   = b;
            names[b.get()] = name;
            return b;
        }

        SFixture() {
            auto column = CColumnLayoutBuilder::begin()->gap(10)->size({SIZING_FRACTION, SIZING_FRACTION, {1, 1}})->commence();
            column->addChild(button("a"));
            auto row = CRowLayoutBuilder::begin()->gap(10)->size({SIZING_AUTO, SIZING_AUTO, {0, 0}})->commence();
            row->addChild(button("b"));
            auto box = CNullBuilder::begin()->size({SIZING_AUTO, SIZING_AUTO, {0, 0}})->commence();
            box->addChild(button("c"));
            row->addChild(box);
            column->addChild(row);
            // A button without area stays out of the focus order: Tab goes from c straight to d.
            column->addChild(button("hidden", px(0, 0)));
            // The frame is 40 px high but its content is 30 + 10 + 30 = 70, so d and e never fit
            // together.
            scroll     = CScrollAreaBuilder::begin()->size(px(200, 40))->commence();
            auto inner = CColumnLayoutBuilder::begin()->gap(10)->size({SIZING_AUTO, SIZING_AUTO, {0, 0}})->commence();
            inner->addChild(button("d"));
            inner->addChild(button("e"));
            scroll->addChild(inner);
            column->addChild(scroll);
            tree->root()->addChild(column);
            tree->setSize({400, 300});
        }

        // Gives "-" when nothing has the focus. A button that the fixture did not build would make
        // at() throw.
        std::string focused() {
            auto b = tree->focusedButton();
            return b ? names.at(b.get()) : "-";
        }
    };

    // One expected name for each key, "-" for no focus; the two lists must be equally long to
    // compare equal.
    struct SFocusCase {
        const char*              name;
        std::vector<SKeyEvent>   keys;
        std::vector<std::string> focusAfterEach;
    };

    void PrintTo(const SFocusCase& c, std::ostream* os) {
        *os << c.name;
    }

    class FocusOrder : public testing::TestWithParam<SFocusCase> {};
} // namespace

TEST_P(FocusOrder, FollowsTreeOrderAndWraps) {
    const auto&              c = GetParam();
    SFixture                 f;
    std::vector<std::string> seen;
    // Focus is noted after every key, so a wrong step in the middle shows even if the last one is
    // right.
    for (const auto& key : c.keys) {
        f.tree->keyPress(key);
        seen.push_back(f.focused());
    }
    EXPECT_EQ(seen, c.focusAfterEach);
    EXPECT_TRUE(f.clicks.empty());
}

// With no focus yet, Tab starts at the first button and Shift+Tab at the last. The left-tab symbol
// goes backwards with or without the Shift modifier: a, b, back to a, then round to e.
INSTANTIATE_TEST_SUITE_P(
    Keyboard, FocusOrder,
    testing::Values(SFocusCase{"tab_forward_wraps", {TAB, TAB, TAB, TAB, TAB, TAB}, {"a", "b", "c", "d", "e", "a"}},
                    SFocusCase{"shift_tab_starts_at_the_end", {SHIFT_TAB, SHIFT_TAB, SHIFT_TAB}, {"e", "d", "c"}},
                    SFocusCase{"shift_tab_wraps_back", {TAB, SHIFT_TAB, SHIFT_TAB}, {"a", "e", "d"}},
                    SFocusCase{"iso_left_tab_is_backwards", {TAB, TAB, LEFT_TAB, SKeyEvent{KEYSYM_ISO_LEFT_TAB}}, {"a", "b", "a", "e"}},
                    SFocusCase{"other_keys_leave_focus", {TAB, CTRL_TAB, ESCAPE, SKeyEvent{'x'}}, {"a", "a", "a", "a"}},
                    SFocusCase{"press_keys_without_focus", {ENTER, SPACE}, {"-", "-"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Keyboard, EnterAndSpacePressTheFocusedButtonOnly) {
    SFixture f;
    // No ring yet: nothing is pressed, and the key is left to others.
    EXPECT_FALSE(f.tree->keyPress(ENTER));
    EXPECT_FALSE(f.tree->keyPress(SPACE));
    EXPECT_TRUE(f.clicks.empty());

    // Two Tabs put the focus on b, so the three plain keys log "b" three times. With Ctrl held,
    // Enter is refused and left to others.
    EXPECT_TRUE(f.tree->keyPress(TAB));
    EXPECT_TRUE(f.tree->keyPress(TAB));
    EXPECT_TRUE(f.tree->keyPress(ENTER));
    EXPECT_TRUE(f.tree->keyPress(SPACE));
    EXPECT_TRUE(f.tree->keyPress(KP_ENTER));
    EXPECT_FALSE(f.tree->keyPress(CTRL_ENTER));
    EXPECT_FALSE(f.tree->keyPress(ESCAPE));
    EXPECT_EQ(f.clicks, (std::vector<std::string>{"b", "b", "b"}));
}

TEST(Keyboard, RedrawsOnlyWhenTheFocusMoves) {
    CTestHost    host;
    CElementTree tree(&host);
    auto         only = CButtonBuilder::begin()->label("OK")->size(px(80, 40))->commence();
    tree.root()->addChild(only);
    tree.setSize({200, 100});
    CImage img(200, 100);
    // Clears the request from building the tree, so the count can rise again.
    img.paint(tree);
    const int base = host.redraws;

    tree.keyPress(ENTER); // no focus: nothing changes
    EXPECT_EQ(host.redraws, base);
    tree.keyPress(TAB);
    EXPECT_TRUE(only->focused());
    EXPECT_EQ(host.redraws, base + 1);
    img.paint(tree);
    // With a single button the next and the previous one are the same, so the focus stays put and
    // no redraw is due.
    tree.keyPress(TAB); // wraps onto itself
    tree.keyPress(SHIFT_TAB);
    tree.keyPress(ENTER);
    EXPECT_EQ(host.redraws, base + 1);
}

TEST(Keyboard, FocusScrollsItsButtonIntoView) {
    SFixture    f;
    // Both helpers look the box up anew on each call, because scrolling moves the buttons.
    const auto& frameOf = [&] { return f.tree->layout().find(f.scroll.get())->box; };
    const auto  boxOf   = [&](const char* name) { return f.tree->layout().find(f.byName.at(name).get())->box; };
    for (int i = 0; i < 5; ++i)
        f.tree->keyPress(TAB); // a b c d e
    ASSERT_EQ(f.focused(), "e");
    // 30 px buttons, 10 px apart, in a 40 px frame: e (at 40..70 in the content) ends at the frame's bottom.
    EXPECT_DOUBLE_EQ(f.scroll->scrollOffset().y, 30);
    EXPECT_DOUBLE_EQ(boxOf("e").y + boxOf("e").h, frameOf().y + frameOf().h);
    // At offset 30 the frame shows 30 to 70 of the content, and d lies at 0 to 30, wholly above
    // it. The scroll goes back to 0 to bring it in.
    f.tree->keyPress(SHIFT_TAB);
    ASSERT_EQ(f.focused(), "d");
    EXPECT_DOUBLE_EQ(f.scroll->scrollOffset().y, 0);
    EXPECT_DOUBLE_EQ(boxOf("d").y, frameOf().y);
}

TEST(Keyboard, AButtonThatLeftTheTreeIsNeitherPressedNorRinged) {
    SFixture f;
    f.tree->keyPress(TAB);
    f.tree->keyPress(TAB);
    auto b = std::static_pointer_cast<CButtonElement>(f.byName.at("b"));
    ASSERT_TRUE(b->focused());
    // The rows are rebuilt: the focused button is gone.
    b->parent()->removeAllChildren();
    // The focus is lost with the button, so Enter is not used and logs nothing, although the test
    // still holds b.
    EXPECT_FALSE(f.tree->keyPress(ENTER));
    EXPECT_TRUE(f.clicks.empty());
    EXPECT_FALSE(b->focused());
    // With the old focus gone, Tab starts over at the first button.
    f.tree->keyPress(TAB);
    EXPECT_EQ(f.focused(), "a");
}

// The program's Cancel, pressed from the keyboard, closes the window and with it the tree and host.
TEST(Keyboard, PressMayDestroyTheTreeAndHost) {
    auto f     = std::make_unique<SFixture>();
    // Only the tree is destroyed. The fixture stays, as its running callback and the click log
    // live in it.
    f->onClick = [&](const std::string&) { f->tree.reset(); };
    // A plain pointer, since the unique_ptr is emptied while keyPress is still running; it must
    // not be used after that call.
    auto* tree = f->tree.get();
    tree->keyPress(TAB);
    // The result still has to be true, so it cannot be read from the tree once the callback has
    // returned.
    EXPECT_TRUE(tree->keyPress(ENTER));
    EXPECT_EQ(f->clicks, (std::vector<std::string>{"a"}));
    EXPECT_EQ(f->tree, nullptr);
}

TEST(Keyboard, FocusRingIsDrawnInTheAccentColourAroundThePlate) {
    CTestHost    host;
    CElementTree tree(&host);
    auto         button = CButtonBuilder::begin()->label("OK")->size(px(80, 40))->commence();
    button->setMargin(0);
    auto holder = CNullBuilder::begin()->size(px(200, 100))->commence();
    holder->addChild(button);
    button->setPlacementMode(0);
    button->setPlacementFlag(3, true); // centred
    tree.root()->addChild(holder);
    tree.setSize({200, 100});
    CImage img(200, 100);
    img.paint(tree);
    // Centred in the 200x100 holder, the 80x40 plate begins at 60, 30 within it, which leaves room
    // for the ring on all sides.
    const SBox b = tree.layout().find(button.get())->box;
    // Just outside the plate's left edge, half way down, and above its top edge.
    const int ringX = static_cast<int>(b.x) - 3, midY = static_cast<int>(b.y + b.h / 2);
    const int midX = static_cast<int>(b.x + b.w / 2), ringY = static_cast<int>(b.y) - 3;
    // Empty before the focus arrives, so the colour found later can only come from the ring.
    EXPECT_EQ(img.pixel(ringX, midY), 0u);

    tree.keyPress(TAB);
    img.paint(tree);
    // Compared exactly, so the sampled points must lie fully inside the ring's stroke, not on a
    // blended edge.
    const uint32_t accent = 0xFF6C9CF0;
    EXPECT_EQ(img.pixel(ringX, midY), accent);
    EXPECT_EQ(img.pixel(midX, ringY), accent);
    // The ring leaves a gap: the plate's own border stays apart from it.
    EXPECT_EQ(img.pixel(static_cast<int>(b.x) - 1, midY), 0u);
}
