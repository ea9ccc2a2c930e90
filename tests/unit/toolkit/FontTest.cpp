// SPDX-License-Identifier: MIT
// The user's font as a Pango font description: its family, and its size as that of body text.
#include <zorbtoolkit/Backend.hpp>
#include <zorbtoolkit/Elements.hpp>
#include <zorbtoolkit/Layout.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace Zorbtoolkit;

namespace {
    class Font : public ::testing::Test {
    protected:
        void TearDown() override { setFont(""); }
    };

    double width(const std::string& content) {
        return CTextBuilder::begin()->text(content)->fontSize({FONT_TEXT, 1.F})->commence()->intrinsicSize(INFINITY).x;
    }

    TEST_F(Font, TheSizeOfTheDescriptionIsTheBodyTextsAndTheOthersKeepTheirProportion) {
        struct SCase {
            const char* description;
            double      text, heading; // FONT_TEXT and FONT_H1, px
        };
        // The toolkit's own: 14 px text under a 28 px heading. Points are at 96 dpi.
        for (const auto& c :
             {SCase{"", 14, 28}, SCase{"DejaVu Sans", 14, 28}, SCase{"DejaVu Sans 12", 16, 32}, SCase{"DejaVu Sans Bold 21", 28, 56},
              SCase{"Sans 21px", 21, 42}, SCase{"12", 16, 32}, SCase{"DejaVu Sans", 14, 28}}) {
            setFont(c.description);
            EXPECT_DOUBLE_EQ(CFontSize(FONT_TEXT, 1.F).pixels(), c.text) << c.description;
            EXPECT_DOUBLE_EQ(CFontSize(FONT_H1, 1.F).pixels(), c.heading) << c.description;
            EXPECT_DOUBLE_EQ(CFontSize(FONT_ABSOLUTE, 16.4F).pixels(), 16.4F) << c.description;
        }
    }

    TEST_F(Font, TheFamilyIsTakenBesideTheSize) {
        // Only a monospaced family gives narrow and wide letters the same advance.
        setFont("DejaVu Sans Mono 12");
        EXPECT_NEAR(width("iiiiiiii"), width("MMMMMMMM"), 0.5);
        const double mono = width("MMMMMMMM");
        setFont("DejaVu Sans Mono 24");
        // Twice the size, twice as wide, but for the rounding of hinted advances.
        EXPECT_NEAR(width("MMMMMMMM"), 2 * mono, 0.1 * mono);
        setFont("DejaVu Sans 12");
        EXPECT_LT(width("iiiiiiii") * 2, width("MMMMMMMM"));
    }
} // namespace
