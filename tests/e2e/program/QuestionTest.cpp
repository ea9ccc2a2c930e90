// SPDX-License-Identifier: MIT
// Apps that answer a close request with a question of their own ("Save changes?"): the overlay steps
// aside to a bar at the top of each output while one is open, comes back once it is answered, and
// never stacks a second question on an open one; and the overlay's keys.
#include "ProgramHarness.hpp"

#include <zorbtoolkit/ElementTree.hpp>

#include <fmt/format.h>

#include <thread>

using namespace ZorbTest;
using namespace std::chrono_literals;

namespace {
    constexpr int W = 1280, H = 720;
    // The bar's strip, in whole pixels.
    constexpr int BAR_H = static_cast<int>(BAR_HEIGHT);

    // Where the bar's line ends, laid out by the toolkit with this text, and where its buttons begin.
    struct SLineSpan {
        int right = 0, buttonsLeft = 0;
    };

    SLineSpan barLineSpan(const std::string& line) {
        struct SHost : Zorbtoolkit::IElementHost {
            void                  requestRedraw() override {}
            Zorbtoolkit::CPalette palette() const override { return Zorbtoolkit::CPalette::defaultPalette(); }
        } host;
        Zorbtoolkit::CElementTree tree(&host);
        SBarTree                  bar = buildBarTree(
                             {.line = line, .palette = Zorbtoolkit::CPalette::defaultPalette, .onShowList = {}, .onForceQuit = {}, .onCancel = {}});
        bar.attachTo(tree.root());
        tree.setSize({W, BAR_HEIGHT});
        const auto* text   = tree.layout().find(bar.lineText.get());
        const auto* button = tree.layout().find(bar.showListButton.get());
        EXPECT_TRUE(text && button);
        if (!text || !button) return {};
        return {static_cast<int>(text->box.x + bar.lineText->intrinsicSize(W).x), static_cast<int>(button->box.x)};
    }

    class CQuestionTest : public CProgramTest {
    protected:
        // What one screenshot shows, against the bare output taken before the program started.
        enum eFace { FACE_NONE, FACE_BAR, FACE_FULL, FACE_OTHER };

        eFace faceOf(const SImage& img) const {
            // The pointer's cursor, when there is one, may differ from the bare screen in a few pixels.
            constexpr size_t SPECKS = 400;
            const size_t     strip  = img.countDifferent(bare, 0, 0, W, BAR_H, 2);
            const size_t     below  = img.countDifferent(bare, 0, BAR_H, W, H - BAR_H, 2);
            if (below > static_cast<size_t>(W) * (H - BAR_H) * 9 / 10) return FACE_FULL;
            if (below <= SPECKS && strip > static_cast<size_t>(W) * BAR_H * 9 / 10) return FACE_BAR;
            if (below <= SPECKS && strip <= SPECKS) return FACE_NONE;
            return FACE_OTHER;
        }

        // Polls screenshots until `face` shows; the time it was first seen.
        std::optional<std::chrono::steady_clock::time_point> waitForFace(eFace face, std::chrono::milliseconds timeout) {
            std::optional<std::chrono::steady_clock::time_point> seen;
            waitUntil(
                [&] {
                    const auto before = std::chrono::steady_clock::now();
                    last              = shot("HEADLESS-1");
                    if (faceOf(last) == face) seen = before;
                    return seen.has_value();
                },
                timeout);
            return seen;
        }

        // Until the program shows a face of its own, the full overlay or the bar: an app that asks at once may
        // replace the full overlay with the bar before any screenshot has seen the full one.
        void startWithBareShot(const std::string& scenario, const std::vector<std::string>& args = {}) {
            startSway();
            ASSERT_TRUE(session);
            bare = shot("HEADLESS-1");
            startFake(scenario);
            ASSERT_TRUE(fake);
            startProgram(args);
            ASSERT_TRUE(waitUntil(
                [&] {
                    last = shot("HEADLESS-1");
                    return faceOf(last) == FACE_FULL || faceOf(last) == FACE_BAR;
                },
                scaled(15s)))
                << "no overlay; face " << faceOf(last) << "; " << log();
        }

        // The screen once a real app's window covers it and its first frames are all shown. The app says it
        // has painted when it has committed its frame; the compositor may show that frame later, so the
        // screen itself is watched until it is no longer the empty desktop.
        SImage appShownShot(const SImage& desktop) {
            const size_t most = static_cast<size_t>(W) * H * 9 / 10;
            EXPECT_TRUE(waitUntil([&] { return shot("HEADLESS-1").countDifferent(desktop, 0, 0, W, H, 40) > most; }, scaled(10s)))
                << "the app's window never covered the screen";
            return settledShot("HEADLESS-1");
        }

        size_t closesOf(const std::string& address) const {
            return fake->requestsStartingWith("/dispatch closewindow address:" + address).size();
        }

        // wtype with a pause first: its keyboard is new to the seat, and the program has to bind it and
        // read its keymap before the keys come.
        void type(std::vector<std::string> keys) {
            std::vector<std::string> argv = {"wtype", "-s", std::to_string(scaled(400ms).count())};
            argv.insert(argv.end(), keys.begin(), keys.end());
            auto child = session->spawnClient(argv);
            ASSERT_TRUE(child) << child.error();
            ASSERT_EQ((*child)->wait(scaled(10s)), 0) << (*child)->output();
        }

        // One of our GTK 3 apps on the session, once it says it is ready.
        std::unique_ptr<CChildProcess> spawnGtkApp(const std::vector<std::string>& argv) {
            auto app = session->spawnClient(argv, {"GDK_BACKEND=wayland", "NO_AT_BRIDGE=1"});
            EXPECT_TRUE(app) << app.error();
            if (!app) return nullptr;
            EXPECT_TRUE((*app)->waitForOutput("ready", scaled(20s))) << (*app)->output();
            return std::move(*app);
        }

        // The editor that asks inside its own window, full screen (its "Discard" is then the lower third of the
        // output's right half), the bare screen taken once it is shown, then the stand-in mirroring sway and
        // the program over it.
        void startOverTheInWindowEditor(std::unique_ptr<CChildProcess>& app) {
            startSway();
            ASSERT_TRUE(session);
            const SImage desktop = shot("HEADLESS-1");
            app                  = spawnGtkApp({"/usr/bin/python3", ZORB_IN_WINDOW_APP});
            ASSERT_TRUE(app);
            ASSERT_TRUE(waitUntil(
                [&] {
                    return session->swaymsg({"[title=\"draft.txt - Notes\"]", "fullscreen", "enable"}).has_value();
                },
                scaled(5s)));
            // The screen to compare with is the app drawn full screen, not the frame before it.
            ASSERT_TRUE(app->waitForOutput("fullscreen", scaled(10s))) << app->output();
            bare = appShownShot(desktop);
            startFake(fmt::format(R"({{"mirrorSway": "{}"}})", session->swaySocket()));
            ASSERT_TRUE(fake);
            startProgram({});
        }

        // The bar drawn along the top, and the output's left half below it as it was before the program
        // started (the in-window question only ever covers the right half).
        bool barBesideBareLeftHalf() {
            last = shot("HEADLESS-1");
            return last.countDifferent(bare, 0, 0, W, BAR_H, 40) > static_cast<size_t>(W) * BAR_H * 9 / 10 &&
                   textInk(last, {0, 0, W, BAR_H}) > 100 &&
                   last.countDifferent(bare, 0, BAR_H, W / 2, H - BAR_H, 40) < static_cast<size_t>(W / 2) * (H - BAR_H) / 100;
        }

        std::vector<double> closeTimes() const {
            std::vector<double> times;
            for (const auto& r : fake->requestRecords())
                if (r.text.starts_with("/dispatch closewindow")) times.push_back(r.time);
            return times;
        }

        SImage bare, last;
    };

    // The editor asks a while after its close request, over a full overlay already shown; a second app
    // keeps the shutdown waiting after the editor has gone.
    std::string askingEditor(std::chrono::milliseconds askAfter) {
        return fmt::format(R"({{"apps": [
            {{"label": "ed", "child": false, "windows": [{{"label": "ed", "address": "0xed1", "class": "org.example.TextEditor",
              "title": "notes.txt - Text Editor", "onClose": "ask", "askTitle": "Save changes?", "closeDelayMs": {}}}]}},
            {{"label": "other", "child": false, "onSigterm": "ignore",
              "windows": [{{"address": "0x0b1", "class": "other", "onClose": "ignore"}}]}}]}})",
                           askAfter.count());
    }

    TEST_F(CQuestionTest, BarStepsAsideForTheQuestionAndTheOverlayReturnsAfterTheAnswer) {
        const auto askAfter = scaled(1500ms);
        startWithBareShot(askingEditor(askAfter));
        ASSERT_TRUE(waitForFace(FACE_FULL, scaled(5s))) << "no full overlay before the question";
        ASSERT_TRUE(fake->waitForRequest("/dispatch closewindow address:0xed1", scaled(5s)));
        double closedAt = 0;
        for (const auto& r : fake->requestRecords())
            if (r.text == "/dispatch closewindow address:0xed1") closedAt = r.time;

        // The bar: its 48 px strip drawn, with text on it, and every pixel below it the bare output's.
        const auto barSeen = waitForFace(FACE_BAR, scaled(5s));
        ASSERT_TRUE(barSeen) << "face " << faceOf(last);
        EXPECT_GT(textInk(last, {0, 0, W, BAR_H}), 100u) << "the bar's line";
        // Well inside the 4.65 s re-close cycle: the face follows every tick's refresh. (The figure itself,
        // a tick plus a frame, is measured in bench/question.)
        const double askedAt = closedAt + static_cast<double>(askAfter.count()) / 1000;
        EXPECT_LT(std::chrono::duration<double>(barSeen->time_since_epoch()).count() - askedAt, scaled(1500ms).count() / 1000.0);
        EXPECT_TRUE(program->running());

        // The user chose not to save: the editor goes, the full overlay is back for the app still running.
        ASSERT_TRUE(fake->answerQuestion("ed", true));
        ASSERT_TRUE(fake->waitForAppExit("ed", scaled(5s)));
        ASSERT_TRUE(waitForFace(FACE_FULL, scaled(3s))) << "face " << faceOf(last);
        // Under a slow wrapper the question may come after a re-close, or in the tick of one, before its refresh
        // could see it; what counts is that none follows once a refresh has (a tick after it).
        const double noticedAt         = askedAt + std::chrono::duration<double>(scaled(300ms)).count();
        size_t       closesWhileAsking = 0;
        for (const auto& r : fake->requestRecords())
            if (r.text == "/dispatch closewindow address:0xed1" && r.time > noticedAt) ++closesWhileAsking;
        EXPECT_EQ(closesWhileAsking, 0u) << "the open question was never answered by a close request";

        ASSERT_TRUE(fake->exitApp("other"));
        EXPECT_EQ(program->wait(scaled(10s)), 0) << log();
        EXPECT_EQ(fake->requests().back(), "/dispatch exit");
    }

    // 15 s, three re-close cycles: the open question of an app that stacks dialogs gets no second close
    // request, an app whose user kept it open gets none either, and the app beside them is re-closed.
    TEST_F(CQuestionTest, AskingAndKeptOpenAppsAreNotReclosed) {
        startWithBareShot(R"({"apps": [
            {"label": "stack", "child": false, "windows": [{"label": "stack", "address": "0x5a1", "class": "stack", "title": "tabs", "onClose": "ask-stack", "askTitle": "Close 5 tabs?"}]},
            {"label": "keeper", "child": false, "windows": [{"label": "keeper", "address": "0x4e1", "class": "keeper", "title": "draft", "onClose": "ask", "askTitle": "Save changes?"}]},
            {"label": "stubborn", "child": false, "onSigterm": "ignore", "windows": [{"address": "0x5b1", "class": "stubborn", "title": "stuck", "onClose": "ignore"}]}]})");
        ASSERT_TRUE(waitForFace(FACE_BAR, scaled(5s))) << "face " << faceOf(last);
        // The keeper's user chose Cancel in its dialog: it stays, kept open.
        ASSERT_TRUE(fake->answerQuestion("keeper", false));

        ASSERT_TRUE(fake->waitForRequest("/dispatch closewindow address:0x5b1", scaled(16s), 4)) << log();
        EXPECT_EQ(closesOf("0x5a1"), 1u) << "a second close request reached the open question";
        EXPECT_EQ(closesOf("0x4e1"), 1u) << "the kept-open app was closed again";
        EXPECT_TRUE(fake->isAlive("stack") && fake->isAlive("keeper") && fake->isAlive("stubborn"));
        EXPECT_EQ(fake->eventCount("keeper", "SIGTERM") + fake->eventCount("stack", "SIGTERM"), 0u);
        // The stack's one question is still open, so the bar still shows.
        EXPECT_EQ(faceOf(shot("HEADLESS-1")), FACE_BAR);
        EXPECT_TRUE(program->running());

        // "Show list", then the kept-open row's "Close": it is asked once more, and asks again.
        clickAt(barButtonAt(W, "tabs asks: Close 5 tabs?", &SBarTree::showListButton));
        ASSERT_TRUE(waitForFace(FACE_FULL, scaled(3s))) << "face " << faceOf(last);
        const std::vector<SAppRow> rows = {
            {.appClass = "stack", .title = "tabs", .stateText = "asks: Close 5 tabs?", .offersForceQuit = true},
            {.appClass = "keeper", .title = "draft", .stateText = "kept open", .offersForceQuit = true, .offersClose = true},
            {.appClass = "stubborn", .title = "stuck", .stateText = "asked again", .offersForceQuit = true, .offersShow = true}};
        clickAt(rowButtonAt(W, H, rows, 1, &SAppListApp::closeButton));
        ASSERT_TRUE(fake->waitForRequest("/dispatch closewindow address:0x4e1", scaled(3s), 2)) << log();
        // Its new question brings the bar back.
        EXPECT_TRUE(waitForFace(FACE_BAR, scaled(3s))) << "face " << faceOf(last);
        EXPECT_EQ(closesOf("0x5a1"), 1u);
    }

    // The full overlay takes the keyboard: Escape is Cancel.
    TEST_F(CQuestionTest, EscapeCancels) {
        startWithBareShot(
            R"({"apps": [{"label": "ed", "child": false, "onSigterm": "ignore", "windows": [{"class": "ed", "onClose": "ignore"}]}]})");
        ASSERT_TRUE(waitForFace(FACE_FULL, scaled(5s)));
        type({"-k", "Escape"});
        EXPECT_EQ(program->wait(scaled(10s)), CANCELLED) << log();
        EXPECT_TRUE(fake->requestsStartingWith("/dispatch exit").empty());
        EXPECT_TRUE(fake->isAlive("ed"));
    }

    // Tab from nothing reaches the first row's "Show", the next Tab its "Force quit"; Shift+Tab from nothing the
    // overlay's own "Force quit".
    TEST_F(CQuestionTest, TabToForceQuitThenEnter) {
        startWithBareShot(R"({"apps": [
            {"label": "first", "child": false, "onSigterm": "ignore", "windows": [{"class": "first", "onClose": "ignore"}]},
            {"label": "second", "child": false, "onSigterm": "ignore", "windows": [{"class": "second", "onClose": "ignore"}]}]})");
        ASSERT_TRUE(waitForFace(FACE_FULL, scaled(5s)));
        type({"-k", "Tab", "-k", "Tab", "-k", "Return"});
        ASSERT_TRUE(fake->waitForAppExit("first", scaled(5s))) << log();
        EXPECT_TRUE(fake->isAlive("second"));
        EXPECT_TRUE(program->running());
        EXPECT_EQ(fake->eventCount("first", "EXIT"), 0u) << "killed, not closed";

        type({"-M", "shift", "-k", "Tab", "-m", "shift", "-k", "Return"});
        EXPECT_EQ(program->wait(scaled(10s)), 0) << log();
        EXPECT_TRUE(fake->waitForAppExit("second", scaled(5s)));
        EXPECT_EQ(fake->requests().back(), "/dispatch exit");
    }

    // Stubborn apps, re-closed once: each row offers "Show" (the overlay steps aside for that app until
    // "Show list") and its own "Force quit" (that app alone).
    TEST_F(CQuestionTest, RowButtonsShowStepsAsideShowListReturnsForceQuitKillsOnlyItsApp) {
        startWithBareShot(R"({"apps": [
            {"label": "first", "child": false, "onSigterm": "ignore", "windows": [{"address": "0xf1", "class": "first", "title": "one", "onClose": "ignore"}]},
            {"label": "second", "child": false, "onSigterm": "ignore", "windows": [{"address": "0xf2", "class": "second", "title": "two", "onClose": "ignore"}]}]})");
        ASSERT_TRUE(fake->waitForRequest("/dispatch closewindow address:0xf2", scaled(10s), 2)) << "no re-close";
        const std::vector<SAppRow> rows = {
            {.appClass = "first", .title = "one", .stateText = "asked again", .offersForceQuit = true, .offersShow = true},
            {.appClass = "second", .title = "two", .stateText = "asked again", .offersForceQuit = true, .offersShow = true}};
        // The rebuilt rows are on the screen (class, title and state each) before we aim at them.
        const SOverlayLayout full = SOverlayLayout::of(W, H);
        ASSERT_TRUE(waitUntil([&] { return inkLines(shot("HEADLESS-1"), full.rowTexts).size() == 6; }, scaled(3s)));

        clickAt(rowButtonAt(W, H, rows, 0, &SAppListApp::showButton));
        ASSERT_TRUE(waitForFace(FACE_BAR, scaled(3s))) << "face " << faceOf(last);
        EXPECT_GT(textInk(last, {0, 0, W, BAR_H}), 100u);

        clickAt(barButtonAt(W, "one has not closed yet", &SBarTree::showListButton));
        ASSERT_TRUE(waitForFace(FACE_FULL, scaled(3s))) << "face " << faceOf(last);
        // Stepping aside sent nothing and killed nothing.
        EXPECT_TRUE(fake->isAlive("first") && fake->isAlive("second"));

        clickAt(rowButtonAt(W, H, rows, 1, &SAppListApp::forceQuitButton));
        ASSERT_TRUE(fake->waitForAppExit("second", scaled(5s))) << log();
        EXPECT_EQ(fake->eventCount("second", "EXIT"), 0u) << "killed, not closed";
        // That row's Force quit is for its app alone: the other one is still there half a second later.
        std::this_thread::sleep_for(scaled(500ms));
        EXPECT_TRUE(fake->isAlive("first"));
        EXPECT_TRUE(program->running());
        EXPECT_TRUE(fake->requestsStartingWith("/dispatch exit").empty());

        ASSERT_TRUE(fake->exitApp("first"));
        EXPECT_EQ(program->wait(scaled(10s)), 0) << log();
        EXPECT_EQ(fake->requests().back(), "/dispatch exit");
    }

    // Two more clicks 150 and 400 ms after a row's "Force quit", with the pointer left where it was: the row
    // keeps its place, offering nothing, after its app has gone, so the next app's "Force quit" never comes
    // under the pointer.
    TEST_F(CQuestionTest, RepeatedClicksOnARowsForceQuitKillOnlyItsApp) {
        startWithBareShot(R"({"apps": [
            {"label": "first", "child": false, "onSigterm": "ignore", "windows": [{"address": "0xf1", "class": "first", "title": "one", "onClose": "ignore"}]},
            {"label": "second", "child": false, "onSigterm": "ignore", "windows": [{"address": "0xf2", "class": "second", "title": "two", "onClose": "ignore"}]}]})");
        const std::vector<SAppRow> rows = {
            {.appClass = "first", .title = "one", .stateText = "closing", .offersForceQuit = true, .offersShow = true},
            {.appClass = "second", .title = "two", .stateText = "closing", .offersForceQuit = true, .offersShow = true}};
        const SOverlayLayout full = SOverlayLayout::of(W, H);
        ASSERT_TRUE(waitUntil([&] { return inkLines(shot("HEADLESS-1"), full.rowTexts).size() == 6; }, scaled(3s)));

        clickAt(rowButtonAt(W, H, rows, 0, &SAppListApp::forceQuitButton));
        const auto first = std::chrono::steady_clock::now();
        for (const auto after : {150ms, 400ms}) {
            std::this_thread::sleep_until(first + after);
            ASSERT_TRUE(pointer->click());
        }
        ASSERT_TRUE(fake->waitForAppExit("first", scaled(5s))) << log();
        // A SIGKILL from the later clicks would have ended it at once; this is how long it may take to show.
        std::this_thread::sleep_for(scaled(500ms));
        EXPECT_TRUE(fake->isAlive("second"));
        EXPECT_TRUE(program->running());

        ASSERT_TRUE(fake->exitApp("second"));
        EXPECT_EQ(program->wait(scaled(10s)), 0) << log();
        EXPECT_EQ(fake->requests().back(), "/dispatch exit");
    }

    // A real GTK 3 editor whose close opens a modal "Save changes?" dialog, listed through the stand-in's
    // sway mirror: the bar makes way for the dialog, whose button then takes the virtual pointer's click.
    TEST_F(CQuestionTest, RealToolkitDialogIsAnsweredBesideTheBar) {
        startSway();
        ASSERT_TRUE(session);
        const SImage desktop = shot("HEADLESS-1");
        auto         app     = session->spawnClient({"/usr/bin/python3", ZORB_SAVE_DIALOG_APP}, {"GDK_BACKEND=wayland", "NO_AT_BRIDGE=1"});
        ASSERT_TRUE(app) << app.error();
        ASSERT_TRUE((*app)->waitForOutput("ready", scaled(20s))) << (*app)->output();
        // The bare shot shows the editor as it stays.
        bare = appShownShot(desktop);
        startFake(fmt::format(R"({{"mirrorSway": "{}"}})", session->swaySocket()));
        ASSERT_TRUE(fake);
        startProgram({});

        ASSERT_TRUE((*app)->waitForOutput("asking", scaled(10s))) << (*app)->output() << log();
        // A known place for the dialog, well below the bar: its buttons share its height, the last at the bottom.
        ASSERT_TRUE(waitUntil(
            [&] {
                return session
                    ->swaymsg({"[title=\"Save changes?\"]", "floating", "enable,", "resize", "set", "480", "360,", "move", "absolute",
                               "position", "400", "240"})
                    .has_value();
            },
            scaled(5s)));
        // The dark bar over the editor's light header, and left of the dialog the editor as it was: the bar
        // covers its strip and nothing else. (A tolerance well above the shade a toolkit gives an unfocused window.)
        const auto barShown = [&] {
            last = shot("HEADLESS-1");
            return last.countDifferent(bare, 0, 0, W, BAR_H, 40) > static_cast<size_t>(W) * BAR_H * 9 / 10 &&
                   textInk(last, {0, 0, W, BAR_H}) > 100;
        };
        ASSERT_TRUE(waitUntil(barShown, scaled(5s))) << log();
        EXPECT_LT(last.countDifferent(bare, 0, BAR_H, 400, H - BAR_H, 40), static_cast<size_t>(400) * (H - BAR_H) / 100)
            << "something drawn below the bar";
        EXPECT_TRUE(program->running());

        clickAt({640, 240 + 360 - 30});
        ASSERT_TRUE((*app)->waitForOutput("answer: close without saving", scaled(10s))) << (*app)->output();
        EXPECT_EQ((*app)->wait(scaled(10s)), 0) << (*app)->output();
        EXPECT_EQ(program->wait(scaled(10s)), 0) << log();
        const auto requests = fake->requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back(), "/dispatch exit");
        // The editor was asked once; its question was never closed by a second request.
        EXPECT_EQ(fake->requestsStartingWith("/dispatch closewindow").size(), 1u);
    }

    // An app that draws its question inside its own window: no new window tells the program, so the user
    // goes through the veil to answer it. While the user is at the apps nobody is asked to close again; back
    // at the list, the re-close count starts over.
    TEST_F(CQuestionTest, TheVeilStepsAsideToAQuestionInsideTheAppsWindow) {
        std::unique_ptr<CChildProcess> app;
        startOverTheInWindowEditor(app);
        ASSERT_FALSE(HasFatalFailure());

        ASSERT_TRUE(app->waitForOutput("asking", scaled(10s))) << app->output() << log();
        ASSERT_TRUE(waitForFace(FACE_FULL, scaled(5s))) << "the veil over the question; face " << faceOf(last);

        // A click on the veil, beside the panel: the bar, and below it nothing dimmed.
        clickAt({60, 680});
        ASSERT_TRUE(waitUntil([&] { return barBesideBareLeftHalf(); }, scaled(10s)))
            << "strip " << last.countDifferent(bare, 0, 0, W, BAR_H, 40) << ", its ink " << textInk(last, {0, 0, W, BAR_H})
            << ", changed below it on the left " << last.countDifferent(bare, 0, BAR_H, W / 2, H - BAR_H, 40) << "; " << log();
        const auto asideAt = std::chrono::steady_clock::now();
        // A slow wrapper may let a re-close come before the step-aside; none may come after it.
        const size_t closesAside = closeTimes().size();
        EXPECT_TRUE(program->running());

        // The keyboard is the app's again.
        type({"ok"});
        EXPECT_TRUE(app->waitForOutput("key: k", scaled(5s))) << app->output();
        EXPECT_TRUE(program->running()) << "no key reached the overlay";

        // A re-close cycle is 31 ticks of at least 150 ms (4.65 s): for 6 s, however slow the program, nothing
        // is sent to the app while the user is at it.
        std::this_thread::sleep_until(asideAt + 6s);
        EXPECT_EQ(closeTimes().size(), closesAside) << "a close request while the user is at the apps";

        // "Show list": the full overlay is back, and the next re-close comes a whole cycle (31 ticks of at
        // least 150 ms) after it, not at once.
        clickAt(barButtonAt(W, "draft.txt - Notes has not closed yet", &SBarTree::showListButton));
        const double backAt = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        ASSERT_TRUE(waitForFace(FACE_FULL, scaled(3s))) << "face " << faceOf(last);
        ASSERT_TRUE(fake->waitForRequest("/dispatch closewindow", scaled(10s), closesAside + 1)) << log();
        EXPECT_GE(closeTimes().at(closesAside) - backAt, 4.4) << "the re-close count started again with the list";

        // Through the veil once more, and the in-window "Discard": the app ends, and so does the shutdown.
        const size_t closesBefore = closeTimes().size();
        clickAt({60, 680});
        ASSERT_TRUE(waitUntil([&] { return barBesideBareLeftHalf(); }, scaled(10s))) << log();
        clickAt({960, 600});
        ASSERT_TRUE(app->waitForOutput("answer: discard", scaled(5s))) << app->output();
        EXPECT_EQ(app->wait(scaled(10s)), 0) << app->output();
        EXPECT_EQ(program->wait(scaled(10s)), 0) << log();
        EXPECT_EQ(closeTimes().size(), closesBefore) << "a close request between the step-aside and the answer";
        ASSERT_FALSE(fake->requests().empty());
        EXPECT_EQ(fake->requests().back(), "/dispatch exit");
    }

    // A real GTK 3 dialog whose title is empty: the bar says only that the editor is asking, as our toolkit
    // lays that line out, and not "asks:" followed by nothing.
    TEST_F(CQuestionTest, AnUntitledRealDialogIsNamedByItsAppAlone) {
        startSway();
        ASSERT_TRUE(session);
        auto app = spawnGtkApp({"/usr/bin/python3", ZORB_SAVE_DIALOG_APP, "notes.txt - Text Editor", ""});
        ASSERT_TRUE(app);
        bare = shot("HEADLESS-1");
        startFake(fmt::format(R"({{"mirrorSway": "{}"}})", session->swaySocket()));
        ASSERT_TRUE(fake);
        startProgram({});
        ASSERT_TRUE(app->waitForOutput("asking", scaled(10s))) << app->output() << log();

        const auto says    = barLineSpan("notes.txt - Text Editor is asking you something");
        const auto nothing = barLineSpan("notes.txt - Text Editor asks: ");
        ASSERT_GT(says.right - nothing.right, 40) << "the two lines must be told apart by their length";
        int inkRight = -1;
        ASSERT_TRUE(waitUntil(
            [&] {
                last             = shot("HEADLESS-1");
                const auto lines = inkLines(last, {0, 0, says.buttonsLeft - 4, BAR_H});
                inkRight         = lines.size() == 1 ? lines[0].right : -1;
                return std::abs(inkRight - says.right) <= 4;
            },
            scaled(5s)))
            << "the bar's line ends at " << inkRight << ", not at " << says.right << "; " << log();
    }

    // After a click on the veil the keys are the apps'; a click on the bar itself gives them to it: Tab moves
    // across its buttons, Return on "Show list" brings the list back, and so does Escape. Each new bar leaves
    // the keys where they are until it is clicked.
    TEST_F(CQuestionTest, AClickOnTheBarGivesItTheKeys) {
        std::unique_ptr<CChildProcess> app;
        startOverTheInWindowEditor(app);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(app->waitForOutput("asking", scaled(10s))) << app->output() << log();

        const SPoint barLine{40, BAR_H / 2};
        for (const bool byEscape : {false, true}) {
            SCOPED_TRACE(byEscape ? "Escape" : "Return on \"Show list\"");
            ASSERT_TRUE(waitForFace(FACE_FULL, scaled(5s))) << "face " << faceOf(last);
            clickAt({60, 680});
            ASSERT_TRUE(waitUntil([&] { return barBesideBareLeftHalf(); }, scaled(10s))) << log();
            // The new bar took no keys: they reach the app.
            const std::string key = byEscape ? "j" : "k";
            type({key});
            EXPECT_TRUE(app->waitForOutput("key: " + key, scaled(5s))) << app->output();

            clickAt(barLine);
            if (byEscape)
                type({"-k", "Escape"});
            else
                type({"-k", "Tab", "-k", "Tab", "-M", "shift", "-k", "Tab", "-m", "shift", "-k", "Return"});
            EXPECT_TRUE(waitForFace(FACE_FULL, scaled(5s))) << "face " << faceOf(last) << "; " << log();
            EXPECT_TRUE(program->running()) << "Force quit or Cancel pressed instead";
        }
        EXPECT_EQ(app->output().find("key: Tab"), std::string::npos) << "keys for the bar reached the app";
        EXPECT_EQ(app->output().find("key: Escape"), std::string::npos) << "keys for the bar reached the app";

        type({"-k", "Escape"});
        EXPECT_EQ(program->wait(scaled(10s)), CANCELLED) << log();
    }
} // namespace
