// SPDX-License-Identifier: MIT
#include "ipc/KorvaneIPC.hpp"

namespace KorvaneIPC {
    namespace {
        // The value of the four hex digits after "\u" at `at`, or -1.
        int escapeValue(std::string_view text, size_t at) {
            // An escape takes six characters. A position past the end also gives -1, so the caller
            // can probe i + 6 unchecked.
            if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
            int value = 0;
            for (size_t i = at + 2; i < at + 6; ++i) {
                const char c     = text[i];
                const int  digit = c >= '0' && c <= '9'   ? c - '0'
                                   : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                   : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                          : -1;
                if (digit < 0) return -1;
                value = value * 16 + digit;
            }
            return value;
        }
    } // namespace

    std::string repairSurrogateEscapes(std::string_view json) {
        std::string out;
        // Each branch below writes as many characters as it consumes, so this is the exact final
        // size.
        out.reserve(json.size());
        for (size_t i = 0; i < json.size();) {
            if (json[i] != '\\' || i + 1 >= json.size()) {
                out += json[i++];
                continue;
            }
            const int value = escapeValue(json, i);
            if (value < 0xD800 || value > 0xDFFF) {
                // Any other escape, "\\" included, is copied whole so its second character is never re-read.
                out.append(json.substr(i, 2));
                i += 2;
                continue;
            }
            const int next = escapeValue(json, i + 6);
            if (value <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
                out.append(json.substr(i, 12));
                i += 12;
                continue;
            }
            out += "\\ufffd";
            i += 6;
        }
        return out;
    }
} // namespace KorvaneIPC
