#include "ipc/KorvaneIPC.hpp"

#include <cstdint>
#include <cstring>

namespace KorvaneIPC {

    namespace {
        constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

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

        // Length of the well-formed sequence at the front of `in`, or of its maximal ill-formed
        // subpart (at least 1) when `valid` comes back false.
        size_t scanSequence(std::string_view in, bool& valid) {
            const auto lead = static_cast<unsigned char>(in[0]);
            valid           = lead < 0x80;
            if (valid) return 1;
            const auto info = leadOf(lead);
            if (!info) return 1;
            size_t used = 1;
            for (; used < info->length && used < in.size(); ++used) {
                const auto       byte  = static_cast<unsigned char>(in[used]);
                const SByteRange range = used == 1 ? info->second : SByteRange{0x80, 0xBF};
                if (byte < range.low || byte > range.high) return used;
            }
            valid = used == info->length;
            return used;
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

    std::string sanitizeUtf8(std::string_view in) {
        std::string out;
        out.reserve(in.size());
        while (!in.empty()) {
            // Runs of ASCII, nearly all of a reply, are copied in one piece.
            const size_t ascii = asciiPrefix(in);
            out.append(in.substr(0, ascii));
            in.remove_prefix(ascii);
            if (in.empty()) break;
            bool         valid  = false;
            const size_t length = scanSequence(in, valid);
            out.append(valid ? in.substr(0, length) : REPLACEMENT);
            in.remove_prefix(length);
        }
        return out;
    }
} // namespace KorvaneIPC

namespace KorvaneIPC {
    namespace {
        // The value of the four hex digits after "\u" at `at`, or -1.
        int escapeValue(std::string_view text, size_t at) {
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
