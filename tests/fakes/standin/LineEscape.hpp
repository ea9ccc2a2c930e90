// SPDX-License-Identifier: MIT
#pragma once

#include <zorbutils/Text.hpp>

#include <string>
#include <string_view>

// One recorded request is one log line: backslash, control bytes and every byte outside
// printable ASCII are written as escapes, so the original bytes can be read back exactly.
namespace FakeKorvane {
    inline std::string escapeLine(std::string_view text) {
        std::string out;
        out.reserve(text.size());
        Zorbutils::Text::appendEscapedLine(out, text, true);
        return out;
    }

    inline int hexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    inline std::string unescapeLine(std::string_view line) {
        std::string out;
        out.reserve(line.size());
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] != '\\' || i + 1 >= line.size()) {
                out += line[i];
                continue;
            }
            const char e = line[++i];
            switch (e) {
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'x':
                if (i + 2 < line.size() && hexDigit(line[i + 1]) >= 0 && hexDigit(line[i + 2]) >= 0) {
                    out += static_cast<char>(hexDigit(line[i + 1]) * 16 + hexDigit(line[i + 2]));
                    i += 2;
                } else
                    out += "\\x";
                break;
            default:
                out += e;
            }
        }
        return out;
    }
}
