// SPDX-License-Identifier: MIT
#pragma once

// Shared by every fuzz target: invariant checks that stop the run at once, and an independent
// UTF-8 validator the targets compare our parsers against.

#include <cstdint>
#include <cstdio>
#include <string_view>

// An invariant that does not hold is a finding: say which, then stop so libFuzzer keeps the input.
#define FUZZ_CHECK(condition)                                                                                                              \
    do {                                                                                                                                   \
        if (!(condition)) {                                                                                                                \
            std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #condition);                                         \
            __builtin_trap();                                                                                                              \
        }                                                                                                                                  \
    } while (0)

namespace FuzzSupport {
    // Decodes each sequence to its code point and rejects overlongs, surrogates and values above
    // U+10FFFF. Deliberately written unlike the byte-range tables of the code under test.
    inline bool isValidUtf8(std::string_view text) {
        size_t i = 0;
        while (i < text.size()) {
            const auto lead   = static_cast<unsigned char>(text[i]);
            size_t     length = 0;
            uint32_t   value  = 0;
            if (lead < 0x80) {
                ++i;
                continue;
            }
            if ((lead & 0xE0) == 0xC0) {
                length = 2;
                value  = lead & 0x1F;
            } else if ((lead & 0xF0) == 0xE0) {
                length = 3;
                value  = lead & 0x0F;
            } else if ((lead & 0xF8) == 0xF0) {
                length = 4;
                value  = lead & 0x07;
            } else
                return false;
            if (i + length > text.size()) return false;
            for (size_t k = 1; k < length; ++k) {
                const auto byte = static_cast<unsigned char>(text[i + k]);
                if ((byte & 0xC0) != 0x80) return false;
                value = (value << 6) | (byte & 0x3F);
            }
            constexpr uint32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
            if (value < SMALLEST[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
            i += length;
        }
        return true;
    }
}
