// SPDX-License-Identifier: MIT
// Settings beyond the basic options: the unattended countdown on the overlay, the force quit when it runs
// out, Cancel before that, and the theme of a config file.
#include "ProgramHarness.hpp"

#include <fmt/format.h>

#include <fstream>
#include <thread>

using namespace ZorbTest;
using namespace std::chrono_literals;

namespace {
    using CSettingsTest = CProgramTest;

    const SOverlayLayout HD       = SOverlayLayout::of(1280, 720);
    const SOverlayLayout COUNTING = SOverlayLayout::of(1280, 720, true);

    // Apps that outlast every close request and SIGTERM; the stand-in stays after the exit request.
    constexpr const char* STUBBORN = R"({"onExitRequest": "stay", "apps": [
        {"label": "ed", "child": false, "onSigterm": "ignore", "windows": [{"class": "ed", "onClose": "ignore"}]},
        {"label": "bar", "child": false, "onSigterm": "ignore", "layers": [{"namespace": "bar", "output": "HEADLESS-1", "level": 2}]},
        {"label": "daemon", "child": true, "onSigterm": "ignore"}]})";

    // Two seconds, stretched with everything else under a slow wrapper so the overlay is up before the end.
    int countdownSeconds() {
        return static_cast<int>(scaled(2000ms).count() / 1000);
    }

    // Rows of the panel where two shots differ.
    std::vector<int> changedRows(const SImage& a, const SImage& b) {
        std::vector<int> rows;
        for (int y = HD.panel.y; y < HD.panel.y + HD.panel.h; ++y)
            if (a.countDifferent(b, HD.panel.x, y, HD.panel.w, 1, 8) > 0) rows.push_back(y);
        return rows;
    }

    TEST_F(CSettingsTest, CountsDownOnTheOverlayThenForceQuitsOnTime) {
        startSway();
        startFake(STUBBORN);
        ASSERT_TRUE(session && fake);
        // The stand-in's request times are CLOCK_MONOTONIC seconds, as steady_clock is.
        const double started = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        startProgram({"--force-after", std::to_string(countdownSeconds())});
        ASSERT_TRUE(waitForOverlay("HEADLESS-1")) << log();
        // Class and state of each of the three rows: from here on only the countdown changes.
        const SImage early = waitForRowLines("HEADLESS-1", 6, true);
        SImage       later;
        ASSERT_TRUE(waitUntil(
            [&] {
                later = shot("HEADLESS-1");
                return !changedRows(early, later).empty();
            },
            scaled(1500ms)))
            << "the countdown did not change";

        EXPECT_EQ(program->wait(scaled(10s)), 0) << log();
        // Only the countdown line changed between the two seconds; the list and the buttons stayed.
        const auto rows = changedRows(early, later);
        ASSERT_FALSE(rows.empty());
        EXPECT_GE(rows.front(), COUNTING.countdown.y) << "rows " << rows.front() << " to " << rows.back();
        EXPECT_LT(rows.back(), COUNTING.countdown.y + COUNTING.countdown.h) << "rows " << rows.front() << " to " << rows.back();

        for (const char* label : {"ed", "bar", "daemon"}) {
            SCOPED_TRACE(label);
            EXPECT_TRUE(fake->waitForAppExit(label, scaled(5s)));
            EXPECT_EQ(fake->eventCount(label, "EXIT"), 0u) << "killed, not ended by itself";
        }
        const auto records = fake->requestRecords();
        ASSERT_GE(records.size(), 2u);
        EXPECT_EQ(records.back().text, "/dispatch exit");
        // The two seconds count from the program's start: after we spawned it, before its first request
        // (which a slow loader such as valgrind delays, so the upper bound is taken from there).
        EXPECT_EQ(records.front().text, "j/status");
        const double seconds = countdownSeconds();
        EXPECT_GE(records.back().time - started, seconds);
        EXPECT_LE(records.back().time - records.front().time, seconds + static_cast<double>(scaled(200ms).count()) / 1000) << log();
    }

    TEST_F(CSettingsTest, CancelStopsTheCountdown) {
        startSway();
        startFake(STUBBORN);
        ASSERT_TRUE(session && fake);
        startProgram({"--force-after", std::to_string(countdownSeconds())});
        ASSERT_TRUE(waitForOverlay("HEADLESS-1")) << log();
        waitForListInk("HEADLESS-1", 150);
        clickAt(HD.cancelAt);
        EXPECT_EQ(program->wait(scaled(10s)), CANCELLED) << log();

        // The countdown's two seconds and half a second more: no force quit may come in that time.
        std::this_thread::sleep_for(scaled(2500ms));
        EXPECT_TRUE(fake->requestsStartingWith("/dispatch exit").empty());
        EXPECT_TRUE(fake->isAlive("ed") && fake->isAlive("bar") && fake->isAlive("daemon"));
    }

    TEST_F(CSettingsTest, ConfigFileThemeColoursTheOverlay) {
        startSway();
        startFake(STUBBORN);
        ASSERT_TRUE(session && fake);
        const std::string config = tempPath("config");
        std::ofstream(config) << "# a loud theme\nbackground = #FF0000\nbutton = #0000FFFF\nfont = DejaVu Serif\n";
        startProgram({"--config", config});
        ASSERT_TRUE(waitForOverlay("HEADLESS-1")) << log();
        const SImage themed = waitForListInk("HEADLESS-1", 150);

        // The backdrop at 90% of its alpha over the dark desktop; the button plate in its own colour.
        const SPixel backdrop = themed.average(10, 10, 40, 40);
        EXPECT_GE(backdrop.r, 220);
        EXPECT_LE(std::max(backdrop.g, backdrop.b), 20);
        const SPixel plate = themed.at(HD.cancel.x + 8, HD.cancel.y + 6);
        EXPECT_GE(plate.b, 240);
        EXPECT_LE(std::max(plate.r, plate.g), 20);

        clickAt(HD.cancelAt);
        EXPECT_EQ(program->wait(scaled(10s)), CANCELLED) << log();
    }

    // The config file's list replaces the program's own: its browser ends by one SIGTERM, and one the
    // default list would have signalled has its windows closed.
    TEST_F(CSettingsTest, ConfigFileListOfAppsThatEndBySignal) {
        startSway();
        startFake(R"({"onExitRequest": "stay", "apps": [
            {"label": "mine", "exeName": "mybrowser", "child": false, "onSigterm": "ignore", "helpers": ["--type=zygote"],
             "windows": [{"address": "0xm1", "onClose": "ignore"}, {"address": "0xm2", "onClose": "ignore"}]},
            {"label": "web", "exeName": "chromium", "child": false, "onSigterm": "ignore",
             "windows": [{"address": "0xc1", "onClose": "ignore"}]}]})");
        ASSERT_TRUE(session && fake);
        const std::string config = tempPath("config");
        std::ofstream(config) << "close-by-signal = mybrowser, other\n";
        startProgram({"--config", config});
        ASSERT_TRUE(waitForOverlay("HEADLESS-1")) << log();
        ASSERT_TRUE(fake->waitForEvent("mine", "SIGTERM", scaled(5s)));

        clickAt(HD.cancelAt);
        EXPECT_EQ(program->wait(scaled(10s)), CANCELLED) << log();
        EXPECT_EQ(fake->requestsStartingWith("/dispatch closewindow"), std::vector<std::string>{"/dispatch closewindow address:0xc1"});
        EXPECT_EQ(fake->eventCount("mine", "SIGTERM"), 1u);
        EXPECT_EQ(fake->eventCount("web", "SIGTERM"), 0u);
    }
} // namespace
