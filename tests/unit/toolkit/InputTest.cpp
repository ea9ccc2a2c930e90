// SPDX-License-Identifier: MIT
#include "OverlayTree.hpp"
#include "PaintHelpers.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <memory>

using namespace Zorbtoolkit;
using namespace ToolkitTest;
using Zorbutils::Math::Vector2D;

namespace {
    // Sends synthetic pointer events through a CElementTree backed by a CTestHost, and checks the
    // clicks, hover state, redraw requests and scroll offsets that follow. The tests add elements
    // under the tree's root and call setSize before the first event, so that there is a layout to
    // hit. Button and wheel events carry no position; they act on the place set by the last
    // pointerMotion, which is why a motion precedes them. The later tests cover callbacks that
    // tear down what is being clicked, scrolling in the shutdown overlay, and clicks on the veil
    // around its panel.
    struct SClickCase {
        const char* name;
        Vector2D    pressAt, releaseAt;
        uint32_t    button;
        int         clicks;
    };

    // Names the case in test listings instead of dumping its bytes.
    void PrintTo(const SClickCase& c, std::ostream* os) {
        *os << c.name;
    }

    class ClickTable : public testing::TestWithParam<SClickCase> {};

    // The buttons under test are 80 by 40 at the root's origin, on a surface of 100 by 50. OUTSIDE
    // is past both edges of the button (90 > 80, 45 > 40) yet still on the surface, so it tests a
    // miss and not a leave.
    constexpr Vector2D INSIDE{40, 20}, INSIDE_TOO{70, 35}, OUTSIDE{90, 45};

    // The box's own origin is added, so the result can go straight into pointerMotion: a box at
    // 480, 108 of 960 by 864 gives 960, 540.
    Vector2D centre(const SBox& b) {
        return {b.x + b.w / 2, b.y + b.h / 2};
    }
} // namespace

// Each row of the table gives a press point, a release point and a button code; the callback must
// run exactly as often as the row says.
TEST_P(ClickTable, ClickNeedsPressAndReleaseOnTheSameButton) {
    const auto&                    c = GetParam();
    CTestHost                      host;
    CElementTree                   tree(&host);
    int                            clicks = 0;
    // Stays null until the callback stores the button it was handed, so it can be compared only in
    // cases that expect a click.
    CSharedPointer<CButtonElement> seen;
    auto                           button = CButtonBuilder::begin()
                      ->label("OK")
                      ->onMainClick([&](CSharedPointer<CButtonElement> b) {
                          ++clicks;
                          seen = std::move(b);
                      })
                      ->size({SIZING_ABSOLUTE, SIZING_ABSOLUTE, {80, 40}})
                      ->commence();
    tree.root()->addChild(button);
    tree.setSize({100, 50});

    tree.pointerMotion(c.pressAt);
    tree.pointerButton(c.button, true);
    tree.pointerMotion(c.releaseAt);
    tree.pointerButton(c.button, false);
    EXPECT_EQ(clicks, c.clicks);
    if (c.clicks > 0) {
        EXPECT_EQ(seen, button);
    }
    // Holds for every case: a release beside the button has to end the pressed state too, although
    // no click comes of it.
    EXPECT_FALSE(button->pressed());
}

// The third and fourth rows are mirror images: press and release must both hit the button, and
// neither half alone is enough.
INSTANTIATE_TEST_SUITE_P(Input, ClickTable,
                         testing::Values(SClickCase{"inside", INSIDE, INSIDE, POINTER_BUTTON_LEFT, 1},
                                         SClickCase{"moved_within", INSIDE, INSIDE_TOO, POINTER_BUTTON_LEFT, 1},
                                         SClickCase{"released_outside", INSIDE, OUTSIDE, POINTER_BUTTON_LEFT, 0},
                                         SClickCase{"pressed_outside", OUTSIDE, INSIDE, POINTER_BUTTON_LEFT, 0},
                                         SClickCase{"right_button", INSIDE, INSIDE, 0x111, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Input, ReleaseWithoutPressAndLeaveInBetweenDoNotClick) {
    CTestHost    host;
    CElementTree tree(&host);
    int          clicks = 0;
    tree.root()->addChild(
        CButtonBuilder::begin()->onMainClick([&](auto) { ++clicks; })->size({SIZING_ABSOLUTE, SIZING_ABSOLUTE, {80, 40}})->commence());
    tree.setSize({100, 50});
    tree.pointerMotion(INSIDE);
    // A release with no press before it, while the pointer is over the button, must count for
    // nothing.
    tree.pointerButton(POINTER_BUTTON_LEFT, false);
    tree.pointerButton(POINTER_BUTTON_LEFT, true);
    // Leaving the surface drops the press that is under way. Coming back to the very same point
    // and releasing there must not complete it.
    tree.pointerLeave();
    tree.pointerMotion(INSIDE);
    tree.pointerButton(POINTER_BUTTON_LEFT, false);
    EXPECT_EQ(clicks, 0);
}

// Counts redraw requests relative to a base: entering the button adds one, moving about inside it
// none, leaving one more.
TEST(Input, HoverAsksForARedrawOnlyWhenItChanges) {
    CTestHost    host;
    CElementTree tree(&host);
    auto         button = CButtonBuilder::begin()->size({SIZING_ABSOLUTE, SIZING_ABSOLUTE, {80, 40}})->commence();
    tree.root()->addChild(button);
    tree.setSize({100, 50});
    CImage img(100, 50);
    // Paints once before the base is taken, so that requests made while the tree was built and
    // sized are not counted against the hover changes.
    img.paint(tree);
    const int base = host.redraws;

    tree.pointerMotion(OUTSIDE);
    EXPECT_EQ(host.redraws, base);
    tree.pointerMotion(INSIDE);
    EXPECT_TRUE(button->hovered());
    EXPECT_EQ(host.redraws, base + 1);
    // Paints between the two motions, so that a needless request from the second one cannot be
    // hidden by one still waiting for its frame.
    img.paint(tree);
    tree.pointerMotion(INSIDE_TOO);
    EXPECT_EQ(host.redraws, base + 1);
    tree.pointerLeave();
    EXPECT_FALSE(button->hovered());
    EXPECT_EQ(host.redraws, base + 2);
}

// The program's "Cancel" closes the window, and with it the tree and the host, from inside the click.
TEST(Input, ClickCallbackMayDestroyTheTreeAndHost) {
    // The host is declared before the tree because the tree's initialiser takes its address, and
    // because members are destroyed in reverse order: the tree goes while its host still exists.
    struct SWindow {
        CTestHost                     host;
        std::unique_ptr<CElementTree> tree = std::make_unique<CElementTree>(&host);
    };
    auto window = std::make_unique<SWindow>();
    int  clicks = 0;
    // The overlay's elements are held outside the window, so they outlive the tree they were
    // attached to. The callback captures the window by reference and can therefore destroy it.
    auto o      = std::make_unique<SOverlayTree>(buildOverlay(window->tree->root(), [&](CSharedPointer<CButtonElement>) {
        ++clicks;
        window.reset(); // host and tree gone
    }));
    setRows(*o, sampleApps(5));
    window->tree->setSize({1920, 1080});

    // A plain pointer, because the window is null once the click has run. The last call made
    // through it is the release below, during which the tree is destroyed; it must not be used
    // after that.
    CElementTree* tree = window->tree.get();
    tree->pointerMotion(centre(tree->layout().find(o->cancelButton.get())->box));
    tree->pointerButton(POINTER_BUTTON_LEFT, true);
    tree->pointerButton(POINTER_BUTTON_LEFT, false);
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(window, nullptr);
    // The program still holds its elements; touching them now reaches no tree.
    setRows(*o, sampleApps(2));
    // The elements are let go last, after their tree and host, so their own teardown must work
    // without either.
    o.reset();
}

TEST(Input, ClickCallbackMayReleaseTheButtonItself) {
    CTestHost                      host;
    CElementTree                   tree(&host);
    int                            clicks = 0;
    // The type is spelled out because the lambda inside the initialiser captures the variable
    // itself, which auto would not allow. The capture is by reference and is read only when a
    // click comes, long after the assignment.
    CSharedPointer<CButtonElement> button = CButtonBuilder::begin()
                                                ->onMainClick([&](CSharedPointer<CButtonElement>) {
                                                    ++clicks;
                                                    // This and the reset below drop the references held
                                                    // by the root and by the test while the button's own
                                                    // callback is still running; the pointer passed as
                                                    // argument keeps the button alive until the callback
                                                    // returns.
                                                    tree.root()->removeAllChildren();
                                                    button.reset();
                                                })
                                                ->size({SIZING_ABSOLUTE, SIZING_ABSOLUTE, {80, 40}})
                                                ->commence();
    tree.root()->addChild(button);
    tree.setSize({100, 50});
    tree.pointerMotion(INSIDE);
    tree.pointerButton(POINTER_BUTTON_LEFT, true);
    tree.pointerButton(POINTER_BUTTON_LEFT, false);
    EXPECT_EQ(clicks, 1);
    // A second click where the button used to be must find nothing, neither a stale hover nor a
    // stale press target, so the count stays at 1.
    tree.pointerMotion(INSIDE_TOO);
    tree.pointerButton(POINTER_BUTTON_LEFT, true);
    tree.pointerButton(POINTER_BUTTON_LEFT, false);
    EXPECT_EQ(clicks, 1);
}

TEST(Input, WheelScrollsTheListAndClamps) {
    CTestHost    host;
    CElementTree tree(&host);
    auto         o = buildOverlay(tree.root());
    setRows(o, sampleApps(100));
    tree.setSize({1920, 1080});
    const double max = tree.layout().find(o.listScroll.get())->maxScroll.y;
    // A range of more than 100 leaves room for the step of 30 below, which would otherwise be
    // clamped and prove nothing.
    ASSERT_GT(max, 100);
    const Vector2D overList = centre(tree.layout().find(o.listScroll.get())->box);

    tree.pointerAxis(true, 30); // pointer not on the surface yet
    EXPECT_EQ(o.listScroll->scrollOffset().y, 0);

    tree.pointerMotion(overList);
    tree.pointerAxis(true, 30);
    EXPECT_EQ(o.listScroll->scrollOffset().y, 30);
    // Boxes in the layout already include the scroll offset: scrolled by 30, the first row starts
    // 30 above the frame.
    EXPECT_DOUBLE_EQ(tree.layout().find(o.row(0)->rowRoot.get())->box.y, tree.layout().find(o.listScroll.get())->box.y - 30);
    tree.pointerAxis(false, 30); // no horizontal scrolling here
    EXPECT_EQ(o.listScroll->scrollOffset(), (Vector2D{0, 30}));
    tree.pointerAxis(true, 1e12);
    EXPECT_DOUBLE_EQ(o.listScroll->scrollOffset().y, max);
    // NaN must leave the offset as it was. It compares false with everything, so a plain clamp
    // could let it through and spoil every later position.
    tree.pointerAxis(true, NAN);
    EXPECT_DOUBLE_EQ(o.listScroll->scrollOffset().y, max);
    tree.pointerAxis(true, -1e12);
    EXPECT_EQ(o.listScroll->scrollOffset().y, 0);

    // Not over the list: nothing scrolls.
    tree.pointerAxis(true, 1e12);
    // The list is at its end here, so the step of -50 would show as a smaller offset if it reached
    // the list from this corner.
    tree.pointerMotion({5, 5});
    tree.pointerAxis(true, -50);
    EXPECT_DOUBLE_EQ(o.listScroll->scrollOffset().y, max);

    // The list shrinks below the frame: the offset is clamped back.
    setRows(o, sampleApps(3));
    // Three rows fit in the frame, so the range is 0, and both the layout entry and the element
    // itself must report the clamped offset.
    EXPECT_EQ(tree.layout().find(o.listScroll.get())->scroll.y, 0);
    EXPECT_EQ(o.listScroll->scrollOffset().y, 0);
    EXPECT_DOUBLE_EQ(tree.layout().find(o.row(0)->rowRoot.get())->box.y, tree.layout().find(o.listScroll.get())->box.y);
}

TEST(Input, HoverFollowsContentScrolledUnderThePointer) {
    CTestHost    host;
    CElementTree tree(&host);
    auto         scroll = CScrollAreaBuilder::begin()->scrollY(true)->size({SIZING_ABSOLUTE, SIZING_ABSOLUTE, {100, 50}})->commence();
    // The column grows with its content: two buttons of 40 make 80 in a frame of 50, which leaves
    // 30 to scroll.
    auto         col    = CColumnLayoutBuilder::begin()->size({SIZING_FRACTION, SIZING_AUTO, {1, 1}})->commence();
    auto         top    = CButtonBuilder::begin()->size({SIZING_FRACTION, SIZING_ABSOLUTE, {1, 40}})->commence();
    auto         below  = CButtonBuilder::begin()->size({SIZING_FRACTION, SIZING_ABSOLUTE, {1, 40}})->commence();
    col->addChild(top);
    col->addChild(below);
    scroll->addChild(col);
    tree.root()->addChild(scroll);
    tree.setSize({100, 100});

    tree.pointerMotion({50, 45}); // below the frame's first button, on the part of `below` that shows
    EXPECT_TRUE(below->hovered());
    tree.pointerMotion({50, 20});
    EXPECT_TRUE(top->hovered());
    // Scrolls with no motion event. The buttons move from 0..40 and 40..80 to -30..10 and 10..50,
    // so the resting pointer at y 20 is now over the second one.
    tree.pointerAxis(true, 30);
    EXPECT_FALSE(top->hovered());
    EXPECT_TRUE(below->hovered());
    tree.pointerMotion({50, 60}); // under the frame: clipped content is not hit
    EXPECT_FALSE(below->hovered());
}

// The overlay's veil is a door: a click beside the panel calls its action; the panel, gaps and all, and
// its buttons keep theirs.
TEST(Input, TheVeilTakesOnlyClicksBesideThePanel) {
    CTestHost    host;
    CElementTree tree(&host);
    int          veil = 0, cancels = 0;
    auto         o = buildOverlayTree({.topLabel    = "Shutting down...",
                                       .palette     = CPalette::defaultPalette,
                                       .onCancel    = [&](auto) { ++cancels; },
                                       .onForceQuit = {},
                                       .onVeilClick = [&] { ++veil; }});
    o.attachTo(tree.root());
    setRows(o, sampleApps(2));
    tree.setSize({1280, 720});
    // Returns an empty box for an element that has no entry, so a failed expectation is reported
    // without dereferencing null.
    const auto at = [&](const auto& e) {
        const auto* entry = tree.layout().find(e.get());
        EXPECT_TRUE(entry);
        return entry ? entry->box : SBox{};
    };
    ASSERT_EQ(o.rowCount(), 2u);
    const SBox panel = at(o.panel), heading = at(o.topLabelText);
    const auto click = [&](Vector2D press, Vector2D release, uint32_t button = POINTER_BUTTON_LEFT) {
        tree.pointerMotion(press);
        tree.pointerButton(button, true);
        tree.pointerMotion(release);
        tree.pointerButton(button, false);
    };
    // The first two points are on the veil, left of the panel and halfway between the surface's
    // top and the panel. The third is on the panel itself, 5 px inside its right edge and level
    // with the heading, where no child lies.
    const Vector2D beside{40, 680}, aboveThePanel{640, panel.y / 2}, panelGap{panel.x + panel.w - 5, heading.y + 2};
    ASSERT_GT(panelGap.x, heading.x + heading.w) << "a point of the panel right of the heading";

    struct {
        const char* name;
        Vector2D    press, release;
        uint32_t    button;
        int         veilClicks, cancelClicks;
    } const cases[] = {
        {"beside", beside, beside, POINTER_BUTTON_LEFT, 1, 0},
        {"above the panel", aboveThePanel, aboveThePanel, POINTER_BUTTON_LEFT, 1, 0},
        {"moved on the veil", beside, aboveThePanel, POINTER_BUTTON_LEFT, 1, 0},
        {"right button", beside, beside, 0x111, 0, 0},
        {"the panel right of its heading", panelGap, panelGap, POINTER_BUTTON_LEFT, 0, 0},
        {"the heading", centre(heading), centre(heading), POINTER_BUTTON_LEFT, 0, 0},
        {"a row", centre(at(o.row(0)->rowRoot)), centre(at(o.row(0)->rowRoot)), POINTER_BUTTON_LEFT, 0, 0},
        {"pressed on the veil, released on the panel", beside, centre(panel), POINTER_BUTTON_LEFT, 0, 0},
        {"pressed on the panel, released on the veil", centre(panel), beside, POINTER_BUTTON_LEFT, 0, 0},
        {"Cancel", centre(at(o.cancelButton)), centre(at(o.cancelButton)), POINTER_BUTTON_LEFT, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The callbacks count into these by reference, so both are cleared for each case and the
        // expected numbers are per click, not running totals.
        veil = cancels = 0;
        click(c.press, c.release, c.button);
        EXPECT_EQ(veil, c.veilClicks);
        EXPECT_EQ(cancels, c.cancelClicks);
    }
}
