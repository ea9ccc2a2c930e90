// SPDX-License-Identifier: MIT
// Questions, the two faces, the rows' buttons and the keyboard, counted in ticks.

#include "ControllerFixture.hpp"

using namespace StateTest;
using namespace UiTest;

namespace {
    // An editor with unsaved changes: a close request opens its "Save changes?" dialog.
    std::string askingApp(std::string_view label, std::string_view title, int dialogDelayMs = 0) {
        return fmt::format(R"({{"label": "{0}", "child": false, "windows": [{{"label": "{0}", "title": "{1}", "onClose": "ask",
                              "askTitle": "Save changes?", "closeDelayMs": {2}}}]}})",
                           label, title, dialogDelayMs);
    }

    const std::string EDITOR = askingApp("editor", "notes.txt - Text Editor");

    class CFaceTest : public CControllerTest {
    protected:
        // The face on every overlay: each a bar with this line (empty: each the full overlay).
        void expectFaces(std::string_view barLine) const {
            ASSERT_FALSE(g_ui->overlays().empty());
            for (const auto& overlay : g_ui->overlays()) {
                SCOPED_TRACE(overlay->outputName);
                const auto window = backend->windowOn(overlay->outputName);
                ASSERT_TRUE(window);
                EXPECT_TRUE(window->isOpen());
                const auto& o = window->options;
                EXPECT_EQ(o.layer, LAYER_OVERLAY);
                EXPECT_EQ(o.appClass, "zorbshutdown");
                if (barLine.empty()) {
                    EXPECT_EQ(overlay->shown->face.kind, FACE_FULL);
                    EXPECT_EQ(o.anchor, ANCHOR_ALL_EDGES);
                    EXPECT_EQ(o.keyboardInteractivity, Zorbtoolkit::KEYBOARD_INTERACTIVITY_EXCLUSIVE);
                    EXPECT_TRUE(overlay->tree.appColumn && !overlay->bar.lineText) << "the bar's tree is released";
                    continue;
                }
                EXPECT_EQ(overlay->shown->face.kind, FACE_BAR);
                EXPECT_EQ(o.anchor, ANCHOR_TOP | ANCHOR_LEFT | ANCHOR_RIGHT);
                EXPECT_EQ(o.size, (Zorbutils::Math::Vector2D{0, 48}));
                EXPECT_EQ(o.exclusiveZone, 0);
                EXPECT_EQ(o.keyboardInteractivity, Zorbtoolkit::KEYBOARD_INTERACTIVITY_ON_DEMAND) << "keys from a click on the bar";
                EXPECT_FALSE(overlay->tree.appColumn) << "the full overlay's tree is released";
                ASSERT_TRUE(overlay->bar.lineText);
                EXPECT_EQ(overlay->bar.lineText->text(), barLine);
                for (const auto* label : {"Show list", "Force quit", "Cancel"})
                    EXPECT_TRUE(window->button(label)) << label;
            }
            EXPECT_EQ(backend->liveWindows().size(), g_ui->overlays().size()) << "one window per output, the other face's released";
        }

        // The row of the app with this class on the first overlay; null when it has none.
        CSharedPointer<SAppListApp> row(std::string_view appClass) const {
            const auto& tree = g_ui->overlays().at(0)->tree;
            for (size_t i = 0; i < tree.rowCount(); ++i)
                if (const auto r = tree.row(i); r->classText->text() == appClass) return r;
            return nullptr;
        }

        // A click, then the loop's next pass, which carries it out.
        bool click(const CSharedPointer<Zorbtoolkit::CButtonElement>& button) const {
            const auto window = backend->windowOn("OUT-1");
            if (!window || !button || !window->click(button.get())) return false;
            backend->resume(0);
            return true;
        }

        // Until the compositor lists `count` "Save changes?" dialogs, asked as the refresh asks; false after 5 s.
        static bool waitForDialogs(size_t count) {
            const auto limit = std::chrono::steady_clock::now() + 5s;
            for (;;) {
                const auto                 reply  = KorvaneIPC::getFromSocket(KorvaneIPC::REQUEST_CLIENTS);
                constexpr std::string_view DIALOG = R"("title": "Save changes?")";
                size_t                     found  = 0;
                if (reply)
                    for (size_t at = reply->find(DIALOG); at != std::string::npos; at = reply->find(DIALOG, at + 1))
                        ++found;
                if (found >= count) return true;
                if (std::chrono::steady_clock::now() >= limit) return false;
                sleepFor(5ms);
            }
        }

        bool clickBar(std::string_view label) const {
            const auto window = backend->windowOn("OUT-1");
            return window && click(window->button(label));
        }
    };
} // namespace

// The bar comes in the second tick whose refresh sees the dialog (a window listed once may go as it came),
// on every output, and goes once no question has been listed for a second after the answer: the app
// ended, or it stays and its row says so.
struct SAnswerCase {
    const char* name;
    bool        closeApp;
};

void PrintTo(const SAnswerCase& c, std::ostream* out) {
    *out << c.name;
}

class CAnswer : public CFaceTest, public testing::WithParamInterface<SAnswerCase> {};

TEST_P(CAnswer, BarWhileTheAppAsksTheFullOverlayAfterTheAnswer) {
    start(fmt::format("{}, {}", EDITOR, STUBBORN), {"OUT-1", "OUT-2"});
    expectFaces("");
    EXPECT_EQ(row("editor")->stateText->text(), "closing");

    backend->resume(1);
    expectFaces("");
    backend->resume(1);
    expectFaces("notes.txt - Text Editor asks: Save changes?");
    EXPECT_EQ(backend->windowsMade, 4u);
    // Left open for longer than the hold, with nothing else changing: the hold after the answer still counts
    // from the last view that listed the question, not from the first.
    backend->resume(13);
    expectFaces("notes.txt - Text Editor asks: Save changes?");

    ASSERT_TRUE(fake().answerQuestion("editor", GetParam().closeApp));
    if (GetParam().closeApp) {
        ASSERT_TRUE(fake().waitForAppExit("editor"));
    }
    // Ticks are 150 ms apart: the sixth after the answer is 0.9 s after the last view that listed it.
    backend->resume(6);
    expectFaces("notes.txt - Text Editor asks: Save changes?");
    EXPECT_EQ(backend->windowsMade, 4u);
    backend->resume(1);
    expectFaces("");
    EXPECT_EQ(backend->windowsMade, 6u);
    if (GetParam().closeApp) {
        EXPECT_FALSE(row("editor"));
    } else {
        const auto editor = row("editor");
        ASSERT_TRUE(editor);
        EXPECT_EQ(editor->stateText->text(), "kept open");
        EXPECT_TRUE(editor->closeButton);
        EXPECT_FALSE(editor->showButton);
    }
    EXPECT_EQ(requestCount("/dispatch exit"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ui, CAnswer, testing::Values(SAnswerCase{"app_closes", true}, SAnswerCase{"app_stays", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// One asking app is named; two or more are counted. Nothing is made or drawn again while nothing changes.
TEST_F(CFaceTest, BarNamesOneAskingAppCountsTwoAndStaysStill) {
    start(fmt::format("{}, {}", EDITOR, askingApp("sheet", "budget.ods - Spreadsheet", 300)));
    backend->resume(2);
    expectFaces("notes.txt - Text Editor asks: Save changes?");
    const auto bar    = backend->windowOn("OUT-1");
    const int  frames = bar->frames;
    EXPECT_EQ(frames, 1);
    backend->resume(1);
    EXPECT_EQ(backend->windowOn("OUT-1"), bar);
    EXPECT_EQ(bar->frames, frames) << "nothing drawn while nothing changed";

    ASSERT_TRUE(waitForDialogs(2));
    backend->resume(2);
    expectFaces("2 apps are asking you something");
    EXPECT_EQ(backend->windowOn("OUT-1"), bar) << "the same face keeps its window";
    EXPECT_EQ(bar->frames, frames + 1);
    backend->resume(3);
    EXPECT_EQ(bar->frames, frames + 1);
    EXPECT_EQ(backend->windowsMade, 2u);
}

// "Show list" sends the questions of the moment away: the full overlay comes back at once and stays; a new
// question brings the bar back.
TEST_F(CFaceTest, ShowListBringsTheListBackUntilANewQuestion) {
    start(fmt::format("{}, {}", EDITOR, askingApp("sheet", "budget.ods - Spreadsheet", 400)));
    backend->resume(2);
    expectFaces("notes.txt - Text Editor asks: Save changes?");
    ASSERT_TRUE(clickBar("Show list"));
    expectFaces("");
    EXPECT_EQ(row("editor")->stateText->text(), "asks: Save changes?");
    backend->resume(2);
    expectFaces("");

    ASSERT_TRUE(waitForDialogs(2));
    backend->resume(2);
    expectFaces("2 apps are asking you something");
    ASSERT_TRUE(clickBar("Show list"));
    expectFaces("");
}

// "Show" steps aside until "Show list", or until the app ends.
TEST_F(CFaceTest, ShowStepsAsideUntilShowListOrTheAppEnds) {
    // Another app stays, so that the shutdown goes on once this one has ended.
    start(fmt::format(R"({}, {{"label": "other", "child": false, "windows": [{{"onClose": "ignore"}}]}})", STUBBORN));
    backend->resume(31);
    auto stubborn = row("stubborn");
    EXPECT_EQ(stubborn->stateText->text(), "asked again");
    ASSERT_TRUE(click(stubborn->showButton));
    expectFaces("stubborn has not closed yet");
    backend->resume(2);
    expectFaces("stubborn has not closed yet");

    ASSERT_TRUE(clickBar("Show list"));
    expectFaces("");
    backend->resume(1);
    expectFaces("");

    ASSERT_TRUE(click(row("stubborn")->showButton));
    expectFaces("stubborn has not closed yet");
    endApp("stubborn");
    backend->resume(1);
    expectFaces("");
    EXPECT_EQ(requestCount("/dispatch exit"), 0u);
}

// A row's "Force quit" ends that app's process and nothing else; the shutdown goes on. Its row keeps its
// place, saying so and offering nothing, until the app is gone and a second has passed: a second click at
// the same place, whenever it comes, hits nothing, although the app left the list at the next tick.
struct SDoubleClickCase {
    const char*               name;
    std::chrono::milliseconds second; // after the first click
};

void PrintTo(const SDoubleClickCase& c, std::ostream* out) {
    *out << c.name;
}

class CDoubleClick : public CFaceTest, public testing::WithParamInterface<SDoubleClickCase> {};

TEST_P(CDoubleClick, RowForceQuitKillsOnlyItsAppHoweverOftenItIsClicked) {
    start(fmt::format(R"({}, {{"label": "other", "child": false, "windows": [{{"onClose": "ignore"}}]}})", STUBBORN), {"OUT-1"}, 1);
    const pid_t target = fake().appPid("stubborn"), other = fake().appPid("other");
    const auto  window = backend->windowOn("OUT-1");
    const auto  point  = window->middleOf(row("stubborn")->forceQuitButton.get());
    ASSERT_TRUE(point);
    window->clickAt(*point);
    backend->resume(0);
    const auto pressedAt = backend->now();
    EXPECT_TRUE(waitGone(target));

    // The test backend's clock moves with its timers: the ticks, and this one at the second click's time.
    backend->addTimer(
        GetParam().second, [](auto, void*) {}, nullptr);
    while (backend->now() < pressedAt + GetParam().second)
        ASSERT_FALSE(backend->resume(1)) << "the shutdown ended";
    ASSERT_EQ(getState()->apps.size(), 1u) << "the killed app has left the list";
    const auto held = row("stubborn");
    ASSERT_TRUE(held);
    EXPECT_EQ(held->stateText->text(), "force quit");
    EXPECT_FALSE(held->buttonRow) << "nothing to press";
    window->clickAt(*point);
    backend->resume(0);
    // A SIGKILL would have ended it at once; this is how long it may take to show.
    EXPECT_FALSE(waitGone(other, 300ms)) << "the second click killed the next app";

    while (backend->now() < pressedAt + ROW_HOLD)
        ASSERT_FALSE(backend->resume(1)) << "the shutdown ended";
    ASSERT_FALSE(backend->resume(1));
    EXPECT_FALSE(row("stubborn")) << "gone once the app has gone and the second has passed";
    ASSERT_TRUE(row("other"));
    EXPECT_TRUE(row("other")->forceQuitButton);
    EXPECT_EQ(countEvents("other", "SIGTERM"), 0u);
    expectFaces("");
    EXPECT_EQ(requestCount("/dispatch exit"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ui, CDoubleClick, testing::Values(SDoubleClickCase{"after_150ms", 150ms}, SDoubleClickCase{"after_400ms", 400ms}),
                         [](const auto& info) { return std::string(info.param.name); });

// "Close" on a kept-open row asks once more: one close request, the row says "closing", and the app's
// new question brings the bar back.
TEST_F(CFaceTest, CloseOnAKeptOpenRowSendsOneCloseRequest) {
    start(EDITOR, {"OUT-1"}, 2);
    ASSERT_TRUE(fake().answerQuestion("editor", false));
    backend->resume(7);
    expectFaces("");
    ASSERT_EQ(requestCount("/dispatch closewindow"), 1u);
    ASSERT_TRUE(click(row("editor")->closeButton));
    EXPECT_EQ(requestCount("/dispatch closewindow"), 1u + 1u);
    const auto editor = row("editor");
    EXPECT_EQ(editor->stateText->text(), "closing");
    EXPECT_FALSE(editor->closeButton);
    backend->resume(2);
    expectFaces("notes.txt - Text Editor asks: Save changes?");
    backend->resume(40);
    EXPECT_EQ(requestCount("/dispatch closewindow"), 2u) << "an asking app is never asked again";
}

// Escape on the full overlay is Cancel; Tab walks every button, the rows' first, and Enter presses it.
TEST_F(CFaceTest, EscapeCancelsAndTabReachesEveryButton) {
    start(fmt::format(R"({}, {{"label": "other", "child": false, "windows": [{{"onClose": "ignore"}}]}})", STUBBORN), {"OUT-1"}, 1);
    const auto  window = backend->windowOn("OUT-1");
    const auto  rowA = row("stubborn"), rowB = row("other");
    const auto& tree = g_ui->overlays()[0]->tree;
    for (const auto& expected : {rowA->showButton, rowA->forceQuitButton, rowB->showButton, rowB->forceQuitButton, tree.cancelButton,
                                 tree.forceQuitButton, rowA->showButton, rowA->forceQuitButton}) {
        window->pressKey(Zorbtoolkit::KEYSYM_TAB);
        EXPECT_EQ(window->tree->focusedButton(), expected);
    }
    const pid_t target = fake().appPid("stubborn");
    window->pressKey(Zorbtoolkit::KEYSYM_RETURN);
    backend->resume(0);
    EXPECT_TRUE(waitGone(target)) << "Enter pressed the row's Force quit";
    EXPECT_TRUE(fake().isAlive("other"));
    // The pressed row offers nothing now, so the focus went with its buttons; Shift+Tab from nothing.
    EXPECT_FALSE(row("stubborn")->buttonRow);
    window->pressKey(Zorbtoolkit::KEYSYM_TAB, Zorbtoolkit::KEY_MODIFIER_SHIFT);
    EXPECT_EQ(window->tree->focusedButton(), tree.forceQuitButton);
    window->pressKey(Zorbtoolkit::KEYSYM_TAB, Zorbtoolkit::KEY_MODIFIER_SHIFT);
    EXPECT_EQ(window->tree->focusedButton(), tree.cancelButton);

    window->pressKey(Zorbtoolkit::KEYSYM_ESCAPE);
    EXPECT_TRUE(window->isOpen()) << "not inside the key's own dispatch";
    // The pass that carries it out may already end the loop: a watched descriptor that is ready (the lookup
    // helper's pipe) makes the loop go on to its next pass at once.
    const bool endedAtOnce = backend->resume(0);
    EXPECT_TRUE(g_ui->overlays().empty());
    EXPECT_TRUE(endedAtOnce || backend->resume(1)) << "the loop ends";
    EXPECT_EQ(requestCount("/dispatch exit"), 0u);
}

// On the bar (once the user clicked it and it has the keys), Escape brings the list back rather than cancel, on
// every output; Tab walks the bar's three buttons and Enter on "Show list" does the same.
TEST_F(CFaceTest, EscapeOnTheBarBringsTheListBack) {
    start(fmt::format(R"({}, {{"label": "other", "child": false, "windows": [{{"onClose": "ignore"}}]}})", STUBBORN), {"OUT-1", "OUT-2"},
          1);
    for (const bool byEscape : {true, false}) {
        SCOPED_TRACE(byEscape ? "Escape" : "Enter on Show list");
        backend->windowOn("OUT-2")->clickAt({20, 20});
        backend->resume(0);
        expectFaces("2 apps have not closed yet");
        auto bar = backend->windowOn("OUT-2");
        if (byEscape)
            bar->pressKey(Zorbtoolkit::KEYSYM_ESCAPE);
        else {
            for (const auto* label : {"Show list", "Force quit", "Cancel", "Show list"}) {
                bar->pressKey(Zorbtoolkit::KEYSYM_TAB);
                EXPECT_EQ(bar->tree->focusedButton(), bar->button(label));
            }
            bar->pressKey(Zorbtoolkit::KEYSYM_RETURN);
        }
        EXPECT_TRUE(bar->isOpen()) << "not inside the key's own dispatch";
        bar.reset();
        backend->resume(0);
        expectFaces("");
        EXPECT_TRUE(fake().isAlive("stubborn") && fake().isAlive("other"));
    }
    EXPECT_EQ(requestCount("/dispatch exit"), 0u);
}

// An unattended shutdown's countdown goes on while the bar shows, and the bar shows it after its line and
// before its buttons; without one it has none.
class CBarCountdown : public CFaceTest, public testing::WithParamInterface<bool> {};

TEST_P(CBarCountdown, TheBarShowsTheCountdownOnlyWhenThereIsOne) {
    const bool deadline = GetParam();
    if (deadline) settings.forceQuitAt = backend->now() + 30s;
    start(EDITOR, {"OUT-1"}, 2);
    const std::string line = "notes.txt - Text Editor asks: Save changes?";
    expectFaces(line);
    const auto window = backend->windowOn("OUT-1");
    if (!deadline) {
        EXPECT_EQ(window->shownTexts(), std::vector<std::string>{line});
        return;
    }
    EXPECT_EQ(window->shownTexts(), (std::vector<std::string>{line, "Force quit in 30 s"}));
    const auto countdown = window->middleOf(g_ui->overlays()[0]->bar.countdownText.get());
    const auto button    = window->middleOf(window->button("Show list").get());
    ASSERT_TRUE(countdown && button);
    EXPECT_LT(countdown->x, button->x) << "before the buttons";
}

INSTANTIATE_TEST_SUITE_P(Ui, CBarCountdown, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "countdown" : "none"; });

// "Show" on every row with a listed window from its first close request on; never on a signal-only row.
TEST_F(CFaceTest, ShowFromTheFirstCloseRequestNeverOnSignalOnlyRows) {
    start(fmt::format(R"({}, {{"label": "bar", "child": false, "onSigterm": "ignore", "layers": [{{"namespace": "panel"}}]}},
                         {{"label": "kid", "child": true, "onSigterm": "ignore"}})",
                      STUBBORN));
    for (const size_t ticks : {0, 31}) {
        SCOPED_TRACE(fmt::format("after {} ticks", ticks));
        backend->resume(ticks);
        ASSERT_TRUE(row("stubborn") && row("panel") && row("kid"));
        EXPECT_TRUE(row("stubborn")->showButton);
        EXPECT_FALSE(row("panel")->showButton);
        EXPECT_FALSE(row("kid")->showButton);
    }
}

// The veil is a door: a click beside the panel steps aside on every output, as a row's "Show" does, and
// "Show list" brings the list back; on the bar nobody is asked to close again, and the re-close count
// starts over when the list returns. The bar a question brings keeps re-closing the other apps.
enum eAside : uint8_t { ASIDE_VEIL, ASIDE_SHOW, ASIDE_QUESTION };

struct SAsideCase {
    const char* name;
    eAside      way;
    const char* barLine;
    size_t      stubbornClosesAfter40; // init's close request, and any re-close while the bar shows
};

void PrintTo(const SAsideCase& c, std::ostream* out) {
    *out << c.name;
}

class CAtTheApps : public CFaceTest, public testing::WithParamInterface<SAsideCase> {};

TEST_P(CAtTheApps, NoCloseRequestWhileTheUserIsAtTheApps) {
    const auto& c = GetParam();
    const auto  second =
        c.way == ASIDE_QUESTION ? EDITOR : std::string(R"({"label": "other", "child": false, "windows": [{"onClose": "ignore"}]})");
    start(fmt::format("{}, {}", STUBBORN, second), {"OUT-1", "OUT-2"}, 10);
    const auto closes         = [&] { return requestCount("/dispatch closewindow address:0x"); };
    const auto stubbornCloses = [&] {
        return requestCount(fmt::format("/dispatch closewindow address:{}", getState()->apps.at(0)->address));
    };
    if (c.way == ASIDE_VEIL) {
        backend->windowOn("OUT-2")->clickAt({20, 20});
        backend->resume(0);
    }
    if (c.way == ASIDE_SHOW) {
        ASSERT_TRUE(click(row("stubborn")->showButton));
    }
    expectFaces(c.barLine);
    const size_t before = closes();

    backend->resume(40);
    expectFaces(c.barLine);
    EXPECT_EQ(stubbornCloses(), c.stubbornClosesAfter40);
    if (c.way == ASIDE_QUESTION) return;
    EXPECT_EQ(closes(), before) << "nobody asked again while the user is at the apps";

    ASSERT_TRUE(clickBar("Show list"));
    expectFaces("");
    backend->resume(30);
    EXPECT_EQ(closes(), before);
    backend->resume(1);
    EXPECT_EQ(stubbornCloses(), 2u) << "the 31st tick after the list came back";
}

INSTANTIATE_TEST_SUITE_P(Ui, CAtTheApps,
                         testing::Values(SAsideCase{"veil", ASIDE_VEIL, "2 apps have not closed yet", 1},
                                         SAsideCase{"show", ASIDE_SHOW, "stubborn has not closed yet", 1},
                                         SAsideCase{"question", ASIDE_QUESTION, "notes.txt - Text Editor asks: Save changes?", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// A terminal held for its job: its row names the job and offers Show; the bar names it too. Ending the job
// is the user's word: the terminal is closed at the next tick although the user is still at the apps.
TEST_F(CFaceTest, AHeldTerminalIsClosedOnceItsJobEndsEvenWhileTheUserIsAtIt) {
    ASSERT_TRUE(startFake(fmt::format(R"("apps": [{}, {{"label": "term", "child": false, "terminal": "sleep 100311",
                                          "windows": [{{"class": "zorbterm", "title": "~"}}]}}])",
                                      STUBBORN)));
    const ProcessTree::CReader reader;
    const int64_t              terminal[] = {fake().appPid("term")};
    int64_t                    job        = -1;
    ASSERT_TRUE(ZorbTest::waitUntil(
        [&] {
            const auto tree = reader.readSubtrees(terminal, ProcessTree::DETAIL_FULL);
            for (const auto* p : tree.subtree(terminal[0]))
                if (p->commandLine == std::vector<std::string>{"sleep", "100311"} && p->stat.pgrp == p->pid) job = p->pid;
            return job > 0;
        },
        10s));
    ASSERT_TRUE(getState()->init());
    backend->addOutput("OUT-1");
    backend->allowTimers(0);
    runUi();
    const size_t closes = requestCount("/dispatch closewindow");

    auto held = row("zorbterm");
    ASSERT_TRUE(held);
    EXPECT_EQ(held->stateText->text(), "running sleep 100311");
    EXPECT_TRUE(held->closeButton);
    ASSERT_TRUE(click(held->showButton));
    expectFaces("zorbterm is running sleep 100311");
    backend->resume(31);
    EXPECT_EQ(requestCount("/dispatch closewindow"), closes) << "nothing is re-closed while the user is at the apps";

    const std::string address = appsOf("zorbterm").at(0)->address;
    ASSERT_EQ(::kill(static_cast<pid_t>(job), SIGKILL), 0);
    ASSERT_TRUE(ZorbTest::waitUntil(
        [&] {
            backend->resume(1);
            return requestCount("/dispatch closewindow") > closes;
        },
        10s));
    EXPECT_EQ(requestsStartingWith("/dispatch closewindow").back(), "/dispatch closewindow address:" + address);
    ASSERT_TRUE(fake().waitForAppExit("term"));
    backend->resume(1);
    expectFaces("");
}

// The kept-open row's Close pressed in the pass whose tick begins a re-close round: the app is asked once,
// by the press, and the round leaves it be, for its new question may be open before the next list shows it.
// (Found by the soak.)
TEST_F(CFaceTest, ARowsCloseAsTheRoundBeginsIsTheOnlyCloseRequest) {
    start(EDITOR, {"OUT-1"}, 2);
    ASSERT_EQ(appsOf("editor").at(0)->activity, APP_ASKING);
    ASSERT_TRUE(fake().answerQuestion("editor", false));
    // The list comes back a while after the last question went.
    for (int tick = 0; tick < 20 && g_ui->overlays().at(0)->shown->face.kind != FACE_FULL; ++tick)
        ASSERT_FALSE(backend->resume(1));
    ASSERT_TRUE(row("editor"));
    ASSERT_EQ(row("editor")->stateText->text(), "kept open");
    // Up to the tick before the one that begins the round.
    for (int tick = 0; tick < CUI::RECLOSE_EVERY_TICKS && ticksSinceReclose() < CUI::RECLOSE_EVERY_TICKS - 1; ++tick)
        ASSERT_FALSE(backend->resume(1));
    ASSERT_EQ(ticksSinceReclose(), CUI::RECLOSE_EVERY_TICKS - 1);
    ASSERT_EQ(requestCount("/dispatch closewindow"), 1u);

    // Pressed, not yet carried out: the next pass carries it out, then runs the tick that re-closes.
    const auto window = backend->windowOn("OUT-1");
    ASSERT_TRUE(window && window->click(row("editor")->closeButton.get()));
    backend->resume(1);
    EXPECT_EQ(countLog(LOG_DEBUG, "Re-closing apps"), 1u) << "the round began in that pass";
    EXPECT_EQ(requestCount("/dispatch closewindow"), 2u) << "a close request on the question the press opened";
    backend->resume(2);
    EXPECT_EQ(requestCount("/dispatch closewindow"), 2u);
}

// A row whose Force quit cannot be delivered (its record's pid is gone while another process holds the
// window) says so once the press's hold is over, and keeps Close and Show: the compositor can still close it.
TEST_F(CFaceTest, ARowNoSignalReachesSaysSoAndKeepsClose) {
    start(fmt::format(R"({{"label": "holder", "child": false, "windows": [{{"class": "orphan", "pid": {}, "onClose": "ignore"}}]}})",
                      deadPid()),
          {"OUT-1"}, 1);
    ASSERT_TRUE(click(row("orphan")->forceQuitButton));
    EXPECT_EQ(row("orphan")->stateText->text(), "force quit");
    // Ticks are 150 ms apart: the seventh is past the press's hold.
    backend->resume(7);
    const auto orphan = row("orphan");
    ASSERT_TRUE(orphan);
    EXPECT_EQ(orphan->stateText->text(), "its process is gone");
    EXPECT_FALSE(orphan->forceQuitButton);
    EXPECT_TRUE(orphan->showButton);
    const size_t before = requestCount("/dispatch closewindow");
    ASSERT_TRUE(click(orphan->closeButton));
    EXPECT_EQ(requestCount("/dispatch closewindow"), before + 1);
    EXPECT_TRUE(fake().isAlive("holder"));
}

// An app that replaces its window every 600 ms (the old one goes, the new one maps 200 ms later): the bar
// comes once the new window has been listed twice and stays while replacements come within a second of
// each other, so the face (and the keyboard with it) does not flip with each one. The ticks are paced at
// the 150 ms of real time the test backend's clock counts for each.
TEST_F(CFaceTest, AWindowReplacedTimeAndAgainDoesNotFlipTheFace) {
    start(
        R"({"label": "flip", "child": false, "windows": [{"class": "flip", "title": "main", "onClose": "ignore", "replaceEveryMs": 600}]})");
    std::string faces; // one letter a tick: F full, B bar
    for (int tick = 0; tick < 24; ++tick) {
        sleepFor(150ms);
        backend->resume(1);
        faces += g_ui->overlays().at(0)->shown->face.kind == FACE_BAR ? 'B' : 'F';
    }
    size_t changes = 0;
    for (size_t i = 1; i < faces.size(); ++i)
        changes += faces[i] != faces[i - 1];
    EXPECT_LE(changes, 1u) << faces;
    EXPECT_EQ(faces.back(), 'B') << faces;
}
