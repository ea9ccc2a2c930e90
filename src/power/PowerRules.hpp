// SPDX-License-Identifier: MIT
#pragma once

// What logind's answers mean for a power off or a reboot, as plain data: whether the check lets the shutdown
// start, and which inhibitors hold it up. The bus that fetches the answers is Logind.hpp.

#include "power/PowerAction.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Power {
    // One entry of logind's ListSessions, with the session's TTY where it has one.
    struct SSession {
        std::string id;
        uint32_t    uid = 0;
        std::string user;
        std::string seat;
        std::string tty;

        bool operator==(const SSession&) const = default;
    };

    // One entry of logind's ListInhibitors.
    struct SInhibitor {
        std::string what; // colon-separated: "shutdown:sleep"
        std::string who;
        std::string why;
        std::string mode; // "block" or "delay"
        uint32_t    uid = 0;
        uint32_t    pid = 0;

        bool operator==(const SInhibitor&) const = default;
    };

    // "CanPowerOff", "CanReboot".
    std::string_view canMethod(eAction action);
    // "PowerOff", "Reboot".
    std::string_view actMethod(eAction action);
    // "power off", "reboot".
    std::string_view verb(eAction action);

    // What keeps the action from going ahead, in words, given logind's answer to canMethod and its
    // sessions; nothing when the answer is "yes". A password ("challenge") is usually asked for because
    // other users are logged in: their sessions are named.
    std::optional<std::string> refusalCause(eAction action, std::string_view answer, std::span<const SSession> sessions, uint32_t ownUid);

    // An inhibitor that keeps the machine from powering off or rebooting while it is held. Delay
    // inhibitors are waited for by logind itself.
    bool blocksShutdown(const SInhibitor& inhibitor);
    // The blocking ones, in logind's order.
    std::vector<SInhibitor> blockingInhibitors(std::span<const SInhibitor> all);
}
