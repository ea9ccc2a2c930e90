// SPDX-License-Identifier: MIT
#include "power/Check.hpp"
#include "power/Logind.hpp"

#include <fmt/format.h>
#include <unistd.h>

namespace Power {
    // Carries the two exchanges with logind around a shutdown: one asks beforehand whether the
    // action is possible, the other requests it at the end. Each opens its own connection and
    // drops it on return, so nothing is shared between them. A bus error or a cause from
    // refusalCause is wrapped into one complete sentence for the caller.
    std::expected<void, std::string> checkBeforeClosing(eAction action) {
        const auto fail = [&](std::string_view cause) {
            return std::unexpected(fmt::format("Cannot {}, so nothing was asked to close: {}", verb(action), cause));
        };
        // Without logind there is nobody to ask; the system's own command may still do it afterwards.
        const auto elsewhere = fmt::format("without logind, use --post-cmd with the system's own {} command", verb(action));

        auto logind = CLogind::connectSystem();
        if (!logind)
            return fail(fmt::format("cannot connect to the system bus at {} ({}); {}", CLogind::systemBusAddress(), logind.error().text(),
                                    elsewhere));
        const auto answer = (*logind)->can(action);
        if (!answer) return fail(fmt::format("logind does not answer on the system bus ({}); {}", answer.error().text(), elsewhere));

        std::vector<SSession> sessions;
        // Sessions serve only to explain a "challenge". If listing them fails, the vector stays
        // empty and refusalCause still refuses, just without naming other users.
        if (*answer == "challenge")
            if (auto listed = (*logind)->sessions()) sessions = std::move(*listed);
        if (const auto cause = refusalCause(action, *answer, sessions, getuid())) return fail(*cause);
        return {};
    }

    std::expected<void, std::string> carryOut(eAction action) {
        auto logind = CLogind::connectSystem();
        if (!logind)
            return std::unexpected(fmt::format("Cannot {}: cannot connect to the system bus at {} ({})", verb(action),
                                               CLogind::systemBusAddress(), logind.error().text()));
        if (auto done = (*logind)->act(action); !done)
            return std::unexpected(fmt::format("logind refused to {}: {}", verb(action), done.error().text()));
        return {};
    }
}
