// SPDX-License-Identifier: MIT
#include <zorbtoolkit/Markup.hpp>

#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

using namespace Zorbtoolkit;

namespace {
    // Italic runs are byte offsets into the resulting text, not the input, with the end excluded.
    struct SMarkupCase {
        const char*             name;
        std::string             in;
        std::string             text;
        std::vector<SItalicRun> italics;
    };

    // The replacement character takes three bytes in UTF-8, which shifts the offsets of runs
    // around it: one bad byte in italics gives the run {0, 3}.
    const std::string FFFD = "\xEF\xBF\xBD";

    // Names the case in test listings instead of dumping its bytes.
    void PrintTo(const SMarkupCase& c, std::ostream* os) {
        *os << c.name;
    }

    class MarkupTable : public testing::TestWithParam<SMarkupCase> {};
} // namespace

TEST_P(MarkupTable, ParsesToTextAndItalicRuns) {
    const auto& c   = GetParam();
    const auto  out = parseMarkup(c.in);
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(out.italics, c.italics);
}

// Two cases traced: in "a</i><i>b</i>" the stray closing tag stays as five bytes with the a, so b
// is the run {5, 6}; in "a<i>b<i>c</i>d</i>e" the inner pair vanishes and one run {1, 4} covers
// bcd. The truncated sequence is written as two literals because a hex escape would swallow the
// following A, and the zero byte needs an explicit length.
INSTANTIATE_TEST_SUITE_P(
    Markup, MarkupTable,
    testing::Values(
        SMarkupCase{"plain", "hello", "hello", {}}, SMarkupCase{"empty", "", "", {}},
        SMarkupCase{"literal_specials", "a < b & <c>", "a < b & <c>", {}}, SMarkupCase{"bold_is_literal", "<b>x</b>", "<b>x</b>", {}},
        SMarkupCase{"italic_run", "a<i>bc</i>d", "abcd", {{1, 3}}}, SMarkupCase{"unclosed_runs_to_end", "<i>x", "x", {{0, 1}}},
        SMarkupCase{"lone_close_is_text", "</i>", "</i>", {}}, SMarkupCase{"close_before_open", "a</i><i>b</i>", "a</i>b", {{5, 6}}},
        SMarkupCase{"nested", "a<i>b<i>c</i>d</i>e", "abcde", {{1, 4}}}, SMarkupCase{"empty_run_dropped", "<i></i>", "", {}},
        SMarkupCase{"touching_runs_merge", "<i>a</i><i>b</i>", "ab", {{0, 2}}},
        SMarkupCase{"line_break", "one\n<i>two</i>", "one\ntwo", {{4, 7}}},
        SMarkupCase{"broken_tags", "<i <i/> </ i> <I>", "<i <i/> </ i> <I>", {}}, SMarkupCase{"lone_byte", "a\xFFz", "a" + FFFD + "z", {}},
        SMarkupCase{"truncated_sequence_one_replacement",
                    "\xE2\x82"
                    "A",
                    FFFD + "A",
                    {}},
        SMarkupCase{"overlong_each_byte", "\xC0\xAF", FFFD + FFFD, {}}, SMarkupCase{"surrogate", "\xED\xA0\x80", FFFD + FFFD + FFFD, {}},
        SMarkupCase{"above_max", "\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD, {}},
        SMarkupCase{"valid_multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {}},
        SMarkupCase{"nul", std::string("a\0b", 3), "a" + FFFD + "b", {}},
        SMarkupCase{"invalid_inside_italics", "<i>\xFF</i>", FFFD, {{0, 3}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Markup, LongTextIsCutAtACharacterBoundary) {
    std::string in;
    for (int i = 0; i < 100; ++i)
        in += "\xC3\xA9"; // two bytes each
    // Byte 11 falls inside the sixth character, so the cut goes back to 10 bytes, five characters,
    // and an ellipsis follows. The tag does not count towards the limit.
    const auto out = parseMarkup("<i>" + in, 11);
    EXPECT_EQ(out.text, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xE2\x80\xA6");
    ASSERT_EQ(out.italics.size(), 1U);
    // The unclosed run covers the ellipsis too: 10 + 3 = 13 bytes.
    EXPECT_EQ(out.italics[0].end, out.text.size());
}

TEST(Markup, AttributesCoverTheItalicRuns) {
    const auto                           parsed = parseMarkup("ab<i>cd</i>e<i>f");
    PangoAttrList*                       attrs  = makeAttributes(parsed);
    std::vector<std::pair<guint, guint>> seen;
    PangoAttrIterator*                   it = pango_attr_list_get_iterator(attrs);
    // A new iterator already stands on the first range, so the body has to run before the first
    // step.
    do {
        // Null for ranges without a style, such as the upright "ab" and "e".
        if (auto* a = pango_attr_iterator_get(it, PANGO_ATTR_STYLE)) {
            EXPECT_EQ(reinterpret_cast<PangoAttrInt*>(a)->value, PANGO_STYLE_ITALIC);
            seen.emplace_back(a->start_index, a->end_index);
        }
    } while (pango_attr_iterator_next(it));
    // The iterator goes before the list it walks.
    pango_attr_iterator_destroy(it);
    pango_attr_list_unref(attrs);
    EXPECT_EQ(seen, (std::vector<std::pair<guint, guint>>{{2, 4}, {5, 6}}));
}

// Literal text keeps every tag as text, and still gets the UTF-8 repair and the cut.
TEST(Markup, LiteralTextKeepsTagsAsText) {
    const auto out = literalText("<i>a\xFF</i> <i></i>");
    EXPECT_EQ(out.text, "<i>a" + FFFD + "</i> <i></i>");
    EXPECT_TRUE(out.italics.empty());
    // As literal text the tag uses up three of the five bytes, so just "ab" still fits before the
    // ellipsis.
    EXPECT_EQ(literalText("<i>abcdef", 5).text, "<i>ab\xE2\x80\xA6");
}
