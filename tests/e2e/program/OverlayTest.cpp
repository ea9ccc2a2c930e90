// SPDX-License-Identifier: MIT
// The overlay of the real program: its buttons clicked with a virtual pointer, outputs coming and
// going, what it shows of user text, and a compositor socket that goes away under it.
#include "ProgramHarness.hpp"

#include <zorbtoolkit/Elements.hpp>

#include <fmt/format.h>

#include <cmath>

#include <sstream>
#include <thread>

using namespace ZorbTest;
using namespace std::chrono_literals;

namespace {
    using COverlayTest = CProgramTest;

    const SOverlayLayout HD = SOverlayLayout::of(1280, 720);

    // Apps that outlast every close request and SIGTERM: a window, a layer surface and a compositor child.
    constexpr const char* STUBBORN_APPS = R"("apps": [
        {"label": "ed", "child": false, "onSigterm": "ignore", "windows": [{"class": "ed", "onClose": "ignore"}]},
        {"label": "bar", "child": false, "onSigterm": "ignore", "layers": [{"namespace": "bar", "output": "HEADLESS-1", "level": 2}]},
        {"label": "daemon", "child": true, "onSigterm": "ignore"}])";

    TEST_F(COverlayTest, ForceQuitKillsEveryAppThenEndsTheSessionAndRunsThePostCommand) {
        startSway();
        // The stand-in stays after the exit request, so its apps cannot leave on their own when it goes.
        startFake(std::string(R"({"onExitRequest": "stay", )") + STUBBORN_APPS + "}");
        ASSERT_TRUE(session && fake);
        const std::string requestsLog = fake->recordDir() + "/requests.log";
        const std::string trace       = tempPath("post.txt");
        // What the compositor had received when the post command ran: how many requests, and the last one.
        startProgram({"--post-cmd", fmt::format("{{ wc -l < {0}; tail -n 1 {0}; }} > {1}.part && mv {1}.part {1}", requestsLog, trace)});
        ASSERT_TRUE(waitForOverlay("HEADLESS-1")) << log();
        waitForListInk("HEADLESS-1", 150);
        ASSERT_TRUE(fake->isAlive("ed") && fake->isAlive("bar") && fake->isAlive("daemon"));

        clickAt(HD.forceQuitAt);
        EXPECT_EQ(program->wait(scaled(10s)), 0) << log();

        for (const char* label : {"ed", "bar", "daemon"}) {
            SCOPED_TRACE(label);
            EXPECT_TRUE(fake->waitForAppExit(label, scaled(5s)));
            // SIGKILL leaves no trace of its own: gone without an EXIT line.
            EXPECT_EQ(fake->eventCount(label, "EXIT"), 0u);
        }
        const auto requests = fake->requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back(), "/dispatch exit");

        ASSERT_TRUE(waitUntil([&] { return readFile(trace).has_value(); }, scaled(5s))) << "the post command did not run";
        std::istringstream seen(*readFile(trace));
        size_t             count = 0;
        std::string        last;
        seen >> count;
        seen >> std::ws;
        std::getline(seen, last);
        EXPECT_EQ(count, requests.size());
        EXPECT_TRUE(last.ends_with(" /dispatch exit")) << last;
    }

    TEST_F(COverlayTest, CancelClosesTheOverlayLeavesTheSessionAndStillSwitchesTheTerminal) {
        startSway();
        startFake(std::string("{") + STUBBORN_APPS + "}");
        ASSERT_TRUE(session && fake);
        const SImage      bare   = shot("HEADLESS-1");
        const std::string marker = tempPath("post-ran");
        startProgram({"--vt", "3", "--post-cmd", "touch " + marker});
        ASSERT_TRUE(waitForOverlay("HEADLESS-1")) << log();
        waitForListInk("HEADLESS-1", 150);

        clickAt(HD.cancelAt);
        EXPECT_EQ(program->wait(scaled(10s)), CANCELLED) << log();

        // Only the pointer's cursor is left on the screen.
        SImage gone;
        EXPECT_TRUE(waitUntil(
            [&] {
                gone = shot("HEADLESS-1");
                return gone.countDifferent(bare, 0, 0, 1280, 720, 2) ==
                       gone.countDifferent(bare, HD.cancelAt.x - 4, HD.cancelAt.y - 4, 64, 64, 2);
            },
            scaled(3s)))
            << gone.countDifferent(bare, 0, 0, 1280, 720, 2) << " pixels differ from the bare screen";
        EXPECT_TRUE(waitUntil([&] { return !sudoCalls().empty(); }, scaled(5s)));
        EXPECT_EQ(sudoCalls(), "-n chvt 3\n");
        // A post command started before the exit has had 300 ms to leave its mark.
        std::this_thread::sleep_for(scaled(300ms));
        EXPECT_FALSE(readFile(marker)) << "the post command ran";
        EXPECT_TRUE(fake->requestsStartingWith("/dispatch exit").empty());
        EXPECT_FALSE(fake->hasExited());
        EXPECT_TRUE(fake->isAlive("ed") && fake->isAlive("bar") && fake->isAlive("daemon"));
    }

    TEST_F(COverlayTest, EveryOutputGetsAnOverlayIncludingOneAddedDuringTheWait) {
        SSwayOptions options;
        options.outputConfig = {"HEADLESS-1 resolution 1280x720 position 0 0", "HEADLESS-2 resolution 1280x720 position 1280 0",
                                "HEADLESS-3 resolution 1280x720 position 2560 0"};
        startSway(options);
        ASSERT_TRUE(session);
        auto second = session->createOutput();
        ASSERT_TRUE(second) << second.error();
        ASSERT_EQ(*second, "HEADLESS-2");
        startFake(
            R"({"apps": [{"label": "ed", "child": false, "windows": [{"class": "editor", "title": "notes", "onClose": "ignore"}]}]})");
        ASSERT_TRUE(fake);
        startProgram({});
        ASSERT_TRUE(waitForOverlay("HEADLESS-1")) << log();
        ASSERT_TRUE(waitForOverlay("HEADLESS-2")) << log();
        EXPECT_EQ(countInLog("Found 2 output(s)"), 1u);
        for (const char* output : {"HEADLESS-1", "HEADLESS-2"}) {
            SCOPED_TRACE(output);
            // Class, title and state.
            const SImage img = waitForRowLines(output, 3);
            EXPECT_GE(textInk(img, HD.heading), 100u);
        }

        // An overlay made after the first round shows the row's state in its first frame.
        auto third = session->createOutput();
        ASSERT_TRUE(third) << third.error();
        ASSERT_TRUE(waitForOverlay(*third)) << log();
        const SImage added = waitForListInk(*third, 100);
        EXPECT_EQ(inkLines(added, HD.rowTexts).size(), 3u) << "the row of the app tracked now";

        ASSERT_TRUE(fake->exitApp("ed"));
        EXPECT_EQ(program->wait(scaled(10s)), 0) << log();
        EXPECT_EQ(fake->requests().back(), "/dispatch exit");
    }

    TEST_F(COverlayTest, RemovedOutputTakesOnlyItsOwnOverlay) {
        startSway();
        ASSERT_TRUE(session);
        auto nested = CNestedSway::start(*session, 2);
        ASSERT_TRUE(nested) << nested.error();
        auto nestedShot = [&](const std::string& output) {
            auto img = (*nested)->screenshot(output);
            EXPECT_TRUE(img) << img.error();
            return img ? *img : SImage{};
        };
        // Text lines of the rows (class, title, state), left of the rows' buttons, which come and go with the state.
        auto rowLines = [&](const SImage& img) { return inkLines(img, SOverlayLayout::of(img.width, img.height).rowTexts).size(); };

        startFake(R"({"apps": [{"label": "ed", "child": false, "windows": [{"class": "editor", "title": "notes", "onClose": "ignore"}]},
                               {"label": "term", "child": false, "windows": [{"class": "terminal", "title": "shell", "onClose": "ignore"}]}]})");
        ASSERT_TRUE(fake);
        startProgram({}, {}, nested->get());
        ASSERT_TRUE(waitForOverlay("WL-1")) << log();
        ASSERT_TRUE(waitForOverlay("WL-2")) << log();

        auto removed = (*nested)->removeOutput("WL-2");
        ASSERT_TRUE(removed) << removed.error();
        size_t lines = 0;
        ASSERT_TRUE(waitUntil([&] { return (lines = rowLines(nestedShot("WL-1"))) == 6; }, scaled(5s))) << lines << " lines";

        // The remaining overlay still follows the state: one app gone, one row less.
        ASSERT_TRUE(fake->exitApp("term"));
        EXPECT_TRUE(waitUntil([&] { return (lines = rowLines(nestedShot("WL-1"))) == 3; }, scaled(5s))) << lines << " lines";
        EXPECT_TRUE(program->running()) << log();

        ASSERT_TRUE(fake->exitApp("ed"));
        EXPECT_EQ(program->wait(scaled(10s)), 0) << log();
        EXPECT_EQ(fake->requests().back(), "/dispatch exit");
    }

    // Heading and title as the user and the app gave them, markup characters included, drawn as text.
    TEST_F(COverlayTest, HeadingAndTitleAreShownLiterally) {
        startSway();
        ASSERT_TRUE(session);
        struct SMeasure {
            int heading = -1, title = -1;
        };
        auto measure = [&](const std::vector<std::string>& args, const std::string& titleJson) {
            SMeasure m;
            startFake(R"({"apps": [{"label": "ed", "child": false, "windows": [{"class": "ed", "onClose": "ignore", "title": )" +
                      titleJson + "}]}]}");
            if (!fake) return m;
            startProgram(args);
            EXPECT_TRUE(waitForOverlay("HEADLESS-1")) << log();
            // Class, title, and what was done to the app.
            const SImage img     = waitForRowLines("HEADLESS-1", 3);
            const auto   heading = inkLines(img, HD.heading);
            const auto   list    = inkLines(img, HD.rowTexts);
            if (heading.size() == 1) m.heading = heading[0].right;
            if (list.size() == 3) m.title = list[1].right;
            EXPECT_TRUE(fake->exitApp("ed"));
            EXPECT_EQ(program->wait(scaled(10s)), 0) << log();
            program.reset();
            fake.reset();
            return m;
        };

        const SMeasure plain  = measure({}, R"("a")");
        const SMeasure markup = measure({"--top-label", "Bye <b>now</b> & <i>then"}, R"("a < b & <c> </i>")");
        ASSERT_GT(plain.heading, 0);
        ASSERT_GT(plain.title, 0);
        ASSERT_GT(markup.heading, 0);
        ASSERT_GT(markup.title, 0);
        // "a" is a few pixels wide; "a < b & <c> </i>" is well over a hundred, every character drawn.
        EXPECT_GT(markup.title - plain.title, 80) << plain.title << " vs " << markup.title;
        // "Shutting down..." against a longer heading whose tags are text.
        EXPECT_GT(markup.heading - plain.heading, 60) << plain.heading << " vs " << markup.heading;
    }

    // What the user typed and what the apps report is drawn character for character, tags included: each line on
    // the screen is as wide as its literal text, and a title that would be nothing but tags still shows.
    TEST_F(COverlayTest, MarkupLookingTextIsDrawnAsTyped) {
        startSway();
        startFake(R"({"apps": [
            {"label": "one", "child": false, "windows": [{"class": "<i>ed</i>", "title": "<i></i>", "onClose": "ignore"}]},
            {"label": "two", "child": false, "windows": [{"class": "ed", "title": "Report <i>draft</i> v2 </i> end", "onClose": "ignore"}]}]})");
        ASSERT_TRUE(session && fake);
        startProgram({"--top-label", "<i>Bye</i>"});
        ASSERT_TRUE(waitForOverlay("HEADLESS-1")) << log();

        // Class, title and state of each row, once both rows show their state.
        SImage                img;
        std::vector<SInkLine> rows;
        EXPECT_TRUE(waitUntil(
            [&] {
                img  = shot("HEADLESS-1");
                rows = inkLines(img, HD.rowTexts);
                return rows.size() == 6;
            },
            scaled(5s)))
            << rows.size() << " lines in the list";
        const auto heading = inkLines(img, HD.heading);
        ASSERT_EQ(heading.size(), 1u);
        ASSERT_EQ(rows.size(), 6u);

        const auto literalWidth = [](const std::string& text, Zorbtoolkit::eSizingBase font, bool italic) {
            return Zorbtoolkit::CTextBuilder::begin()
                ->text(text)
                ->literal(true)
                ->italic(italic)
                ->fontSize({font, 1.F})
                ->commence()
                ->intrinsicSize(INFINITY)
                .x;
        };
        // Ink ends a pixel or two inside the text's advance; any tag hidden would take 20 px or more.
        const auto expectWidth = [](int left, const SInkLine& line, double expected) { EXPECT_NEAR(line.right + 1 - left, expected, 6); };
        const int  rowLeft     = HD.list.x;
        expectWidth(HD.heading.x, heading[0], literalWidth("<i>Bye</i>", Zorbtoolkit::FONT_H1, false));
        expectWidth(rowLeft, rows[0], literalWidth("<i>ed</i>", Zorbtoolkit::FONT_H3, false));
        expectWidth(rowLeft, rows[1], literalWidth("<i></i>", Zorbtoolkit::FONT_TEXT, true));
        expectWidth(rowLeft, rows[4], literalWidth("Report <i>draft</i> v2 </i> end", Zorbtoolkit::FONT_TEXT, true));

        ASSERT_TRUE(fake->exitApp("one") && fake->exitApp("two"));
        EXPECT_EQ(program->wait(scaled(10s)), 0) << log();
    }

    // A 3000-character heading takes two lines: everything below it moves down by that one line and no more, and
    // Cancel is where it always is.
    TEST_F(COverlayTest, LongHeadingLeavesTheListAndTheButtonsInPlace) {
        startSway();
        ASSERT_TRUE(session);
        // The text lines of the panel left of the rows' buttons, once the row shows its state; then Cancel.
        const SRect texts{HD.panel.x, HD.panel.y, HD.rowTexts.x + HD.rowTexts.w - HD.panel.x, HD.cancel.y - HD.panel.y};
        auto        linesWith = [&](const std::string& heading) {
            std::vector<SInkLine> lines;
            startFake(
                       R"({"apps": [{"label": "ed", "child": false, "windows": [{"class": "ed", "title": "notes", "onClose": "ignore"}]}]})");
            if (!fake) return lines;
            startProgram({"--top-label", heading});
            EXPECT_TRUE(waitForOverlay("HEADLESS-1")) << log();
            SImage img;
            waitUntil(
                [&] {
                    img = shot("HEADLESS-1");
                    return textInk(img, HD.list) > 0 && inkLines(img, HD.rowTexts).size() == 3;
                },
                scaled(5s));
            lines = inkLines(img, texts);
            clickAt(HD.cancelAt);
            EXPECT_EQ(program->wait(scaled(5s)), CANCELLED) << "Cancel did not end the program";
            EXPECT_TRUE(fake->requestsStartingWith("/dispatch exit").empty());
            program.reset();
            fake.reset();
            pointer.reset();
            return lines;
        };
        std::string heading;
        while (heading.size() < 3000)
            heading += "Goodbye and thank you for all the work ";
        const auto usual = linesWith("Shutting down...");
        const auto cut   = linesWith(heading.substr(0, 3000));

        const auto describe = [](const std::vector<SInkLine>& lines) {
            std::string out;
            for (const auto& l : lines)
                out += fmt::format(" {}-{}", l.top, l.bottom);
            return out;
        };
        ASSERT_GE(usual.size(), 4u) << describe(usual);
        ASSERT_EQ(cut.size(), usual.size() + 1) << describe(usual) << " against" << describe(cut);
        const int pitch = cut[1].top - cut[0].top;
        EXPECT_GT(pitch, 25);
        EXPECT_LT(pitch, 45);
        // The waiting message and the row's three lines, each one heading line lower.
        for (size_t i = 1; i < usual.size(); ++i)
            EXPECT_NEAR(cut[i + 1].top - usual[i].top, pitch, 2) << describe(usual) << " against" << describe(cut);
    }

    TEST_F(COverlayTest, VanishedSocketIsLoggedAndTheShutdownCanStillBeCancelled) {
        startSway();
        startFake(R"({"apps": [{"label": "ed", "child": false, "windows": [{"class": "ed", "onClose": "ignore"}]}]})");
        ASSERT_TRUE(session && fake);
        startProgram({});
        ASSERT_TRUE(waitForOverlay("HEADLESS-1")) << log();
        waitForListInk("HEADLESS-1", 50);

        auto answer = fake->control("vanish");
        ASSERT_TRUE(answer && *answer == "ok") << (answer ? *answer : answer.error());
        ASSERT_TRUE(waitForLog("Couldn't get clients from socket", scaled(5s))) << log();
        // It keeps ticking (each refresh fails at once) without hanging the overlay.
        EXPECT_TRUE(program->waitForOutputCount("Couldn't get clients from socket", 2, scaled(2s))) << log();
        EXPECT_TRUE(program->running());

        const auto clicked = std::chrono::steady_clock::now();
        clickAt(HD.cancelAt);
        EXPECT_EQ(program->wait(scaled(5s)), CANCELLED) << log();
        EXPECT_LT(std::chrono::steady_clock::now() - clicked, scaled(3s));
        EXPECT_TRUE(fake->isAlive("ed"));
    }

    // A window beneath the overlay never shows through the panel: the overlay over a full-screen app and over an
    // empty workspace is the same inside the panel, while the veil around it lets each screen show through.
    TEST_F(COverlayTest, NoWindowShowsThroughThePanel) {
        startSway();
        ASSERT_TRUE(session);
        auto app = session->spawnClient({"/usr/bin/python3", ZORB_IN_WINDOW_APP}, {"GDK_BACKEND=wayland", "NO_AT_BRIDGE=1"});
        ASSERT_TRUE(app) << app.error();
        ASSERT_TRUE((*app)->waitForOutput("ready", scaled(20s))) << (*app)->output();
        ASSERT_TRUE(waitUntil(
            [&] {
                return session->swaymsg({"[title=\"draft.txt - Notes\"]", "fullscreen", "enable"}).has_value();
            },
            scaled(5s)));
        ASSERT_TRUE((*app)->waitForOutput("fullscreen", scaled(10s))) << (*app)->output();
        const SImage bare = settledShot("HEADLESS-1");
        startFake(fmt::format(R"({{"mirrorSway": "{}"}})", session->swaySocket()));
        ASSERT_TRUE(fake);
        startProgram({});
        ASSERT_TRUE((*app)->waitForOutput("asking", scaled(10s))) << (*app)->output() << log();
        // The overlay is up once the veil dims the app (the app's light window would pass for the heading's ink).
        const SRect veil{0, 0, HD.panel.x, HD.panel.y + HD.panel.h};
        const auto  dimmed = [&](const SImage& img) {
            return img.countDifferent(bare, veil.x, veil.y, veil.w, veil.h, 40) > static_cast<size_t>(veil.w) * veil.h * 9 / 10;
        };
        ASSERT_TRUE(waitUntil([&] { return dimmed(shot("HEADLESS-1")); }, scaled(15s))) << log();

        const auto shownOn = [&](const char* workspace, const SImage& other) {
            EXPECT_TRUE(session->swaymsg({"workspace", workspace}).has_value());
            // Until the veil shows the other screen beneath it, then until the frame after that is drawn.
            waitUntil([&] { return shot("HEADLESS-1").countDifferent(other, veil.x, veil.y, veil.w, veil.h, 2) > 0; }, scaled(5s));
            return settledShot("HEADLESS-1");
        };
        // Inside the panel, its rounded corners and the rows of pixels it only partly covers aside.
        const int   r = Zorbtoolkit::CPalette::defaultPalette().rounding + 1;
        const SRect across{HD.panel.x + 1, HD.panel.y + r, HD.panel.w - 2, HD.panel.h - 2 * r};
        const SRect down{HD.panel.x + r, HD.panel.y + 1, HD.panel.w - 2 * r, HD.panel.h - 2};
        const auto  panelDifference = [&](const SImage& a, const SImage& b) {
            return a.countDifferent(b, across.x, across.y, across.w, across.h, 2) + a.countDifferent(b, down.x, down.y, down.w, down.h, 2);
        };
        // The rows may still change while the shots are taken (a state line, a close round, a name or an icon
        // that arrives): over the app, then over nothing, then over the app again, until the two shots over
        // the app show the same panel. Then nothing in it changed meanwhile, and the shot over nothing must
        // show that panel too.
        SImage overApp = settledShot("HEADLESS-1"), overNothing, overAppAgain;
        for (int attempt = 0; attempt < 5; ++attempt) {
            overNothing  = shownOn("2", overApp);
            overAppAgain = shownOn("1", overNothing);
            if (panelDifference(overApp, overAppAgain) == 0) break;
            overApp = overAppAgain;
        }
        ASSERT_EQ(panelDifference(overApp, overAppAgain), 0u) << "the panel never stood still for three shots" << log();
        const size_t veilPixels = static_cast<size_t>(veil.w) * veil.h;
        EXPECT_GT(overApp.countDifferent(overNothing, veil.x, veil.y, veil.w, veil.h, 2), veilPixels * 9 / 10) << "the veil hides the app";
        EXPECT_EQ(overApp.countDifferent(overNothing, across.x, across.y, across.w, across.h, 2), 0u);
        EXPECT_EQ(overApp.countDifferent(overNothing, down.x, down.y, down.w, down.h, 2), 0u);

        EXPECT_TRUE(session->swaymsg({"workspace", "1"}).has_value());
        clickAt(HD.cancelAt);
        EXPECT_EQ(program->wait(scaled(10s)), CANCELLED) << log();
    }
} // namespace
