// SPDX-License-Identifier: MIT
// The one JSON string quoting, the one line escaper (the logger's and the stand-in's request records)
// and the one replaceAll.

#include <zorbutils/Text.hpp>
#include <zorbutils/Utf8.hpp>

#include <gtest/gtest.h>
#include <simdjson.h>

#include <string>
#include <string_view>

using namespace Zorbutils::Text;

// Whatever the bytes, a JSON reader gives back the repaired text: quoting after the UTF-8 repair is
// all a writer of JSON needs.
TEST(JsonQuote, EveryByteComesBackFromAJsonReader) {
    // Byte 0 is left out. From 0x80 up, the ascending order never forms a valid sequence: 0x80 to
    // 0xBF are stray continuations and each later lead is followed by another lead, so the repair
    // replaces all 128 high bytes.
    std::string all;
    for (int c = 1; c < 256; ++c)
        all += static_cast<char>(c);
    for (const std::string& text : {std::string(""), std::string("plain"), std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f"),
                                    std::string("\xE2\x80\xA8 ok"), all, std::string("cut \xE2\x82")}) {
        const std::string     quoted = jsonQuote(sanitizeUtf8(text));
        // The parsed string_view points into memory the parser owns, so the parser must outlive
        // the comparison below.
        simdjson::dom::parser parser;
        std::string_view      back;
        ASSERT_EQ(parser.parse(quoted).get(back), simdjson::SUCCESS) << quoted;
        EXPECT_EQ(back, sanitizeUtf8(text));
    }
    EXPECT_EQ(jsonQuote("a\x01\"b\n"), "\"a\\u0001\\\"b\\n\"");
    EXPECT_EQ(jsonQuote("\xff"), "\"\xff\"") << "bytes above 0x7f are the caller's to repair";
}

// The plain form is ambiguous: a newline and a literal backslash followed by n both come out as
// \n. Doubling the backslash in the reversible form keeps them apart.
TEST(EscapedLine, NeverSpansLinesAndReversibleAlsoEscapesBackslashAndHighBytes) {
    // The case starting with NUL passes its length, since a view built from the bare literal would
    // be empty.
    const struct {
        std::string_view in;
        std::string_view plain, reversible;
    } cases[] = {
        {"ok", "ok", "ok"},
        {"a\nb\rc", "a\\nb\\rc", "a\\nb\\rc"},
        {"tab\there", "tab\\x09here", "tab\\x09here"},
        {std::string_view{"\0\x1f\x7f", 3}, "\\x00\\x1f\\x7f", "\\x00\\x1f\\x7f"},
        {"back\\slash", "back\\slash", "back\\\\slash"},
        {"caf\xC3\xA9", "caf\xC3\xA9", "caf\\xc3\\xa9"},
    };
    for (const auto& c : cases) {
        std::string plain = "> ", reversible;
        appendEscapedLine(plain, c.in);
        appendEscapedLine(reversible, c.in, true);
        EXPECT_EQ(plain, "> " + std::string(c.plain)) << "appends";
        EXPECT_EQ(reversible, c.reversible);
    }
}

// Scanning resumes after the inserted text, so "aaa" with a -> aa stops at six letters instead of
// growing forever. An empty search string leaves the text unchanged.
TEST(ReplaceAll, ReplacesLeftToRightWithoutSearchingTheReplacement) {
    const struct {
        std::string_view text, from, to, out;
    } cases[] = {
        {"{pid}\n{pid}", "{pid}", "42", "42\n42"},
        {"aaa", "a", "aa", "aaaaaa"},
        {"{x}", "{x}", "{x}{x}", "{x}{x}"},
        {"abab", "aba", "", "b"},
        {"none", "{pid}", "1", "none"},
        {"keep", "", "x", "keep"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(replaceAll(std::string(c.text), c.from, c.to), c.out) << c.text << " " << c.from;
}
