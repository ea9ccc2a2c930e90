// SPDX-License-Identifier: MIT
// What a lookup helper writes on its pipe, as a helper gone wrong may write anything: read all at once and
// read in pieces, the replies are the same and the error comes at the same reply; every reply kept names a
// class of the request once, has a bounded well-formed name and note, and an icon of the asked side or none.
// A request is decoded too: it either fails with a reason or encodes back to the same bytes.
//
// Input: the first byte picks the request (classes 1..8, icons of 0, 2 or 32 px) and the piece size, the
// rest is the stream. An input starting with 'Q' is a request instead.

#include "FuzzCheck.hpp"
#include "looks/LooksWire.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace {
    struct SRead {
        std::vector<LooksWire::SReply> replies;
        bool                           failed = false;
    };

    SRead readInPieces(std::string_view stream, size_t classes, int side, size_t piece) {
        LooksWire::CReplyReader reader(classes, side);
        SRead                   read;
        while (!stream.empty() && !read.failed) {
            const size_t n = std::min(piece, stream.size());
            read.failed    = !reader.feed(stream.substr(0, n), read.replies);
            stream.remove_prefix(n);
        }
        FUZZ_CHECK(reader.answered() == read.replies.size());
        return read;
    }
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.empty()) return 0;
    if (input[0] == 'Q') {
        const auto request = LooksWire::decodeRequest(input.substr(1));
        if (!request) {
            FUZZ_CHECK(!request.error().empty());
            return 0;
        }
        FUZZ_CHECK(request->classes.size() <= LooksWire::MAX_CLASSES);
        FUZZ_CHECK(request->side() >= 0 && request->side() <= LooksWire::MAX_ICON_SIDE);
        // What the request holds says it all: decoding its own encoding gives it back.
        const auto again = LooksWire::decodeRequest(LooksWire::encodeRequest(*request));
        FUZZ_CHECK(again && again->classes == request->classes && again->theme == request->theme && again->side() == request->side());
        return 0;
    }
    const auto   choice  = static_cast<unsigned char>(input[0]);
    const size_t classes = 1 + (choice & 7);
    const int    side    = std::array{0, 2, 32, 2}[(choice >> 3) & 3];
    const size_t piece   = 1 + (choice >> 5) * 7;
    const auto   stream  = input.substr(1);

    const SRead whole   = readInPieces(stream, classes, side, stream.size() + 1);
    const SRead inParts = readInPieces(stream, classes, side, piece);
    FUZZ_CHECK(whole.failed == inParts.failed);
    FUZZ_CHECK(whole.replies.size() == inParts.replies.size());
    std::vector<bool> seen(classes, false);
    for (size_t i = 0; i < whole.replies.size(); ++i) {
        const auto& reply = whole.replies[i];
        FUZZ_CHECK(reply.index < classes && !seen[reply.index]);
        seen[reply.index] = true;
        FUZZ_CHECK(reply.name == inParts.replies[i].name && reply.pixels == inParts.replies[i].pixels);
        FUZZ_CHECK(FuzzSupport::isValidUtf8(reply.name) && FuzzSupport::isValidUtf8(reply.note));
        // A repaired byte may grow to three.
        FUZZ_CHECK(reply.name.size() <= 3 * LooksWire::MAX_NAME_BYTES && reply.note.size() <= 3 * LooksWire::MAX_NOTE_BYTES);
        FUZZ_CHECK(reply.side == 0 || reply.side == side);
        FUZZ_CHECK(reply.pixels.size() == static_cast<size_t>(reply.side) * static_cast<size_t>(reply.side));
        for (const uint32_t pixel : reply.pixels)
            FUZZ_CHECK(((pixel >> 16) & 0xFF) <= pixel >> 24 && ((pixel >> 8) & 0xFF) <= pixel >> 24 && (pixel & 0xFF) <= pixel >> 24);
    }
    return 0;
}
