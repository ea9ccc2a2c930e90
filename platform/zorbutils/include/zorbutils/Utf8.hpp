// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Zorbutils::Text {
    inline constexpr std::string_view UTF8_REPLACEMENT = "\xEF\xBF\xBD"; // U+FFFD

    struct SUtf8Sequence {
        size_t length = 1; // at least 1
        bool   valid  = false;
    };

    // The well-formed sequence at the front of `text` (not empty), or, when it is ill-formed, its maximal
    // ill-formed subpart: the bytes that one U+FFFD replaces, so "\xE2\x82" + "A" is one replacement and "A".
    SUtf8Sequence utf8SequenceAt(std::string_view text);

    // Replaces each maximal ill-formed subpart with U+FFFD; well-formed text comes back unchanged.
    std::string sanitizeUtf8(std::string_view in);
} // namespace Zorbutils::Text
