// SPDX-License-Identifier: MIT
#include "looks/LooksWire.hpp"

#include <fmt/format.h>
#include <zorbutils/Utf8.hpp>

namespace LooksWire {
    namespace {
        // Both magics are four bytes long, which puts the first number of either message at offset
        // 4. They differ in the third byte, so a request handed to the reply reader is refused
        // there.
        constexpr std::string_view REQUEST_MAGIC = "ZLQ1";
        constexpr std::string_view REPLY_MAGIC   = "ZLR1";
        // Magic, index, name length, note length, side.
        constexpr size_t REPLY_HEAD = 20;

        // Shifting out the lowest byte first fixes the order whatever the host's own is: 304
        // (0x130) is written as 30 01 00 00.
        void put32(std::string& out, uint32_t v) {
            for (int i = 0; i < 4; ++i)
                out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        }

        // Does no bounds check: the caller must already know that four bytes lie at `at`.
        uint32_t get32(std::string_view bytes, size_t at) {
            uint32_t v = 0;
            // Without the cast a byte of 0x80 or more could be sign-extended and set every bit
            // above it.
            for (int i = 3; i >= 0; --i)
                v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
            return v;
        }

        void putText(std::string& out, std::string_view text) {
            put32(out, static_cast<uint32_t>(text.size()));
            out.append(text);
        }

        // Takes a length and that many bytes from the front of `bytes`.
        std::expected<std::string, std::string> takeText(std::string_view& bytes, size_t limit, std::string_view what) {
            if (bytes.size() < 4) return std::unexpected(fmt::format("the request ends before the length of {}", what));
            const uint32_t length = get32(bytes, 0);
            bytes.remove_prefix(4);
            // The limit is checked before the bytes are looked for, and both before the string is
            // made, so a huge length costs no memory. On an error `bytes` may already have moved
            // past the length; the caller gives up decoding then.
            if (length > limit) return std::unexpected(fmt::format("{} of {} bytes, more than {}", what, length, limit));
            if (bytes.size() < length) return std::unexpected(fmt::format("the request ends inside {}", what));
            std::string text(bytes.substr(0, length));
            bytes.remove_prefix(length);
            return text;
        }
    } // namespace

    // Steps over whole sequences and stops before the one that would pass the limit: "aé" is 1 + 2
    // bytes, so a limit of 2 gives "a". The loop relies on utf8SequenceAt reporting a length of at
    // least 1.
    std::string cutAtCharacter(std::string_view text, size_t limit) {
        size_t end = 0;
        while (end < text.size()) {
            const size_t length = Zorbutils::Text::utf8SequenceAt(text.substr(end)).length;
            if (end + length > limit) break;
            end += length;
        }
        return std::string(text.substr(0, end));
    }

    // Applies no limits itself. decodeRequest refuses too many classes or too long a text, so the
    // caller has to stay within them, as CLookupProcess::start does for the count.
    std::string encodeRequest(const SRequest& request) {
        std::string out(REQUEST_MAGIC);
        put32(out, static_cast<uint32_t>(request.iconSize));
        put32(out, static_cast<uint32_t>(request.scale));
        putText(out, request.theme);
        put32(out, static_cast<uint32_t>(request.classes.size()));
        for (const auto& appClass : request.classes)
            putText(out, appClass);
        return out;
    }

    std::expected<SRequest, std::string> decodeRequest(std::string_view bytes) {
        // Twelve bytes are the magic, the size and the scale, so the two reads below stay in
        // range.
        if (bytes.size() < 12 || !bytes.starts_with(REQUEST_MAGIC)) return std::unexpected(std::string("not a lookup request"));
        SRequest       request;
        const uint32_t size = get32(bytes, 4), scale = get32(bytes, 8);
        // Each bounded before they are multiplied.
        if (scale < 1 || size > static_cast<uint32_t>(MAX_ICON_SIDE) || scale > static_cast<uint32_t>(MAX_ICON_SIDE) ||
            size * scale > static_cast<uint32_t>(MAX_ICON_SIDE))
            return std::unexpected(fmt::format("icons of {} px at scale {}, beyond what is drawn", size, scale));
        // Both are at most MAX_ICON_SIDE here, so the casts lose nothing. 48 px at scale 2 passes
        // with 96; 256 px at scale 3 would be 768 and was refused above.
        request.iconSize = static_cast<int>(size);
        request.scale    = static_cast<int>(scale);
        bytes.remove_prefix(12);
        auto theme = takeText(bytes, MAX_CLASS_BYTES, "the theme's name");
        if (!theme) return std::unexpected(theme.error());
        request.theme = std::move(*theme);
        if (bytes.size() < 4) return std::unexpected(std::string("the request ends before its count of classes"));
        const uint32_t count = get32(bytes, 0);
        bytes.remove_prefix(4);
        if (count > MAX_CLASSES) return std::unexpected(fmt::format("{} classes, more than {}", count, MAX_CLASSES));
        // The list grows only as classes are really read, so a large count in a short request
        // fails at the first one missing.
        for (uint32_t i = 0; i < count; ++i) {
            auto appClass = takeText(bytes, MAX_CLASS_BYTES, "a class");
            if (!appClass) return std::unexpected(appClass.error());
            request.classes.push_back(std::move(*appClass));
        }
        if (!bytes.empty()) return std::unexpected(std::string("bytes after the last class"));
        return request;
    }

    // The side is written as given and not compared with the pixels. A caller must pass side x
    // side of them, or the reader would take the next reply from the wrong place.
    std::string encodeReply(const SReply& reply) {
        std::string out(REPLY_MAGIC);
        put32(out, reply.index);
        put32(out, static_cast<uint32_t>(reply.name.size()));
        put32(out, static_cast<uint32_t>(reply.note.size()));
        put32(out, static_cast<uint32_t>(reply.side));
        out.append(reply.name);
        out.append(reply.note);
        // Name and note are already in, so this is the one growth for the pixels: a side of 96
        // adds 9216 x 4 = 36864 bytes.
        out.reserve(out.size() + reply.pixels.size() * 4);
        for (const uint32_t pixel : reply.pixels)
            put32(out, pixel);
        return out;
    }

    CReplyReader::CReplyReader(size_t classes, int side) : m_classes(classes), m_side(side), m_seen(classes, false) {}

    std::expected<void, std::string> CReplyReader::feed(std::string_view bytes, std::vector<SReply>& out) {
        // An error sticks: a later call gets the same message and its bytes are dropped. This
        // works because none of takeOne's messages is empty.
        if (!m_error.empty()) return std::unexpected(m_error);
        m_pending.append(bytes);
        // Replies are taken from the front, and what they used is dropped once: many small ones cost no copying.
        size_t used = 0;
        for (;;) {
            const auto took = takeOne(std::string_view(m_pending).substr(used), out);
            if (!took) {
                m_error = took.error();
                // With nothing pending, midReply() is false after an error. Replies completed
                // before the bad one stay in `out`.
                m_pending.clear();
                return std::unexpected(m_error);
            }
            // Zero can't be mistaken for a finished reply, which uses at least REPLY_HEAD bytes.
            if (*took == 0) break;
            used += *took;
        }
        // What is left is the beginning of an incomplete reply, to which the next call appends.
        m_pending.erase(0, used);
        return {};
    }

    std::expected<size_t, std::string> CReplyReader::takeOne(std::string_view bytes, std::vector<SReply>& out) {
        // The magic is checked as soon as its bytes are there: garbage is told at once, not after a long wait.
        const size_t known = std::min(bytes.size(), REPLY_MAGIC.size());
        if (bytes.substr(0, known) != REPLY_MAGIC.substr(0, known)) return std::unexpected(std::string("what is not a reply"));
        if (bytes.size() < REPLY_HEAD) return 0;
        const uint32_t index = get32(bytes, 4), nameBytes = get32(bytes, 8), noteBytes = get32(bytes, 12), side = get32(bytes, 16);
        // Must come before m_seen is indexed. This and the checks below need only the head, so a
        // bad reply is refused before its body has come, and what may be waited for stays bounded.
        if (index >= m_classes) return std::unexpected(fmt::format("a reply for class {} of {}", index, m_classes));
        if (m_seen[index]) return std::unexpected(fmt::format("a second reply for class {}", index));
        if (nameBytes > MAX_NAME_BYTES) return std::unexpected(fmt::format("a name of {} bytes, more than {}", nameBytes, MAX_NAME_BYTES));
        if (noteBytes > MAX_NOTE_BYTES) return std::unexpected(fmt::format("a note of {} bytes, more than {}", noteBytes, MAX_NOTE_BYTES));
        if (side != 0 && side != static_cast<uint32_t>(m_side))
            return std::unexpected(fmt::format("an icon of {} px where {} were asked for", side, m_side));
        // Widened before multiplying, so the product is not computed in 32 bits.
        const size_t pixelBytes = static_cast<size_t>(side) * side * 4;
        const size_t total      = REPLY_HEAD + nameBytes + noteBytes + pixelBytes;
        // Nothing has been recorded yet, so the next call can read the same head again from the
        // start.
        if (bytes.size() < total) return 0;

        SReply reply;
        reply.index = index;
        // Shown and written to the session file as text: ill-formed bytes become U+FFFD.
        reply.name = Zorbutils::Text::sanitizeUtf8(bytes.substr(REPLY_HEAD, nameBytes));
        // The limits were applied to the bytes received. A single bad byte becomes a three-byte
        // U+FFFD, so the text kept can be longer than they allow.
        reply.note = Zorbutils::Text::sanitizeUtf8(bytes.substr(REPLY_HEAD + nameBytes, noteBytes));
        reply.side = static_cast<int>(side);
        reply.pixels.resize(static_cast<size_t>(side) * side);
        for (size_t i = 0; i < reply.pixels.size(); ++i) {
            // Alpha is the top byte, and no premultiplied colour can exceed it: 0x80400000 passes
            // (red 0x40, alpha 0x80), 0x40800000 is refused.
            const uint32_t pixel = get32(bytes, REPLY_HEAD + nameBytes + noteBytes + 4 * i), alpha = pixel >> 24;
            if (((pixel >> 16) & 0xFF) > alpha || ((pixel >> 8) & 0xFF) > alpha || (pixel & 0xFF) > alpha)
                return std::unexpected(fmt::format("an icon for class {} that is not premultiplied ARGB", index));
            reply.pixels[i] = pixel;
        }
        // Marked only now that the pixels have passed, so answered() counts whole, accepted
        // replies and each class once.
        m_seen[index] = true;
        ++m_answered;
        out.push_back(std::move(reply));
        return total;
    }
} // namespace LooksWire
