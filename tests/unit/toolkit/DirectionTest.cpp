// SPDX-License-Identifier: MIT
// Right-to-left and mixed text (Hebrew, Arabic, either beside Latin): drawn inside its box, in every place of the
// overlay that shows outside text, and aligned by the direction of its first strong letter.
#include "OverlayTree.hpp"
#include "PaintHelpers.hpp"

#include <zorbtoolkit/Layout.hpp>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>

using namespace Zorbtoolkit;
using namespace ToolkitTest;

namespace {
    struct SDirectedText {
        const char* name;
        std::string text;
        bool        rightToLeft; // by its first strong letter
    };

    void PrintTo(const SDirectedText& t, std::ostream* os) {
        *os << t.name;
    }

    const SDirectedText TEXTS[] = {{"Latin", "notes.txt", false},
                                   {"Hebrew", "שלום עולם", true},
                                   {"Arabic", "مرحبا بالعالم", true},
                                   {"HebrewThenLatin", "שלום world", true},
                                   {"ArabicThenLatin", "ملف notes.txt", true},
                                   {"LatinThenHebrew", "notes - שלום", false}};

    // Ink: pixels unlike the box's top-left one, which lies above every glyph of a line.
    struct SInk {
        int inside = 0, leftHalf = 0, rightHalf = 0;
    };

    SInk inkIn(const CImage& img, const SBox& box) {
        const int      x0 = static_cast<int>(box.x), y0 = static_cast<int>(box.y);
        const int      x1 = static_cast<int>(box.x + box.w), y1 = static_cast<int>(box.y + box.h);
        const int      mid        = (x0 + x1) / 2;
        const uint32_t background = img.pixel(x0, y0);
        return {img.countDiffering(x0, y0, x1, y1, background), img.countDiffering(x0, y0, mid, y1, background),
                img.countDiffering(mid, y0, x1, y1, background)};
    }

    class CDirectedText : public ::testing::TestWithParam<std::tuple<SDirectedText, int>> {};
} // namespace

// A text in a box wider than itself: every glyph inside the box, on the side its direction reads from; no ink
// anywhere else. The line limit matters: a limited text is ellipsized, which needs a layout width.
TEST_P(CDirectedText, SitsInsideItsBoxOnItsReadingSide) {
    const auto& [text, maxLines] = GetParam();
    CTestHost    host;
    CElementTree tree(&host);
    auto         element = CTextBuilder::begin()
                       ->text(text.text)
                       ->literal(true)
                       ->maxLines(maxLines)
                       ->color([] { return CZorbColor(0xFFFFFFFF); })
                       ->size({SIZING_ABSOLUTE, SIZING_AUTO, {400, 1}})
                       ->commence();
    tree.root()->addChild(element);
    tree.setSize({600, 100});
    CImage img(600, 100);
    img.paint(tree);

    const SBox box = tree.layout().find(element.get())->box;
    ASSERT_EQ(box.w, 400);
    const SInk ink = inkIn(img, box);
    EXPECT_GT(ink.inside, 100);
    // Arabic glyphs reach a pixel or two below their line's logical box, no further.
    EXPECT_EQ(img.countDiffering(0, 0, 600, 100, 0), img.countDiffering(0, 0, 400, static_cast<int>(box.h) + 3, 0));
    EXPECT_EQ(text.rightToLeft ? ink.leftHalf : ink.rightHalf, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, CDirectedText, ::testing::Combine(::testing::ValuesIn(TEXTS), ::testing::Values(0, 1, 2)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_Lines" + std::to_string(std::get<1>(info.param));
                         });

// A right-to-left text wrapped to two lines keeps both inside the box, each flush with its right edge.
TEST(DirectedText, WrappedRightToLeftLinesStayInsideTheBox) {
    CTestHost    host;
    CElementTree tree(&host);
    std::string  words;
    for (int i = 0; i < 30; ++i)
        words += "שלום עולם ";
    auto element = CTextBuilder::begin()
                       ->text(words)
                       ->literal(true)
                       ->maxLines(2)
                       ->color([] { return CZorbColor(0xFFFFFFFF); })
                       ->size({SIZING_ABSOLUTE, SIZING_AUTO, {200, 1}})
                       ->commence();
    tree.root()->addChild(element);
    tree.setSize({400, 100});
    CImage img(400, 100);
    img.paint(tree);

    const SBox box  = tree.layout().find(element.get())->box;
    const int  line = static_cast<int>(box.h / 2);
    EXPECT_EQ(img.countDiffering(0, 0, 400, 100, 0), img.countDiffering(0, 0, 200, static_cast<int>(box.h) + 1, 0));
    for (const int top : {0, line}) {
        SCOPED_TRACE(top);
        EXPECT_GT(img.countDiffering(150, top, 200, top + line, 0), 20); // ink near the right edge
    }
}

namespace {
    enum eField { HEADING, CLASS, TITLE, BAR_LINE };

    std::string nameOf(eField field) {
        static const char* const NAMES[] = {"Heading", "Class", "Title", "BarLine"};
        return NAMES[field];
    }

    class COverlayField : public ::testing::TestWithParam<std::tuple<eField, SDirectedText>> {};
} // namespace

// The four places the overlay shows outside text: heading, a row's class and title, and the bar's line. The bar's
// line is wider than its text; either way the half of the box the text reads from has ink.
TEST_P(COverlayField, DrawsInk) {
    const auto& [field, text] = GetParam();
    CTestHost    overlayHost;
    CElementTree overlayTree(&overlayHost);
    auto         overlay = buildOverlayTree({.topLabel    = field == HEADING ? text.text : "Shutting down...",
                                             .palette     = CPalette::defaultPalette,
                                             .onCancel    = {},
                                             .onForceQuit = {}});
    overlay.attachTo(overlayTree.root());
    std::vector<SAppRow> rows{{.appClass = field == CLASS ? text.text : "ed", .title = field == TITLE ? text.text : "notes"}};
    overlay.setRows(std::move(rows));
    overlayTree.setSize({1280, 720});

    CTestHost    barHost;
    CElementTree barTree(&barHost);
    auto bar = buildBarTree({.line = text.text, .palette = CPalette::defaultPalette, .onShowList = {}, .onForceQuit = {}, .onCancel = {}});
    bar.attachTo(barTree.root());
    barTree.setSize({1280, BAR_HEIGHT});

    CElementTree& tree    = field == BAR_LINE ? barTree : overlayTree;
    CTextElement* element = field == HEADING ? overlay.topLabelText.get()
                            : field == CLASS ? overlay.row(0)->classText.get()
                            : field == TITLE ? overlay.row(0)->titleText.get()
                                             : bar.lineText.get();
    CImage        img(1280, 720);
    img.paint(tree);
    const SInk ink = inkIn(img, tree.layout().find(element)->box);
    EXPECT_GT(text.rightToLeft ? ink.rightHalf : ink.leftHalf, 20);
}

INSTANTIATE_TEST_SUITE_P(Table, COverlayField,
                         ::testing::Combine(::testing::Values(HEADING, CLASS, TITLE, BAR_LINE), ::testing::ValuesIn(TEXTS)),
                         [](const auto& info) { return nameOf(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name; });
