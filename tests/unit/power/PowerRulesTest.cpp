// SPDX-License-Identifier: MIT
// logind's answers as the check reads them, and which inhibitors hold a power off up.
#include "power/PowerRules.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

using namespace Power;

namespace {
    // Our own uid as refusalCause gets it. Of the five sessions below only the first carries it,
    // which leaves four other users to name.
    constexpr uint32_t ME = 1000;

    // Each row compares the whole optional: nullopt means the action may go on, and a text must
    // match to the letter, order of names and punctuation included.
    TEST(PowerCheck, OnlyYesGoesOnAndEveryOtherAnswerSaysWhy) {
        const std::vector<SSession> sessions = {
            {"1", ME, "me", "seat0", "tty1"},    // ours: never named
            {"4", 1001, "bob", "seat0", "tty2"}, // seat and terminal
            {"7", 1002, "carol", "", "pts/3"},   // a remote login: a terminal only
            {"9", 1003, "dave", "seat1", ""},    // a seat only
            {"12", 1004, "", "", ""},            // nothing known but the uid
        };
        struct SCase {
            eAction                    action;
            const char*                answer;
            std::vector<SSession>      sessions;
            std::optional<std::string> cause;
        };
        // The sessions matter only to "challenge": "yes" passes although others are logged in, and
        // "no" is refused without naming them. Names follow the order of the list, and a session
        // without a user name falls back to its uid, as in "uid 1004". The match is exact, so
        // "Yes" is no "yes": like the empty answer it is quoted back as it came.
        const std::vector<SCase> cases = {
            {eAction::POWER_OFF, "yes", sessions, std::nullopt},
            {eAction::REBOOT, "yes", {}, std::nullopt},
            {eAction::POWER_OFF, "challenge", sessions,
             "logind would ask for a password first, since other users are logged in: bob on seat0 (tty2), carol on pts/3, dave on seat1, "
             "uid 1004"},
            // Only our own sessions: the policy itself asks for a password.
            {eAction::REBOOT, "challenge", {sessions[0]}, "logind would ask for a password first (CanReboot is \"challenge\")"},
            {eAction::POWER_OFF, "challenge", {}, "logind would ask for a password first (CanPowerOff is \"challenge\")"},
            {eAction::POWER_OFF, "no", sessions, "logind does not let this user power off (CanPowerOff is \"no\")"},
            {eAction::REBOOT, "na", {}, "this system cannot reboot, logind says (CanReboot is \"na\")"},
            {eAction::POWER_OFF, "", {}, "logind's CanPowerOff answered \"\""},
            {eAction::POWER_OFF, "Yes", {}, "logind's CanPowerOff answered \"Yes\""},
        };
        for (const auto& c : cases)
            EXPECT_EQ(refusalCause(c.action, c.answer, c.sessions, ME), c.cause) << c.answer;
    }

    TEST(PowerInhibitors, OnlyBlockInhibitorsOfShutdownHoldItUp) {
        struct SCase {
            const char* what;
            const char* mode;
            bool        blocks;
        };
        // The first member is a list of words split at colons, and "shutdown" may stand anywhere
        // in it. Empty words do no harm, so "shutdown::" still blocks, while an empty mode does
        // not count as "block".
        const std::vector<SCase> cases = {
            {"shutdown", "block", true},
            {"sleep:shutdown:idle", "block", true},
            {"shutdown:sleep", "block", true},
            {"sleep:shutdown", "block", true},
            // logind waits for delay inhibitors itself.
            {"shutdown", "delay", false},
            {"sleep:idle", "block", false},
            {"handle-power-key", "block", false},
            // Whole words only.
            {"shutdownx", "block", false},
            {"xshutdown:sleep", "block", false},
            {"", "block", false},
            {"shutdown", "", false},
            {"shutdown::", "block", true},
        };
        // Only what and mode change between the rows, so the verdict can rest on nothing else.
        for (const auto& c : cases)
            EXPECT_EQ(blocksShutdown({c.what, "who", "why", c.mode, 0, 0}), c.blocks) << c.what << " " << c.mode;

        // The first entry fails on its what and the third on its mode, which leaves the second and
        // the fourth.
        const std::vector<SInhibitor> all = {
            {"sleep", "Player", "Playing", "block", 1, 2},
            {"shutdown:sleep", "Software Updates", "Installing updates", "block", 0, 10},
            {"shutdown", "Backup", "Copying", "delay", 0, 11},
            {"shutdown", "Disk Tool", "Formatting", "block", 0, 12},
        };
        // Whole records are compared, in order: the filter must keep the order of its input and
        // alter no member.
        EXPECT_EQ(blockingInhibitors(all), (std::vector<SInhibitor>{all[1], all[3]}));
    }
}
