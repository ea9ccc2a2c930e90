// SPDX-License-Identifier: MIT
#pragma once

// What the lookup helper is asked and what it answers, as bytes on a pipe. The helper reads desktop entries
// and decodes icon files, any of which may be hostile, so the program reads its answers as it would a file:
// every length, count and size is checked before anything is kept.
//
// Numbers are 32-bit little-endian. A request: "ZLQ1", icon size (logical px; 0: names only), scale, the
// theme's length and bytes, the count of classes, then each class's length and bytes. A reply, one per class
// in any order: "ZLR1", the class's index in the request, the name's length, the note's length, the icon's
// side in px (0: no icon, else exactly size x scale), then the name, the note and side x side premultiplied
// ARGB pixels row after row.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace LooksWire {
    // Longer names are cut by the helper at a character boundary.
    inline constexpr size_t MAX_NAME_BYTES = 256;
    // A note is what the helper would have logged about the class: one line.
    inline constexpr size_t MAX_NOTE_BYTES  = 1024;
    inline constexpr size_t MAX_CLASS_BYTES = 1024;
    inline constexpr size_t MAX_CLASSES     = 4096;
    inline constexpr int    MAX_ICON_SIDE   = 512;
    inline constexpr size_t MAX_REQUEST_BYTES =
        20 + MAX_CLASS_BYTES + MAX_CLASSES * (4 + MAX_CLASS_BYTES); // the theme's name is bounded as a class is

    struct SRequest {
        int                      iconSize = 0; // 0: names only
        int                      scale    = 1;
        std::string              theme; // empty: the user's
        std::vector<std::string> classes;

        int side() const { return iconSize * scale; }
    };

    struct SReply {
        uint32_t              index = 0;
        std::string           name; // empty: no desktop entry (or one without Name=)
        std::string           note; // empty: nothing to say
        int                   side = 0;
        std::vector<uint32_t> pixels; // side x side, or empty
    };

    std::string                          encodeRequest(const SRequest& request);
    std::expected<SRequest, std::string> decodeRequest(std::string_view bytes);
    std::string                          encodeReply(const SReply& reply);
    // `text` cut to at most `limit` bytes without splitting a UTF-8 sequence.
    std::string cutAtCharacter(std::string_view text, size_t limit);

    // Reads replies from a stream of bytes that arrive in pieces of any size.
    class CReplyReader {
    public:
        // For a request of `classes` classes whose icons are `side` px (0: names only).
        CReplyReader(size_t classes, int side);

        // Takes the next bytes; every reply they complete is appended to `out`. After an error the reader takes
        // nothing more: the stream cannot be trusted from there on.
        std::expected<void, std::string> feed(std::string_view bytes, std::vector<SReply>& out);
        // Bytes of a reply begun and not finished.
        bool   midReply() const { return !m_pending.empty(); }
        size_t answered() const { return m_answered; }

    private:
        // Takes the reply at the front of `bytes`: the bytes it used, 0 while it is incomplete.
        std::expected<size_t, std::string> takeOne(std::string_view bytes, std::vector<SReply>& out);

        size_t            m_classes;
        int               m_side;
        std::string       m_pending;
        std::vector<bool> m_seen;
        size_t            m_answered = 0;
        std::string       m_error;
    };
} // namespace LooksWire
