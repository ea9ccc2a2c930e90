// SPDX-License-Identifier: MIT
// The program's app list with far more rows than its frame shows: only the rows in view are built, and the
// wheel, Tab and changes to single rows still reach every row.
#include "OverlayTree.hpp"
#include "PaintHelpers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace Zorbtoolkit;
using namespace ToolkitTest;
using Zorbutils::Math::Vector2D;
using Zorbutils::Memory::CSharedPointer;

namespace {
    const SKeyEvent TAB{KEYSYM_TAB}, SHIFT_TAB{KEYSYM_TAB, KEY_MODIFIER_SHIFT};

    // What most rows of a long shutdown offer: a small "Force quit"; every 7th row also "Close", every 5th none.
    SAppRow rowAt(size_t i, std::string state = "closing") {
        return {.appClass        = fmt::format("app{}", i),
                .title           = fmt::format("Document {}", i),
                .stateText       = std::move(state),
                .offersForceQuit = i % 5 != 0,
                .offersClose     = i % 7 == 0,
                .key             = 1000 + i};
    }

    std::vector<SAppRow> rows(size_t n) {
        std::vector<SAppRow> r;
        for (size_t i = 0; i < n; ++i)
            r.push_back(rowAt(i));
        return r;
    }

    struct SFixture {
        CTestHost                     host;
        std::unique_ptr<CElementTree> tree = std::make_unique<CElementTree>(&host);
        SOverlayTree                  o    = buildOverlay(tree->root());

        explicit SFixture(size_t n) : SFixture(rows(n)) {}
        explicit SFixture(std::vector<SAppRow> given) {
            o.setRows(std::move(given));
            tree->setSize({1920, 1080});
        }

        SBox frame() { return tree->layout().find(o.listScroll.get())->box; }
        // The row's box as laid out now; empty when it is not laid out.
        std::optional<SBox> shown(size_t index) {
            const auto  row = o.row(index);
            const auto* e   = tree->layout().find(row->rowRoot.get());
            if (!e) return std::nullopt;
            return e->box;
        }
        bool inFrame(size_t index) {
            const auto box = shown(index);
            const SBox f   = frame();
            return box && box->y >= f.y - 1e-6 && box->y + box->h <= f.y + f.h + 1e-6;
        }
    };
} // namespace

TEST(LongList, OnlyTheRowsInViewAreBuiltAndLaidOut) {
    SFixture f(3000);
    EXPECT_TRUE(f.inFrame(0));
    const size_t built = f.o.appColumn->children().size();
    EXPECT_GT(built, 3u);
    EXPECT_LT(built, 40u) << "about a view's worth, not 3000";
    // Every row laid out is in the frame but the one cut at its bottom edge.
    size_t laidOut = 0;
    for (const auto& e : f.tree->layout().entries())
        laidOut += e.parent != NO_ENTRY && f.tree->layout().entries()[e.parent].element == f.o.appColumn.get() ? 1 : 0;
    EXPECT_EQ(laidOut, static_cast<size_t>(std::ceil(f.frame().h / f.tree->layout().find(f.o.appColumn.get())->rowStride)));
    // The content is as long as all the rows: the scroll bar and the wheel's range see them all.
    const auto* scroll = f.tree->layout().find(f.o.listScroll.get());
    EXPECT_DOUBLE_EQ(scroll->content.y, 3000 * f.tree->layout().find(f.o.appColumn.get())->rowStride - 8);
}

// The last of 3000 rows, reached by the wheel, by Shift+Tab (from the panel's buttons back into the list) and by
// End, is built, laid out flush with the frame's bottom, and painted there.
struct SReachCase {
    const char* name;
    enum eWay : uint8_t { WHEEL, SHIFT_TAB, END } way;
};

class CReachTheLastRow : public testing::TestWithParam<SReachCase> {};

TEST_P(CReachTheLastRow, ShowsIt) {
    SFixture f(3000);
    ASSERT_FALSE(f.shown(2999));
    const SBox frame = f.frame();
    if (GetParam().way == SReachCase::SHIFT_TAB) {
        // Force quit, Cancel, then the last row's last button.
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(f.tree->keyPress(SHIFT_TAB));
        EXPECT_EQ(f.tree->focusedButton(), f.o.row(2999)->forceQuitButton);
    } else if (GetParam().way == SReachCase::END) {
        ASSERT_TRUE(f.tree->keyPress(SKeyEvent{KEYSYM_END}));
        EXPECT_EQ(f.tree->focusedButton(), f.o.row(2999)->forceQuitButton) << "the focus follows";
    } else {
        f.tree->pointerMotion({frame.x + frame.w / 2, frame.y + frame.h / 2});
        // Wheel steps as a mouse sends them, far more than the list is long.
        for (int i = 0; i < 400; ++i)
            f.tree->pointerAxis(true, 1e3);
    }
    ASSERT_TRUE(f.inFrame(2999));
    const SBox last = *f.shown(2999);
    EXPECT_NEAR(last.y + last.h, frame.y + frame.h, 1e-6);
    EXPECT_FALSE(f.shown(0)) << "the first row has gone with the scroll";
    EXPECT_LT(f.o.appColumn->children().size(), 40u);

    CImage image(1920, 1080);
    image.paint(*f.tree);
    const auto* cls = f.tree->layout().find(f.o.row(2999)->classText.get());
    ASSERT_TRUE(cls && cls->visible());
    const uint32_t ground = image.pixel(static_cast<int>(cls->box.x + cls->box.w + 20), static_cast<int>(cls->box.y + 2));
    EXPECT_GT(image.countDiffering(static_cast<int>(cls->box.x), static_cast<int>(cls->box.y), static_cast<int>(cls->box.x + cls->box.w),
                                   static_cast<int>(cls->box.y + cls->box.h), ground),
              20)
        << "its class is drawn";
}

INSTANTIATE_TEST_SUITE_P(LongList, CReachTheLastRow,
                         testing::Values(SReachCase{"wheel", SReachCase::WHEEL}, SReachCase{"keys", SReachCase::SHIFT_TAB},
                                         SReachCase{"end", SReachCase::END}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LongList, ARowChangedOutOfViewShowsItsNewStateWhenScrolledInAndNothingElseIsBuiltAgain) {
    SFixture   f(3000);
    const auto top = f.o.row(0)->rowRoot;
    ASSERT_TRUE(f.inFrame(0));
    const auto built = f.o.appColumn->children();

    auto next  = rows(3000);
    next[2995] = rowAt(2995, "asked again");
    f.o.setRows(std::move(next));
    f.tree->layout();
    EXPECT_EQ(f.o.appColumn->children(), built) << "the rows in view are kept as they were";
    EXPECT_EQ(f.o.row(0)->rowRoot, top);

    const SBox frame = f.frame();
    f.tree->pointerMotion({frame.x + frame.w / 2, frame.y + frame.h / 2});
    f.tree->pointerAxis(true, 1e9);
    ASSERT_TRUE(f.inFrame(2995));
    EXPECT_EQ(f.o.row(2995)->stateText->text(), "asked again");
    EXPECT_EQ(f.o.row(2994)->stateText->text(), "closing");

    // And a change to a row in view replaces that row only.
    const auto neighbour = f.o.row(2994)->rowRoot;
    next                 = rows(3000);
    next[2995]           = rowAt(2995, "SIGTERM sent");
    const auto before    = f.o.row(2995)->rowRoot;
    f.o.setRows(std::move(next));
    ASSERT_TRUE(f.inFrame(2995));
    EXPECT_NE(f.o.row(2995)->rowRoot, before);
    EXPECT_EQ(f.o.row(2995)->stateText->text(), "SIGTERM sent");
    EXPECT_EQ(f.o.row(2994)->rowRoot, neighbour);
}

TEST(LongList, DroppedRowsKeepTheScrollPositionAndTheRowsThatStay) {
    SFixture   f(3000);
    const SBox frame = f.frame();
    f.tree->pointerMotion({frame.x + frame.w / 2, frame.y + frame.h / 2});
    f.tree->pointerAxis(true, 50000);
    const double offset = f.o.listScroll->scrollOffset().y;
    ASSERT_GT(offset, 0);
    f.tree->layout();
    std::optional<size_t> firstShown;
    for (size_t i = 0; i < 3000 && !firstShown; ++i)
        if (f.o.appColumn->indexOf(f.o.row(i)->rowRoot.get()) && f.shown(i)) firstShown = i;
    ASSERT_TRUE(firstShown);
    const auto kept = f.o.row(*firstShown + 2)->rowRoot;

    // The app of the first row goes.
    auto next = rows(3000);
    next.erase(next.begin());
    f.o.setRows(std::move(next));
    f.tree->layout();
    EXPECT_DOUBLE_EQ(f.o.listScroll->scrollOffset().y, offset);
    EXPECT_EQ(f.o.row(*firstShown + 1)->rowRoot, kept) << "a row moved up by one is the same row";
}

// Tab goes through every row's buttons in order, then the panel's two, and round again; Shift+Tab the other
// way: rows out of view are built and scrolled to as the focus reaches them.
TEST(LongList, TabReachesEveryButtonInOrder) {
    constexpr size_t                            N = 120;
    SFixture                                    f(N);
    std::vector<std::pair<size_t, std::string>> expected;
    for (size_t i = 0; i < N; ++i) {
        const auto r = rowAt(i);
        if (r.offersClose) expected.emplace_back(i, "Close");
        if (r.offersForceQuit) expected.emplace_back(i, "Force quit");
    }
    const auto where = [&](const CSharedPointer<CButtonElement>& b) -> std::pair<size_t, std::string> {
        if (b == f.o.cancelButton) return {N, "Cancel"};
        if (b == f.o.forceQuitButton) return {N, "Panel force quit"};
        for (size_t i = 0; i < N; ++i)
            if (const auto r = f.o.row(i); r && (b == r->closeButton || b == r->forceQuitButton)) return {i, b->label()};
        return {N + 1, "?"};
    };
    expected.emplace_back(N, "Cancel");
    expected.emplace_back(N, "Panel force quit");

    for (int lap = 0; lap < 2; ++lap)
        for (const auto& want : expected) {
            ASSERT_TRUE(f.tree->keyPress(TAB));
            const auto focused = f.tree->focusedButton();
            ASSERT_TRUE(focused);
            EXPECT_EQ(where(focused), want) << "lap " << lap;
            const auto* shown = f.tree->layout().find(focused.get());
            ASSERT_TRUE(shown) << "row " << want.first << " is scrolled to";
            if (want.first < N) {
                EXPECT_EQ(shown->box.intersection(f.frame()), shown->box) << "row " << want.first;
            }
        }
    for (auto it = expected.rbegin() + 1; it != expected.rend(); ++it) {
        ASSERT_TRUE(f.tree->keyPress(SHIFT_TAB));
        EXPECT_EQ(where(f.tree->focusedButton()), *it) << "backwards";
    }
}

// Page Down and Page Up move the list by a page and the focus by as many rows, so the focused row keeps its
// place on screen; Home and End go to either end, clamped there; Tab goes on from where the focus went.
TEST(LongList, PageKeysMoveTheListByAPageAndTheFocusFollows) {
    // Every row offers Force quit but the last, which offers nothing.
    auto given = rows(3000);
    for (auto& r : given) {
        r.offersForceQuit = true;
        r.offersClose     = false;
    }
    given.back().offersForceQuit = false;
    SFixture     f(std::move(given));
    const double stride  = f.tree->layout().find(f.o.appColumn.get())->rowStride;
    const auto   perPage = static_cast<size_t>(std::floor(f.frame().h / stride));
    ASSERT_GT(perPage, 2u);
    // The row of the focused button.
    const auto focusedRow = [&]() -> std::optional<size_t> {
        const auto focused = f.tree->focusedButton();
        if (!focused) return std::nullopt;
        std::shared_ptr<IElement> e = focused;
        while (e && e->parent() != f.o.appColumn)
            e = e->parent();
        return e ? f.o.appColumn->indexOf(e.get()) : std::nullopt;
    };
    const auto press = [&](uint32_t keysym) {
        ASSERT_TRUE(f.tree->keyPress(SKeyEvent{keysym}));
        const auto row = focusedRow();
        ASSERT_TRUE(row);
        EXPECT_TRUE(f.inFrame(*row)) << "the focused row " << *row << " shows";
    };
    const struct {
        uint32_t keysym;
        size_t   row;    // the focus lands on this row's first button
        double   offset; // in rows
    } steps[] = {
        {KEYSYM_PAGE_DOWN, perPage, static_cast<double>(perPage)},
        {KEYSYM_PAGE_DOWN, 2 * perPage, 2.0 * static_cast<double>(perPage)},
        {KEYSYM_PAGE_UP, perPage, static_cast<double>(perPage)},
        {KEYSYM_HOME, 0, 0},
        // The last row offers nothing: the focus stops at the row before it.
        {KEYSYM_END, 2998, -1},
        {KEYSYM_PAGE_DOWN, 2998, -1},
        {KEYSYM_KP_HOME, 0, 0},
        {KEYSYM_KP_PAGE_DOWN, perPage, static_cast<double>(perPage)},
    };
    const double maxOffset = f.tree->layout().find(f.o.listScroll.get())->maxScroll.y;
    for (const auto& step : steps) {
        SCOPED_TRACE(fmt::format("key {:#x}", step.keysym));
        press(step.keysym);
        EXPECT_EQ(focusedRow(), step.row);
        EXPECT_NEAR(f.o.listScroll->scrollOffset().y, step.offset < 0 ? maxOffset : step.offset * stride, 1e-6);
    }
    // From row perPage's first (and only) button, Tab goes to the next row's.
    ASSERT_TRUE(f.tree->keyPress(TAB));
    EXPECT_EQ(focusedRow(), perPage + 1);
    EXPECT_FALSE(f.tree->keyPress(SKeyEvent{KEYSYM_PAGE_DOWN, KEY_MODIFIER_CTRL})) << "a shortcut is not ours";
}
