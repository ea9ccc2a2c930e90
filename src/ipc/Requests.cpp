// SPDX-License-Identifier: MIT
#include "ipc/KorvaneIPC.hpp"

#include <fmt/format.h>

namespace KorvaneIPC {

    // Builds the text of compositor requests, in classic or Lua syntax as the caller chooses, and
    // judges the reply. The doubled braces in the Lua format string come out as single ones.
    std::string closeWindowRequest(std::string_view address, bool lua) {
        if (lua) return fmt::format("/dispatch kx.dsp.window.close({{ window = 'address:{}' }})", address);
        return fmt::format("/dispatch closewindow address:{}", address);
    }

    const std::string& exitRequest(bool lua) {
        static const std::string classic = "/dispatch exit", luaSyntax = "/dispatch kx.dsp.exit()";
        return lua ? luaSyntax : classic;
    }

    // The match is exact, so an empty reply or "ok" with a trailing newline counts as failure.
    bool isDispatchOk(std::string_view reply) {
        return reply == "ok";
    }
} // namespace KorvaneIPC
