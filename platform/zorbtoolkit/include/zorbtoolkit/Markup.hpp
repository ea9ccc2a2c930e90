// SPDX-License-Identifier: MIT
#pragma once

#include <pango/pango.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Zorbtoolkit {
    // Our own tiny markup: "<i>" starts italics, "</i>" ends them, "\n" breaks the line. Everything else is
    // literal text: "a < b & <c>" shows exactly that, and a "</i>" with no open "<i>" stays as text. An
    // unclosed "<i>" runs to the end. Ill-formed UTF-8 (and NUL) shows as U+FFFD. User text never reaches
    // pango's own markup parser.
    struct SItalicRun {
        size_t start = 0; // byte offsets into SMarkupText::text, end exclusive
        size_t end   = 0;

        bool operator==(const SItalicRun&) const = default;
    };

    struct SMarkupText {
        std::string             text;    // valid UTF-8
        std::vector<SItalicRun> italics; // ordered, non-empty, not touching each other
    };

    // Text beyond `maxBytes` is cut at a character boundary and ended with an ellipsis (what fits a screen
    // many times over; laying out more only costs time).
    SMarkupText parseMarkup(std::string_view markup, size_t maxBytes = 4096);
    // The same for text shown as it is (window titles, names, what the user typed): tags are text too; only
    // the UTF-8 repair and the cut apply, and there are no italic runs.
    SMarkupText literalText(std::string_view text, size_t maxBytes = 4096);

    // A new attribute list (the caller unrefs it) with the italic runs.
    PangoAttrList* makeAttributes(const SMarkupText& markup);
} // namespace Zorbtoolkit
