// SPDX-License-Identifier: MIT
#include <zorbutils/Utf8.hpp>

#include <cstdint>
#include <cstring>
#include <optional>

namespace Zorbutils::Text {
    namespace {
        struct SByteRange {
            unsigned char low, high;
        };

        // Well-formed sequences by lead byte: the range the second byte must lie in and the length.
        // Every later byte is a plain continuation byte 80..BF.
        struct SLead {
            size_t     length;
            SByteRange second;
        };

        std::optional<SLead> leadOf(unsigned char byte) {
            if (byte >= 0xC2 && byte <= 0xDF) return SLead{2, {0x80, 0xBF}};
            if (byte == 0xE0) return SLead{3, {0xA0, 0xBF}}; // no overlongs
            if (byte == 0xED) return SLead{3, {0x80, 0x9F}}; // no surrogates
            if (byte >= 0xE1 && byte <= 0xEF) return SLead{3, {0x80, 0xBF}};
            if (byte == 0xF0) return SLead{4, {0x90, 0xBF}}; // no overlongs
            if (byte >= 0xF1 && byte <= 0xF3) return SLead{4, {0x80, 0xBF}};
            if (byte == 0xF4) return SLead{4, {0x80, 0x8F}}; // nothing above U+10FFFF
            return std::nullopt;
        }

        // Length of the leading ASCII run, tested eight bytes at a time.
        size_t asciiPrefix(std::string_view in) {
            constexpr uint64_t HIGH_BITS = 0x8080808080808080ULL;
            size_t             length    = 0;
            for (uint64_t word; length + sizeof(word) <= in.size(); length += sizeof(word)) {
                std::memcpy(&word, in.data() + length, sizeof(word));
                if (word & HIGH_BITS) break;
            }
            while (length < in.size() && static_cast<unsigned char>(in[length]) < 0x80)
                ++length;
            return length;
        }
    } // namespace

    SUtf8Sequence utf8SequenceAt(std::string_view text) {
        const auto lead = static_cast<unsigned char>(text[0]);
        if (lead < 0x80) return {1, true};
        const auto info = leadOf(lead);
        if (!info) return {1, false};
        size_t used = 1;
        for (; used < info->length && used < text.size(); ++used) {
            const auto       byte  = static_cast<unsigned char>(text[used]);
            const SByteRange range = used == 1 ? info->second : SByteRange{0x80, 0xBF};
            if (byte < range.low || byte > range.high) return {used, false};
        }
        return {used, used == info->length};
    }

    std::string sanitizeUtf8(std::string_view in) {
        std::string out;
        out.reserve(in.size());
        while (!in.empty()) {
            // Runs of ASCII, nearly all of a compositor's reply, are copied in one piece.
            const size_t ascii = asciiPrefix(in);
            out.append(in.substr(0, ascii));
            in.remove_prefix(ascii);
            if (in.empty()) break;
            const auto sequence = utf8SequenceAt(in);
            out.append(sequence.valid ? in.substr(0, sequence.length) : UTF8_REPLACEMENT);
            in.remove_prefix(sequence.length);
        }
        return out;
    }
} // namespace Zorbutils::Text
