// SPDX-License-Identifier: MIT
#include "desktop/LooksHelper.hpp"
#include "desktop/AppLookup.hpp"
#include "looks/LooksWire.hpp"

#include <cerrno>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace {
    bool readRequest(std::string& bytes) {
        char chunk[65536];
        for (;;) {
            const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) return true;
            if (bytes.size() + static_cast<size_t>(n) > LooksWire::MAX_REQUEST_BYTES) return false;
            bytes.append(chunk, static_cast<size_t>(n));
        }
    }

    bool writeAll(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = write(STDOUT_FILENO, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
} // namespace

int LooksHelper::run() {
    std::string bytes;
    if (!readRequest(bytes)) {
        fprintf(stderr, "%s: cannot read the request on standard input\n", "zorbshutdown-looks");
        return 2;
    }
    const auto request = LooksWire::decodeRequest(bytes);
    if (!request) {
        fprintf(stderr, "%s: %s\n", "zorbshutdown-looks", request.error().c_str());
        return 2;
    }
    CAppLookup lookup({.icons = request->iconSize > 0, .iconTheme = request->theme, .iconSize = request->iconSize});
    const int  side = request->side();
    for (uint32_t i = 0; i < request->classes.size(); ++i) {
        // One class at a time, each written at once: a file that crashes its decoder costs the classes after
        // it a helper of their own, not their answers so far.
        auto              found = lookup.lookUp(request->classes[i], request->scale);
        LooksWire::SReply reply{.index  = i,
                                .name   = LooksWire::cutAtCharacter(found.name, LooksWire::MAX_NAME_BYTES),
                                .note   = LooksWire::cutAtCharacter(found.note, LooksWire::MAX_NOTE_BYTES),
                                .side   = found.icon && side > 0 ? side : 0,
                                .pixels = {}};
        if (reply.side) reply.pixels = found.icon->squarePixels(side);
        if (!writeAll(LooksWire::encodeReply(reply))) return 1;
    }
    return 0;
}
