// SPDX-License-Identifier: MIT
// Texts limited to a number of lines: the measured height the layout gives them, and what is painted.
#include "PaintHelpers.hpp"
#include "TestHost.hpp"

#include <zorbtoolkit/Elements.hpp>
#include <zorbtoolkit/Layout.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>

using namespace Zorbtoolkit;
using Zorbutils::Memory::CSharedPointer;

namespace {

    CSharedPointer<CTextElement> text(const std::string& content, int maxLines) {
        return CTextBuilder::begin()
            ->text(content)
            ->color([] { return CZorbColor(0xFFFFFFFF); })
            ->fontSize({FONT_TEXT, 1.F})
            ->maxLines(maxLines)
            ->commence();
    }

    std::string words(size_t chars) {
        std::string s;
        while (s.size() < chars)
            s += "lorem ipsum ";
        return s;
    }

    // The text's height in lines of a one-line text of the same font.
    double linesOf(const CSharedPointer<CTextElement>& t, double width) {
        const double line = text("Xg", 0)->intrinsicSize(INFINITY).y;
        return t->intrinsicSize(width).y / line;
    }

    struct SLinesCase {
        const char* name;
        std::string content;
        int         maxLines;
        double      width;
        double      lines; // expected height, in lines
    };

    void PrintTo(const SLinesCase& c, std::ostream* os) {
        *os << c.name;
    }

    class CTextLines : public ::testing::TestWithParam<SLinesCase> {};

    TEST_P(CTextLines, HeightIsWithinTheLimit) {
        const auto& c = GetParam();
        EXPECT_NEAR(linesOf(text(c.content, c.maxLines), c.width), c.lines, 0.05);
    }

    // A title as a window may have it: one word without a break, many paragraphs, markup.
    const std::string HUGE_WORD(100000, 'x');
    const std::string PARAGRAPHS = "one\ntwo\nthree\nfour\nfive";

    INSTANTIATE_TEST_SUITE_P(Table, CTextLines,
                             ::testing::Values(SLinesCase{"ShortTextKeepsItsOneLine", "notes", 2, 300, 1},
                                               SLinesCase{"LongTextCutToTwo", words(100000), 2, 300, 2},
                                               SLinesCase{"HugeWordCutToTwo", HUGE_WORD, 2, 300, 2},
                                               SLinesCase{"ParagraphsCountTogether", PARAGRAPHS, 2, 300, 2},
                                               SLinesCase{"ParagraphsUnwrappedCutToo", PARAGRAPHS, 2, INFINITY, 2},
                                               SLinesCase{"ItalicTitleCutToTwo", "<i>" + words(5000) + "</i>", 2, 300, 2},
                                               SLinesCase{"OneLineClass", words(3000), 1, 300, 1},
                                               SLinesCase{"ExactlyTwoLinesStay", "one\ntwo", 2, 300, 2}),
                             [](const auto& info) { return std::string(info.param.name); });
} // namespace

// The control: without a limit a long text takes many lines.
TEST(TextLines, WithoutALimitALongTextTakesManyLines) {
    EXPECT_GT(linesOf(text(words(2000), 0), 300), 10);
}

// A limited text that fits looks exactly as without the limit: its line breaks and italics (whose offsets move
// where a break is folded) stay where they were.
TEST(TextLines, TextThatFitsPaintsAsWithoutALimit) {
    const std::string content = "one\r\n<i>two</i> and\n<i>three</i>";
    auto              paint   = [&](int maxLines, ToolkitTest::CImage& img) {
        ToolkitTest::CTestHost host;
        CElementTree           tree(&host);
        tree.root()->addChild(text(content, maxLines));
        tree.setSize({300, 100});
        img.paint(tree);
    };
    ToolkitTest::CImage limited(300, 100), plain(300, 100);
    paint(3, limited);
    paint(0, plain);
    int differing = 0;
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 300; ++x)
            differing += limited.pixel(x, y) != plain.pixel(x, y);
    EXPECT_EQ(differing, 0);
    EXPECT_GT(plain.countDiffering(0, 0, 300, 100, 0), 100);
}

// Painted inside a row-sized box: nothing below the two lines, and the cut line differs from the uncut one
// (it ends in an ellipsis where the uncut text goes on).
TEST(TextLines, PaintedCutTextEndsInItsBox) {
    const std::string content = words(20000);
    auto              paint   = [&](int maxLines, ToolkitTest::CImage& img) {
        ToolkitTest::CTestHost host;
        CElementTree           tree(&host);
        auto                   t = text(content, maxLines);
        tree.root()->addChild(t);
        tree.setSize({300, 400});
        img.paint(tree);
        return tree.layout().find(t.get())->box;
    };
    ToolkitTest::CImage cut(300, 400), whole(300, 400);
    const SBox          box = paint(2, cut);
    (void)paint(0, whole);

    const int bottom = static_cast<int>(std::ceil(box.y + box.h)) + 1;
    EXPECT_GT(cut.countDiffering(0, 0, 300, bottom, 0), 100);
    EXPECT_EQ(cut.countDiffering(0, bottom, 300, 400, 0), 0);
    EXPECT_GT(whole.countDiffering(0, bottom, 300, 400, 0), 100);

    // The first line is the same in both; the second is where the cut shows.
    const int lineBottom = bottom / 2 - 1;
    int       firstDiff = 0, secondDiff = 0;
    for (int y = 0; y < bottom; ++y)
        for (int x = 0; x < 300; ++x)
            if (cut.pixel(x, y) != whole.pixel(x, y)) ++(y < lineBottom ? firstDiff : secondDiff);
    EXPECT_EQ(firstDiff, 0);
    EXPECT_GT(secondDiff, 20);
}
