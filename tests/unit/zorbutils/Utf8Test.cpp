// SPDX-License-Identifier: MIT
// The one UTF-8 repair: compositor replies before the JSON parser, and the toolkit's markup.

#include <zorbutils/Utf8.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace Zorbutils;

// One U+FFFD per maximal ill-formed subpart, as Unicode recommends.
TEST(SanitizeUtf8, ReplacesEachMaximalIllFormedSubpart) {
    const std::string R = "\xEF\xBF\xBD";
    const struct {
        std::string_view in;
        std::string      out;
    } cases[] = {
        {"", ""},
        {"plain ascii {\"a\":1}", "plain ascii {\"a\":1}"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"}, // 2-, 3-, 4-byte
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},                                         // U+10FFFF
        {std::string_view{"a\0b", 3}, std::string{"a\0b", 3}},
        {"\x80", R},         // lone continuation
        {"\x80\xBF", R + R}, // each stray continuation on its own
        {"\xC0\xAF", R + R}, // overlong lead C0: both bytes ill-formed
        {"\xC1\xBF", R + R},
        {"\xE0\x80\xAF", R + R + R},         // overlong 3-byte: E0 needs A0..BF next
        {"\xF0\x80\x80\xAF", R + R + R + R}, // overlong 4-byte
        {"\xED\xA0\x80", R + R + R},         // surrogate U+D800
        {"\xED\xBF\xBF", R + R + R},         // surrogate U+DFFF
        {"\xED\x9F\xBF", "\xED\x9F\xBF"},    // U+D7FF is fine
        {"\xF4\x90\x80\x80", R + R + R + R}, // above U+10FFFF
        {"\xF5\x80", R + R},
        {"\xFF", R},
        {"\xC3", R},                          // truncated at the end
        {"\xE2\x82", R},                      // truncated 3-byte: one replacement
        {"\xF0\x9F\x98", R},                  // truncated 4-byte: one replacement
        {"\xE2\x82x", R + "x"},               // interrupted sequence, next byte kept
        {"\xF0\x9F\xC3\xA9", R + "\xC3\xA9"}, // interrupted by a valid sequence
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Text::sanitizeUtf8(c.in), c.out) << fmt::format("{:?}", c.in);
}
