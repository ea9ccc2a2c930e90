// SPDX-License-Identifier: MIT
// Powering off and rebooting through logind, end to end, against our stand-in logind on a private system bus:
// the check before anything closes, the call after the exit request and the post command, and logind's refusal.
#include "ProgramHarness.hpp"

#include <FakeLogind.hpp>

#include <fmt/format.h>

#include <cstdlib>

using namespace ZorbTest;
using namespace std::chrono_literals;

namespace {
    // One editor window that closes a moment after it is asked to.
    constexpr const char* ONE_EDITOR =
        R"({"apps": [{"label": "ed", "child": false, "windows": [{"address": "0xe1", "class": "editor", "closeDelayMs": 300}]},
                     {"label": "daemon", "child": true}]})";

    class CPowerTest : public CProgramTest {
    protected:
        void startLogind(const SFakeLogindOptions& options = {}) {
            auto l = CFakeLogind::start(options);
            ASSERT_TRUE(l) << l.error();
            logind = std::move(*l);
        }

        std::unique_ptr<CFakeLogind> logind;
    };

    struct SRefusal {
        const char*                       name;
        std::optional<SFakeLogindOptions> logind; // none: no bus at all
        const char*                       option;
        std::string                       message; // the whole error line
    };

    void PrintTo(const SRefusal& row, std::ostream* out) {
        *out << row.name;
    }

    class CPowerCheckTest : public CPowerTest, public ::testing::WithParamInterface<SRefusal> {};

    // Anything but "yes" before the start: one line that says why, status 1, and the session untouched: no
    // request to the compositor, no signal to its child, no call beyond the questions.
    TEST_P(CPowerCheckTest, AnythingButYesLeavesTheSessionAlone) {
        const SRefusal& row = GetParam();
        startFake(ONE_EDITOR);
        ASSERT_TRUE(fake);
        std::string bus;
        if (!row.logind)
            bus = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + tempPath("no-bus");
        else {
            startLogind(*row.logind);
            ASSERT_TRUE(logind);
            bus = logind->environment();
        }
        startProgram({row.option}, {bus});
        EXPECT_EQ(program->wait(scaled(20s)), 1) << log();
        std::string message = row.message;
        if (const auto at = message.find("NOBUS"); at != std::string::npos) message.replace(at, 5, tempPath("no-bus"));
        EXPECT_NE(log().find("[ERR] " + message + "\n"), std::string::npos) << log();
        EXPECT_EQ(fake->requests(), std::vector<std::string>{});
        EXPECT_EQ(fake->eventCount("daemon", "SIGTERM"), 0u);
        EXPECT_TRUE(fake->isAlive("ed"));
        if (logind) {
            EXPECT_TRUE(logind->callsOf("PowerOff").empty());
            EXPECT_TRUE(logind->callsOf("Reboot").empty());
        }
    }

    INSTANTIATE_TEST_SUITE_P(
        Answers, CPowerCheckTest,
        ::testing::Values(
            SRefusal{"challenge",
                     SFakeLogindOptions{
                         .can      = "challenge",
                         .sessions = {"2:" + std::to_string(getuid()) + ":me:seat0:tty1", "5:4242:bob:seat0:tty2", "8:4343:carol::pts/4"}},
                     "--power-off",
                     "Cannot power off, so nothing was asked to close: logind would ask for a password first, since other users are logged "
                     "in: bob on seat0 (tty2), carol on pts/4"},
            SRefusal{"no", SFakeLogindOptions{.can = "no"}, "--reboot",
                     "Cannot reboot, so nothing was asked to close: logind does not let this user reboot (CanReboot is \"no\")"},
            SRefusal{"na", SFakeLogindOptions{.can = "na"}, "--power-off",
                     "Cannot power off, so nothing was asked to close: this system cannot power off, logind says (CanPowerOff is \"na\")"},
            SRefusal{"nologind", SFakeLogindOptions{.logind = false}, "--power-off",
                     "Cannot power off, so nothing was asked to close: logind does not answer on the system bus "
                     "(org.freedesktop.DBus.Error.ServiceUnknown: The name org.freedesktop.login1 was not provided by any .service files); "
                     "without logind, use --post-cmd with the system's own power off command"},
            SRefusal{"nobus", std::nullopt, "--reboot",
                     "Cannot reboot, so nothing was asked to close: cannot connect to the system bus at unix:path=NOBUS (No such file or "
                     "directory); without logind, use --post-cmd with the system's own reboot command"}),
        [](const auto& info) { return std::string(info.param.name); });

    struct SAction {
        const char* option;
        const char* method;
        const char* other;
    };

    void PrintTo(const SAction& row, std::ostream* out) {
        *out << row.method;
    }

    class CPowerActionTest : public CPowerTest, public ::testing::WithParamInterface<SAction> {};

    // "yes" and nothing held: the apps close, the compositor is asked to exit, the post command runs to its end,
    // and then logind is called once, asking for no password.
    TEST_P(CPowerActionTest, IsCalledOnceAfterTheExitRequestAndThePostCommand) {
        const SAction& action = GetParam();
        startSway();
        startFake(ONE_EDITOR);
        startLogind();
        ASSERT_TRUE(session && fake && logind);
        const std::string stamp = tempPath("post-ran");
        // The post command takes a while, and notes when it ended on the clock of the other records.
        startProgram({action.option, "--post-cmd", "sleep 0.5; /usr/bin/python3 -c 'import time; print(time.monotonic())' > " + stamp},
                     {logind->environment()});
        ASSERT_TRUE(fake->waitForAppExit("ed", scaled(10s))) << log();
        EXPECT_EQ(program->wait(scaled(20s)), 0) << log();

        const auto calls = logind->callsOf(action.method);
        ASSERT_EQ(calls.size(), 1u) << log();
        EXPECT_EQ(calls[0].args, "False");
        EXPECT_TRUE(logind->callsOf(action.other).empty());
        const auto exits = fake->requestTimes("/dispatch exit");
        ASSERT_EQ(exits.size(), 1u);
        const auto ended = readFile(stamp);
        ASSERT_TRUE(ended) << "the post command did not run";
        EXPECT_LT(exits[0], std::atof(ended->c_str()));
        EXPECT_LT(std::atof(ended->c_str()), calls[0].time) << "logind was called before the post command had ended";
    }

    INSTANTIATE_TEST_SUITE_P(Actions, CPowerActionTest,
                             ::testing::Values(SAction{"--power-off", "PowerOff", "Reboot"}, SAction{"--reboot", "Reboot", "PowerOff"}),
                             [](const auto& info) { return std::string(info.param.method); });

    // logind says no at the end (another shutdown under way, a policy): its own words are logged, and the run failed.
    TEST_F(CPowerTest, RefusalIsLoggedWithLogindsErrorAndFails) {
        startSway();
        startFake(ONE_EDITOR);
        startLogind({.refuse = "org.freedesktop.login1.OperationInProgress:There's already a shutdown or sleep operation in progress"});
        ASSERT_TRUE(session && fake && logind);
        startProgram({"--power-off"}, {logind->environment()});
        EXPECT_EQ(program->wait(scaled(20s)), 1) << log();
        EXPECT_EQ(logind->callsOf("PowerOff").size(), 1u);
        EXPECT_EQ(fake->requestsStartingWith("/dispatch exit").size(), 1u);
        EXPECT_NE(log().find("[ERR] logind refused to power off: org.freedesktop.login1.OperationInProgress: There's already a shutdown or "
                             "sleep operation in progress\n"),
                  std::string::npos)
            << log();
    }

    // A dry run asks logind whether it would, and never asks it to.
    TEST_F(CPowerTest, DryRunChecksAndCallsNothing) {
        startSway();
        startFake(R"({"apps": [{"label": "ed", "child": false, "windows": [{"class": "ed", "closeAfterMs": 1000}]}]})");
        startLogind();
        ASSERT_TRUE(session && fake && logind);
        startProgram({"--dry-run", "--power-off"}, {logind->environment()});
        ASSERT_TRUE(fake->waitForAppExit("ed", scaled(10s)));
        EXPECT_EQ(program->wait(scaled(20s)), 0) << log();
        EXPECT_EQ(logind->callsOf("CanPowerOff").size(), 1u);
        EXPECT_TRUE(logind->callsOf("PowerOff").empty());
        EXPECT_TRUE(fake->requestsStartingWith("/dispatch").empty());
    }

    // A block inhibitor held when the apps have gone: its row alone is on screen (who, why, what it blocks), the
    // compositor hears nothing while logind keeps listing it, and its release ends the session and powers off.
    // A delay inhibitor is logind's own business and shows nothing.
    TEST_F(CPowerTest, BlockInhibitorIsShownAndWaitedForThenThePowerOffFollows) {
        startSway();
        startFake(ONE_EDITOR);
        startLogind();
        ASSERT_TRUE(session && fake && logind);
        const auto held = logind->inhibit("shutdown:sleep", "Software Updates", "Installing updates", "block");
        ASSERT_TRUE(held);
        ASSERT_TRUE(logind->inhibit("shutdown", "Backup", "Copying", "delay"));
        startProgram({"--power-off"}, {logind->environment()});
        ASSERT_TRUE(waitForOverlay("HEADLESS-1")) << log();
        ASSERT_TRUE(fake->waitForAppExit("ed", scaled(10s)));
        ASSERT_TRUE(fake->waitForAppExit("daemon", scaled(10s)));

        // The apps' rows go; the inhibitor's three lines stay.
        size_t lines = 0;
        EXPECT_TRUE(waitUntil(
            [&] {
                const SImage img = shot("HEADLESS-1");
                lines            = inkLines(img, SOverlayLayout::of(img.width, img.height).rowTexts).size();
                return lines == 3;
            },
            scaled(10s)))
            << lines << " lines of text in the list";
        // Twice more asked and answered: the program has seen it held well after the list emptied.
        const size_t asked = logind->callsOf("ListInhibitors").size();
        ASSERT_TRUE(logind->waitForCall("ListInhibitors", scaled(10s), asked + 2));
        EXPECT_TRUE(fake->requestsStartingWith("/dispatch exit").empty());
        EXPECT_TRUE(logind->callsOf("PowerOff").empty());
        EXPECT_TRUE(program->running());

        const double released = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        ASSERT_TRUE(logind->release(*held));
        EXPECT_EQ(program->wait(scaled(20s)), 0) << log();
        const auto exits = fake->requestTimes("/dispatch exit");
        ASSERT_EQ(exits.size(), 1u);
        EXPECT_GT(exits[0], released);
        const auto calls = logind->callsOf("PowerOff");
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_GT(calls[0].time, exits[0]);
    }

    // The system bus restarts while an inhibitor holds the end back: its row stays, the program connects
    // again, sees the release there, and powers off through the new bus.
    TEST_F(CPowerTest, ABusRestartWhileHeldIsFollowed) {
        startSway();
        startFake(R"({"apps": [{"label": "ed", "child": false, "windows": [{"class": "ed", "closeDelayMs": 100}]}]})");
        startLogind();
        ASSERT_TRUE(session && fake && logind);
        const auto held = logind->inhibit("shutdown", "Backup", "Copying files", "block");
        ASSERT_TRUE(held);
        startProgram({"--power-off"}, {logind->environment()});
        ASSERT_TRUE(waitForOverlay("HEADLESS-1")) << log();
        ASSERT_TRUE(fake->waitForAppExit("ed", scaled(10s)));
        ASSERT_TRUE(logind->waitForCall("ListInhibitors", scaled(10s), logind->callsOf("ListInhibitors").size() + 1));

        ASSERT_TRUE(logind->restartBus());
        // Any question from here came over a new connection: the old bus is gone.
        const size_t asked = logind->callsOf("ListInhibitors").size();
        ASSERT_TRUE(logind->waitForCall("ListInhibitors", scaled(10s), asked + 1)) << log();
        EXPECT_TRUE(fake->requestsStartingWith("/dispatch exit").empty()) << "still held";

        ASSERT_TRUE(logind->release(*held));
        EXPECT_EQ(program->wait(scaled(20s)), 0) << log();
        EXPECT_EQ(fake->requestsStartingWith("/dispatch exit").size(), 1u);
        EXPECT_EQ(logind->callsOf("PowerOff").size(), 1u);
    }

    // Force quit while a block inhibitor is held: the apps are killed at once, the compositor still hears
    // nothing until the inhibitor's release, and then the power off follows.
    TEST_F(CPowerTest, ForceQuitWhileHeldKillsTheAppsAndStillWaits) {
        startSway();
        startFake(
            R"({"apps": [{"label": "ed", "child": false, "onSigterm": "ignore", "windows": [{"class": "ed", "onClose": "ignore"}]}]})");
        startLogind();
        ASSERT_TRUE(session && fake && logind);
        const auto held = logind->inhibit("shutdown", "Software Updates", "Installing updates", "block");
        ASSERT_TRUE(held);
        startProgram({"--power-off"}, {logind->environment()});
        ASSERT_TRUE(waitForOverlay("HEADLESS-1")) << log();
        ASSERT_TRUE(logind->waitForCall("ListInhibitors", scaled(10s))) << log();
        // Both rows drawn: the inhibitor's answer is in.
        waitForListInk("HEADLESS-1", 150);

        const SOverlayLayout layout = SOverlayLayout::of(1280, 720);
        clickAt(layout.forceQuitAt);
        ASSERT_TRUE(fake->waitForAppExit("ed", scaled(10s))) << "Force quit kills at once";
        const size_t asked = logind->callsOf("ListInhibitors").size();
        ASSERT_TRUE(logind->waitForCall("ListInhibitors", scaled(10s), asked + 2));
        EXPECT_TRUE(program->running());
        EXPECT_TRUE(fake->requestsStartingWith("/dispatch exit").empty());

        ASSERT_TRUE(logind->release(*held));
        EXPECT_EQ(program->wait(scaled(20s)), 0) << log();
        EXPECT_EQ(fake->requestsStartingWith("/dispatch exit").size(), 1u);
        EXPECT_EQ(logind->callsOf("PowerOff").size(), 1u);
    }
}
