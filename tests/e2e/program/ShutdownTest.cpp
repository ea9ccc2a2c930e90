// SPDX-License-Identifier: MIT
// The waiting part of a shutdown, end to end: close requests, re-closes, the one extra SIGTERM,
// the modes that must not end the session, and a display that cannot be reached.
#include "ProgramHarness.hpp"

#include <fmt/format.h>

#include <thread>

using namespace ZorbTest;
using namespace std::chrono_literals;

namespace {
    std::string ms(std::chrono::milliseconds d) {
        return std::to_string(d.count());
    }

    struct SSyntax {
        const char* name;
        const char* configProvider;
        const char* closeRequest;
        const char* exitRequest;
    };

    class CRoadTest : public CProgramTest, public ::testing::WithParamInterface<SSyntax> {};

    // One editor window: asked to close, listed while it lingers, gone, then the compositor is told to exit.
    TEST_P(CRoadTest, OneAppIsClosedListedDroppedAndTheSessionEnds) {
        const SSyntax& syntax = GetParam();
        startSway();
        startFake(
            R"({"configProvider": ")" + std::string(syntax.configProvider) +
            R"(", "apps": [{"label": "ed", "child": false, "windows": [{"address": "0xabc1", "class": "editor", "title": "notes.txt", "closeDelayMs": )" +
            ms(scaled(4000ms)) + "}]}]}");
        ASSERT_TRUE(session && fake);
        startProgram({});
        ASSERT_TRUE(waitForOverlay("HEADLESS-1")) << log();

        // While the window lingers its row (class, title and state) is on screen.
        waitForRowLines("HEADLESS-1", 3);
        EXPECT_TRUE(fake->isAlive("ed"));

        ASSERT_TRUE(fake->waitForAppExit("ed", scaled(10s)));
        EXPECT_EQ(program->wait(scaled(10s)), 0) << log();

        const auto requests = fake->requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back(), syntax.exitRequest);
        // The close request, repeated only if a slow run reached a re-close, then the exit request.
        auto dispatches = fake->requestsStartingWith("/dispatch");
        ASSERT_GE(dispatches.size(), 2u);
        dispatches.pop_back();
        for (const auto& d : dispatches)
            EXPECT_EQ(d, syntax.closeRequest);
        EXPECT_TRUE(fake->waitForExit(scaled(5s)));
        EXPECT_EQ(fake->exitReason(), "exit-request");
        // A window client is closed through the compositor only, never by a signal.
        EXPECT_EQ(fake->eventCount("ed", "SIGTERM"), 0u);
        EXPECT_EQ(fake->eventCount("ed", "EXIT"), 1u);
    }

    INSTANTIATE_TEST_SUITE_P(Syntax, CRoadTest,
                             ::testing::Values(SSyntax{"classic", "zorblang", "/dispatch closewindow address:0xabc1", "/dispatch exit"},
                                               SSyntax{"lua", "lua", "/dispatch kx.dsp.window.close({ window = 'address:0xabc1' })",
                                                       "/dispatch kx.dsp.exit()"}),
                             [](const auto& info) { return std::string(info.param.name); });

    using CShutdownTest = CProgramTest;

    // The overlays' destruction reaches the display before the exit request leaves: with that request's reply
    // held back by the stand-in, the screen is bare again while the program still waits for it (the post
    // command, which follows the reply, has not run).
    TEST_F(CShutdownTest, OverlaysAreGoneFromTheScreenBeforeTheExitRequestIsAnswered) {
        startSway();
        startFake(R"({"onExitRequest": "stay", "faults": [{"match": "/dispatch exit", "delayMs": 4000}],
                      "apps": [{"label": "ed", "child": false, "windows": [{"class": "ed", "closeDelayMs": )" +
                  ms(scaled(1500ms)) + "}]}]}");
        ASSERT_TRUE(session && fake);
        const SImage      bare   = shot("HEADLESS-1");
        const std::string marker = tempPath("post-ran");
        startProgram({"--post-cmd", "touch " + marker});
        ASSERT_TRUE(waitForOverlay("HEADLESS-1")) << log();
        waitForListInk("HEADLESS-1", 50);

        ASSERT_TRUE(fake->waitForRequest("/dispatch exit", scaled(10s))) << log();
        bool   answered = false;
        size_t left     = 0;
        EXPECT_TRUE(waitUntil(
            [&] {
                answered = readFile(marker).has_value() || !program->running();
                left     = shot("HEADLESS-1").countDifferent(bare, 0, 0, 1280, 720, 2);
                return left == 0 || answered;
            },
            3s));
        EXPECT_EQ(left, 0u) << "overlay pixels on screen while the exit request waits for its reply";
        EXPECT_FALSE(answered) << "the screen was checked too late: the exit request was already answered";

        EXPECT_EQ(program->wait(scaled(10s)), 0) << log();
        EXPECT_TRUE(waitUntil([&] { return readFile(marker).has_value(); }, scaled(5s))) << "the post command did not run";
    }

    TEST_F(CShutdownTest, IgnoredCloseRequestIsSentAgainEveryFewSeconds) {
        startSway();
        startFake(R"({"apps": [{"label": "stubborn", "child": false, "onSigterm": "ignore",
                                "windows": [{"address": "0x51", "class": "stubborn", "onClose": "ignore"}]}]})");
        ASSERT_TRUE(session && fake);
        startProgram({});
        const std::string close = "/dispatch closewindow address:0x51";
        ASSERT_TRUE(fake->waitForRequest(close, scaled(25s), 3)) << log();

        std::vector<double> times;
        for (const auto& r : fake->requestRecords())
            if (r.text == close) times.push_back(r.time);
        ASSERT_GE(times.size(), 3u);
        // 31 ticks of 150 ms, each stretched by its exchange; the first gap also holds the overlay's start.
        for (size_t i = 1; i < 3; ++i) {
            const double gap = times[i] - times[i - 1];
            EXPECT_GE(gap, 4.5) << "close " << i;
            EXPECT_LE(gap, 7.5 * static_cast<double>(scaled(1000ms).count()) / 1000) << "close " << i;
        }
        EXPECT_GE(countInLog("Re-closing apps"), 2u);
        EXPECT_TRUE(fake->isAlive("stubborn"));
        EXPECT_EQ(fake->eventCount("stubborn", "SIGTERM"), 0u);

        ASSERT_TRUE(fake->exitApp("stubborn"));
        EXPECT_EQ(program->wait(scaled(10s)), 0) << log();
        EXPECT_EQ(fake->requests().back(), "/dispatch exit");
    }

    TEST_F(CShutdownTest, WindowGoneButProcessAliveGetsExactlyOneSigterm) {
        startSway();
        startFake(R"({"apps": [{"label": "lingerer", "child": false, "onSigterm": "ignore",
                                "windows": [{"class": "lingerer", "onClose": "keep"}]}]})");
        ASSERT_TRUE(session && fake);
        startProgram({});
        const pid_t pid = fake->appPid("lingerer");
        ASSERT_GT(pid, 0);
        const std::string notice = fmt::format("App lingerer with pid {} window was closed, but pid is alive. Sending SIGTERM.", pid);
        ASSERT_TRUE(waitForLog(notice, scaled(10s))) << log();
        ASSERT_TRUE(fake->waitForEvent("lingerer", "SIGTERM", scaled(5s)));

        // Several more refreshes see the same lone process: it is not signalled again, and still waited for.
        const size_t refreshes = fake->requestsStartingWith("j/clients").size();
        ASSERT_TRUE(fake->waitForRequest("j/clients", scaled(5s), refreshes + 6)) << log();
        EXPECT_EQ(fake->eventCount("lingerer", "SIGTERM"), 1u);
        EXPECT_EQ(countInLog("window was closed, but pid is alive"), 1u);
        EXPECT_TRUE(program->running());
        EXPECT_TRUE(fake->requestsStartingWith("/dispatch exit").empty());

        ASSERT_TRUE(fake->exitApp("lingerer"));
        EXPECT_EQ(program->wait(scaled(10s)), 0) << log();
        EXPECT_EQ(fake->requests().back(), "/dispatch exit");
    }

    TEST_F(CShutdownTest, NoExitLetsTheAppsCloseButLeavesTheSessionRunning) {
        startSway();
        startFake(R"({"apps": [{"label": "ed", "child": false, "windows": [{"address": "0x77", "class": "ed", "closeDelayMs": 300}]}]})");
        ASSERT_TRUE(session && fake);
        const std::string marker = tempPath("post-ran");
        startProgram({"--no-exit", "--post-cmd", "touch " + marker});
        ASSERT_TRUE(fake->waitForAppExit("ed", scaled(10s)));
        EXPECT_EQ(program->wait(scaled(10s)), 0) << log();

        EXPECT_EQ(fake->requestsStartingWith("/dispatch"), std::vector<std::string>{"/dispatch closewindow address:0x77"});
        // A post command started before the exit has had 300 ms to leave its mark.
        std::this_thread::sleep_for(scaled(300ms));
        EXPECT_FALSE(readFile(marker)) << "the post command ran";
        EXPECT_FALSE(fake->hasExited());
    }

    TEST_F(CShutdownTest, DryRunTouchesNothingAndEndsWhenTheAppsEndByThemselves) {
        startSway();
        startFake(R"({"apps": [{"label": "ed", "child": false, "windows": [{"class": "ed", "closeAfterMs": )" + ms(scaled(3000ms)) +
                  R"(}]}, {"label": "daemon", "child": true}]})");
        ASSERT_TRUE(session && fake);
        const std::string marker = tempPath("post-ran");
        startProgram({"--dry-run", "--vt", "3", "--post-cmd", "touch " + marker});
        ASSERT_TRUE(waitForOverlay("HEADLESS-1")) << log();
        // Both are listed and left alone, the compositor's child too.
        waitForListInk("HEADLESS-1", 100);
        EXPECT_TRUE(fake->isAlive("daemon"));
        EXPECT_TRUE(fake->isAlive("ed"));

        ASSERT_TRUE(fake->waitForAppExit("ed", scaled(10s)));
        EXPECT_TRUE(program->running()) << "still waiting for the daemon";
        ASSERT_TRUE(fake->exitApp("daemon"));
        EXPECT_EQ(program->wait(scaled(10s)), 0) << log();

        EXPECT_TRUE(fake->requestsStartingWith("/dispatch").empty());
        EXPECT_EQ(fake->eventCount("ed", "SIGTERM") + fake->eventCount("daemon", "SIGTERM"), 0u);
        // A post command started before the exit has had 300 ms to leave its mark.
        std::this_thread::sleep_for(scaled(300ms));
        EXPECT_FALSE(readFile(marker)) << "the post command ran";
        EXPECT_EQ(sudoCalls(), "") << "a dry run never switches the terminal";
        EXPECT_FALSE(fake->hasExited());
    }

    // The display comes first: without it nothing is asked to close, and the terminal stays where it is.
    TEST_F(CShutdownTest, UnreachableDisplaySendsNothingAndFails) {
        startFake(R"({"apps": [{"label": "ed", "child": false, "windows": [{"address": "0x9", "class": "ed", "onClose": "ignore"}]}]})");
        ASSERT_TRUE(fake);
        startProgram({"--vt", "2"}, {"WAYLAND_DISPLAY=" + tempPath("no-such-display")});
        EXPECT_EQ(program->wait(scaled(10s)), 1) << log();
        EXPECT_NE(log().find("cannot connect to the Wayland display"), std::string::npos) << log();
        EXPECT_EQ(log().find("Switching to VT"), std::string::npos) << log();
        EXPECT_EQ(fake->requests(), std::vector<std::string>{});
        EXPECT_FALSE(fake->hasExited());
    }

    // Started detached with its output captured, as by `x=$(zorbshutdown)`: the caller has its end of file (and
    // the empty output) at once, while the detached program goes on, its log on the standard error it kept.
    TEST_F(CShutdownTest, ADetachedRunLetsGoOfItsStandardOutput) {
        startSway();
        startFake(R"({"apps": [{"label": "ed", "child": false, "windows": [{"class": "ed", "onClose": "ignore"}]}]})");
        ASSERT_TRUE(session && fake);
        const SImage             bare = shot("HEADLESS-1");
        std::vector<std::string> argv = {"/bin/sh", "-c", "out=$(\"$@\"); echo \"captured [$out] status $?\"", "sh"};
        for (auto& word : wrapperWords())
            argv.push_back(word);
        argv.insert(argv.end(), {ZORBSHUTDOWN_PATH, "--verbose"});
        auto caller = session->spawnClient(argv, programEnvironment({}));
        ASSERT_TRUE(caller) << caller.error();
        EXPECT_TRUE((*caller)->waitForOutput("captured [] status 0", scaled(5s))) << (*caller)->output();

        ASSERT_TRUE(waitForOverlay("HEADLESS-1")) << (*caller)->output();
        EXPECT_TRUE((*caller)->waitForOutput("Parsed 1 apps from socket", scaled(5s))) << "no log on standard error";
        EXPECT_TRUE(fake->isAlive("ed"));
        clickAt(SOverlayLayout::of(1280, 720).cancelAt);
        // Bare but for the pointer's cursor.
        EXPECT_TRUE(waitUntil([&] { return shot("HEADLESS-1").countDifferent(bare, 0, 0, 1280, 720, 2) < 400; }, scaled(5s)))
            << "the detached program's overlay stayed after Cancel";
        EXPECT_TRUE(fake->requestsStartingWith("/dispatch exit").empty());
    }
} // namespace
