// SPDX-License-Identifier: MIT
// Touch at the element tree, where the window hands it over: a tap is a click, one finger at a time acts, and a
// finger dragged in the list scrolls it instead.
#include "OverlayTree.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <vector>

using namespace Zorbtoolkit;
using namespace ToolkitTest;
using Zorbutils::Math::Vector2D;

namespace {
    enum eTouch { DOWN, MOTION, UP, CANCEL };

    struct STouchStep {
        eTouch   what;
        int32_t  id;
        Vector2D at; // unused by UP and CANCEL
    };

    struct STapCase {
        const char*             name;
        std::vector<STouchStep> steps;
        int                     clicks;
    };

    void PrintTo(const STapCase& c, std::ostream* os) {
        *os << c.name;
    }

    void play(CElementTree& tree, const std::vector<STouchStep>& steps) {
        for (const auto& s : steps)
            switch (s.what) {
            case DOWN:
                tree.touchDown(s.id, s.at);
                break;
            case MOTION:
                tree.touchMotion(s.id, s.at);
                break;
            case UP:
                tree.touchUp(s.id);
                break;
            case CANCEL:
                tree.touchCancel();
                break;
            }
    }

    // A button at (0,0) 80x40 in a 100x50 window.
    constexpr Vector2D INSIDE{40, 20}, INSIDE_TOO{70, 35}, OUTSIDE{90, 45};

    class CTapTable : public testing::TestWithParam<STapCase> {};

    Vector2D centre(const SBox& b) {
        return {b.x + b.w / 2, b.y + b.h / 2};
    }
} // namespace

TEST_P(CTapTable, ATapIsDownAndUpOnTheSameButton) {
    const auto&  c = GetParam();
    CTestHost    host;
    CElementTree tree(&host);
    int          clicks = 0;
    auto         button = CButtonBuilder::begin()
                      ->label("OK")
                      ->onMainClick([&](auto) { ++clicks; })
                      ->size({SIZING_ABSOLUTE, SIZING_ABSOLUTE, {80, 40}})
                      ->commence();
    tree.root()->addChild(button);
    tree.setSize({100, 50});

    play(tree, c.steps);
    EXPECT_EQ(clicks, c.clicks);
    EXPECT_FALSE(button->pressed() || button->hovered()) << "the touched look ends with the touch";
}

INSTANTIATE_TEST_SUITE_P(
    Touch, CTapTable,
    testing::Values(
        STapCase{"tap", {{DOWN, 3, INSIDE}, {UP, 3, {}}}, 1},
        STapCase{"moved_within", {{DOWN, 0, INSIDE}, {MOTION, 0, INSIDE_TOO}, {UP, 0, {}}}, 1},
        STapCase{"lifted_outside", {{DOWN, 0, INSIDE}, {MOTION, 0, OUTSIDE}, {UP, 0, {}}}, 0},
        STapCase{"came_back_before_lifting", {{DOWN, 0, INSIDE}, {MOTION, 0, OUTSIDE}, {MOTION, 0, INSIDE_TOO}, {UP, 0, {}}}, 1},
        STapCase{"down_outside", {{DOWN, 0, OUTSIDE}, {MOTION, 0, INSIDE}, {UP, 0, {}}}, 0},
        STapCase{"up_of_another_point", {{DOWN, 1, INSIDE}, {UP, 2, {}}, {CANCEL, 0, {}}}, 0},
        STapCase{
            "second_finger_ignored", {{DOWN, 1, OUTSIDE}, {DOWN, 2, INSIDE}, {UP, 2, {}}, {UP, 1, {}}, {DOWN, 4, INSIDE}, {UP, 4, {}}}, 1},
        STapCase{"cancelled", {{DOWN, 0, INSIDE}, {CANCEL, 0, {}}, {UP, 0, {}}}, 0},
        STapCase{"not_a_number", {{DOWN, 0, {NAN, 20}}, {UP, 0, {}}}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Held down, the button looks pressed, as under a held mouse button; off it, it does not.
TEST(Touch, ATouchedButtonLooksPressedWhileTheFingerIsOnIt) {
    CTestHost    host;
    CElementTree tree(&host);
    auto         button = CButtonBuilder::begin()->label("OK")->size({SIZING_ABSOLUTE, SIZING_ABSOLUTE, {80, 40}})->commence();
    tree.root()->addChild(button);
    tree.setSize({100, 50});
    tree.touchDown(0, INSIDE);
    EXPECT_TRUE(button->pressed() && button->hovered());
    tree.touchMotion(0, OUTSIDE);
    EXPECT_FALSE(button->pressed() || button->hovered());
    tree.touchMotion(0, INSIDE);
    EXPECT_TRUE(button->pressed() && button->hovered());
    // The mouse hovering it meanwhile keeps its hover after the finger lifts.
    tree.pointerMotion(INSIDE_TOO);
    tree.touchUp(0);
    EXPECT_FALSE(button->pressed());
    EXPECT_TRUE(button->hovered());
}

// The overlay by touch: Cancel and a row's button are tapped, the veil beside the panel is a door as it is for a
// click, and the panel's ground is nothing to tap.
TEST(Touch, TheOverlayIsWorkedByTaps) {
    CTestHost    host;
    CElementTree tree(&host);
    int          veil = 0, cancels = 0, rowForceQuits = 0;
    auto         o = buildOverlayTree({.topLabel    = "Shutting down...",
                                       .palette     = CPalette::defaultPalette,
                                       .onCancel    = [&](auto) { ++cancels; },
                                       .onForceQuit = {},
                                       .onVeilClick = [&] { ++veil; }});
    o.attachTo(tree.root());
    o.setRows(std::vector<SAppRow>{{.appClass = "ed", .title = "notes", .offersForceQuit = true}},
              [&](size_t) { return SRowActions{.onForceQuit = [&] { ++rowForceQuits; }}; });
    tree.setSize({1280, 720});
    const auto at  = [&](const auto& e) { return tree.layout().find(e.get())->box; };
    const auto tap = [&](Vector2D p) {
        tree.touchDown(7, p);
        tree.touchUp(7);
    };
    tap(centre(at(o.cancelButton)));
    EXPECT_EQ(cancels, 1);
    tap(centre(at(o.row(0)->forceQuitButton)));
    EXPECT_EQ(rowForceQuits, 1);
    tap({40, 680});
    EXPECT_EQ(veil, 1);
    const SBox panel = at(o.panel);
    tap({panel.x + 4, panel.y + panel.h / 2});
    EXPECT_EQ(veil + cancels + rowForceQuits, 3) << "the panel's ground took a tap";
}

// A finger that goes down in a long list and moves drags it: the content follows the finger, within its limits,
// and the row button it went down on is not pressed. A tap in the list still presses a row's button.
TEST(Touch, AFingerDragsTheListAndTapsNothing) {
    CTestHost            host;
    CElementTree         tree(&host);
    auto                 o       = buildOverlay(tree.root());
    int                  pressed = 0;
    std::vector<SAppRow> rows;
    for (int i = 0; i < 100; ++i)
        rows.push_back({.appClass = "ed", .title = "notes", .offersForceQuit = true});
    o.setRows(rows, [&](size_t) { return SRowActions{.onForceQuit = [&] { ++pressed; }}; });
    tree.setSize({1280, 720});
    const auto  offset = [&] { return tree.layout().find(o.listScroll.get())->scroll.y; };
    const auto* first  = tree.layout().find(o.row(0)->forceQuitButton.get());
    ASSERT_TRUE(first);
    const Vector2D start = centre(first->box);

    tree.touchDown(0, start);
    tree.touchMotion(0, {start.x, start.y - 5});
    EXPECT_EQ(offset(), 0) << "a wobble is still a tap";
    tree.touchMotion(0, {start.x, start.y - 60});
    EXPECT_DOUBLE_EQ(offset(), 55) << "from the point it became a drag, the content follows the finger";
    tree.touchMotion(0, {start.x, start.y + 500});
    EXPECT_EQ(offset(), 0) << "not above the list's top";
    // 30 px up from where the content stopped at its top.
    tree.touchMotion(0, {start.x, start.y + 470});
    tree.touchUp(0);
    EXPECT_EQ(pressed, 0);
    EXPECT_DOUBLE_EQ(offset(), 30) << "the finger's way back counts from where the content stopped";

    const auto* now = tree.layout().find(o.row(2)->forceQuitButton.get());
    ASSERT_TRUE(now && now->visible());
    tree.touchDown(1, centre(now->box));
    tree.touchUp(1);
    EXPECT_EQ(pressed, 1);
}

// A tap's callback may end the window, tree and host included, as a click's may.
TEST(Touch, TapCallbackMayDestroyTheTreeAndHost) {
    struct SWindow {
        CTestHost                     host;
        std::unique_ptr<CElementTree> tree = std::make_unique<CElementTree>(&host);
    };
    auto window = std::make_unique<SWindow>();
    int  taps   = 0;
    auto o      = std::make_unique<SOverlayTree>(buildOverlay(window->tree->root(), [&](CSharedPointer<CButtonElement>) {
        ++taps;
        window.reset();
    }));
    window->tree->setSize({1920, 1080});
    CElementTree* tree = window->tree.get();
    tree->touchDown(0, centre(tree->layout().find(o->cancelButton.get())->box));
    tree->touchUp(0);
    EXPECT_EQ(taps, 1);
    EXPECT_EQ(window, nullptr);
}
