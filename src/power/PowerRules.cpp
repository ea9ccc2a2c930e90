// SPDX-License-Identifier: MIT
#include "power/PowerRules.hpp"

#include <fmt/format.h>

namespace Power {
    // Turns an action and logind's plain answers into method names, wording and decisions, without
    // touching the bus or keeping state. An answer goes through refusalCause, which yields either
    // nothing or the reason to show; inhibitors go through blockingInhibitors, which keeps those
    // that blocksShutdown accepts.
    std::string_view canMethod(eAction action) {
        return action == eAction::REBOOT ? "CanReboot" : "CanPowerOff";
    }

    std::string_view actMethod(eAction action) {
        return action == eAction::REBOOT ? "Reboot" : "PowerOff";
    }

    std::string_view verb(eAction action) {
        return action == eAction::REBOOT ? "reboot" : "power off";
    }

    // "bob on seat0", "carol on tty3", "dave": where the session is, as far as logind says.
    static std::string sessionPlace(const SSession& s) {
        // The conditional yields a temporary string, which the const reference keeps alive until
        // the function returns.
        const std::string& user = s.user.empty() ? fmt::format("uid {}", s.uid) : s.user;
        if (!s.seat.empty() && !s.tty.empty()) return fmt::format("{} on {} ({})", user, s.seat, s.tty);
        // Exactly one of the two is set here or neither, as the line above took the case of both,
        // such as "bob on seat0 (tty2)".
        if (!s.seat.empty() || !s.tty.empty()) return fmt::format("{} on {}", user, s.seat.empty() ? s.tty : s.seat);
        return user;
    }

    std::optional<std::string> refusalCause(eAction action, std::string_view answer, std::span<const SSession> sessions, uint32_t ownUid) {
        if (answer == "yes") return std::nullopt;
        const auto method = canMethod(action);
        if (answer == "challenge") {
            std::string others;
            for (const auto& s : sessions) {
                // The user's own sessions are no reason for the password, so they are left out.
                if (s.uid == ownUid) continue;
                others += fmt::format("{}{}", others.empty() ? "" : ", ", sessionPlace(s));
            }
            // Also reached when the caller could not list the sessions, so it claims nothing about
            // other users.
            if (others.empty()) return fmt::format("logind would ask for a password first ({} is \"challenge\")", method);
            return fmt::format("logind would ask for a password first, since other users are logged in: {}", others);
        }
        if (answer == "no") return fmt::format("logind does not let this user {} ({} is \"no\")", verb(action), method);
        if (answer == "na") return fmt::format("this system cannot {}, logind says ({} is \"na\")", verb(action), method);
        // An answer not known here refuses as well; only "yes" lets the action go ahead.
        return fmt::format("logind's {} answered \"{}\"", method, answer);
    }

    bool blocksShutdown(const SInhibitor& inhibitor) {
        if (inhibitor.mode != "block") return false;
        std::string_view what = inhibitor.what;
        while (!what.empty()) {
            // Compares whole entries: "sleep:shutdown" first gives "sleep", then the rest
            // "shutdown", where colon is npos and substr takes everything. A longer word that
            // merely contains "shutdown" does not match.
            const auto colon = what.find(':');
            if (what.substr(0, colon) == "shutdown") return true;
            what = colon == std::string_view::npos ? std::string_view{} : what.substr(colon + 1);
        }
        return false;
    }

    std::vector<SInhibitor> blockingInhibitors(std::span<const SInhibitor> all) {
        std::vector<SInhibitor> out;
        for (const auto& i : all)
            if (blocksShutdown(i)) out.push_back(i);
        return out;
    }
}
