// SPDX-License-Identifier: MIT
#include <zorbutils/Text.hpp>

#include <algorithm>
#include <iterator>
#include <utility>

namespace Zorbutils::Text {
    namespace {
        // Escapes text for JSON strings and for single-line output, and replaces substrings. Both
        // escapers go through the text byte by byte, try the short escapes first and share one
        // helper that writes other bytes as fixed-width hex.
        constexpr char HEX[] = "0123456789abcdef";

        // Writes the highest digit first and pads with zeros: 0x1f with 4 digits gives 001f, with
        // 2 digits 1f.
        void appendHex(std::string& out, std::string_view prefix, unsigned char c, int digits) {
            out += prefix;
            for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
                out += HEX[(c >> shift) & 0xf];
        }
    } // namespace

    std::string jsonQuote(std::string_view text) {
        // The escapes JSON has a short form for; other control bytes take \u00XX.
        static constexpr std::pair<char, std::string_view> SHORT[] = {{'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\r', "\\r"},
                                                                      {'\t', "\\t"}, {'\b', "\\b"},  {'\f', "\\f"}};
        std::string                                        out     = "\"";
        out.reserve(text.size() + 2);
        // Unsigned matters here: as a negative char, a byte above 0x7f would pass the test for
        // control bytes below.
        for (const unsigned char c : text) {
            const auto* shortForm = std::ranges::find(SHORT, static_cast<char>(c), &std::pair<char, std::string_view>::first);
            if (shortForm != std::end(SHORT))
                out += shortForm->second;
            else if (c < 0x20)
                appendHex(out, "\\u", c, 4);
            else
                out += static_cast<char>(c);
        }
        return out + "\"";
    }

    // Without `reversible` a backslash stays as it is, so a typed \n and an escaped line end look
    // the same in the output.
    void appendEscapedLine(std::string& out, std::string_view text, bool reversible) {
        for (const unsigned char c : text) {
            if (c == '\n')
                out += "\\n";
            else if (c == '\r')
                out += "\\r";
            else if (reversible && c == '\\')
                out += "\\\\";
            else if (c < 0x20 || c == 0x7f || (reversible && c > 0x7f))
                appendHex(out, "\\x", c, 2);
            else
                out += static_cast<char>(c);
        }
    }

    std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
        // An empty `from` matches at every position, so the loop would never end.
        if (from.empty()) return text;
        // Resumes after the inserted text: replacing "a" by "ab" in "aa" gives "abab" and stops.
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
        return text;
    }
} // namespace Zorbutils::Text
