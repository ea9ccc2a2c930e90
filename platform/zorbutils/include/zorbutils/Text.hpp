// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

namespace Zorbutils::Text {
    // `text` as a JSON string literal: quoted, with '"', '\' and every control byte escaped. Bytes above
    // 0x7f pass through as they are; a caller that must write valid UTF-8 repairs the text first.
    std::string jsonQuote(std::string_view text);

    // Appends `text` so that it cannot span lines: line ends as \n and \r, other control bytes and DEL
    // as \xHH. `reversible` also escapes the backslash and every byte above 0x7f, so that the original
    // bytes can be read back exactly from the line.
    void appendEscapedLine(std::string& out, std::string_view text, bool reversible = false);

    // Every occurrence of `from` (not empty) replaced by `to`, left to right; a `to` that holds `from` is not
    // searched again.
    std::string replaceAll(std::string text, std::string_view from, std::string_view to);
} // namespace Zorbutils::Text
