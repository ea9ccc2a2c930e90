// SPDX-License-Identifier: MIT
// The controller and the progress tick over the test backend: the tick's cadence and what each tick does,
// counted in ticks, with the stand-in compositor answering and recording every request.

#include "StateTest.hpp"
#include "TestBackend.hpp"

#include "core/Globals.hpp"
#include "state/ProcessHandle.hpp"
#include "ui/MonitorState.hpp"
#include "ui/ProgressTick.hpp"
#include "ui/UI.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>

using namespace StateTest;
using namespace UiTest;
using Zorbutils::Memory::makeShared;

namespace {
    int noPidfds(pid_t, unsigned) {
        errno = ENOSYS;
        return -1;
    }

    // While it lives, processes are tracked by number, as where pidfds do not exist: nothing wakes the loop
    // when one ends, and only the tick's refresh notices.
    struct SNoPidfds {
        SNoPidfds() { ProcessHandleSeam::pidfdOpen = noPidfds; }
        ~SNoPidfds() { ProcessHandleSeam::pidfdOpen = ProcessHandleSeam::systemPidfdOpen; }
        SNoPidfds(const SNoPidfds&)            = delete;
        SNoPidfds& operator=(const SNoPidfds&) = delete;
    };

    // The layer-shell values the compositor places the windows by.
    constexpr uint32_t ANCHOR_TOP = 1, ANCHOR_BOTTOM = 2, ANCHOR_LEFT = 4, ANCHOR_RIGHT = 8;
    constexpr uint32_t ANCHOR_ALL_EDGES = ANCHOR_TOP | ANCHOR_BOTTOM | ANCHOR_LEFT | ANCHOR_RIGHT;
    constexpr uint32_t LAYER_OVERLAY    = 3;

    // An app that answers every close request with "ok" and stays.
    constexpr std::string_view STUBBORN = R"({"label": "stubborn", "child": false, "windows": [{"onClose": "ignore"}]})";

    class CControllerTest : public CStateTest {
    protected:
        void SetUp() override {
            CStateTest::SetUp();
            ticksSinceReclose() = 0;
            settings            = {};
            settings.topLabel   = "Shutting down...";
            backend             = makeShared<CTestBackend>();
        }

        void TearDown() override {
            g_ui.reset();
            backend.reset();
            CStateTest::TearDown();
        }

        // The stand-in with these apps, the state built from it (first close requests sent) and the
        // controller started on `outputs`, paused after `ticks` ticks.
        void start(std::string_view apps, std::vector<std::string> outputs = {"OUT-1"}, size_t ticks = 0) {
            ASSERT_TRUE(startFake(fmt::format(R"("apps": [{}])", apps)));
            ASSERT_TRUE(getState()->init());
            for (const auto& name : outputs)
                backend->addOutput(name);
            backend->allowTimers(ticks);
            runUi();
        }

        // The controller made with `settings`, running over the test backend.
        void runUi() {
            g_ui = makeShared<CUI>(settings);
            ASSERT_TRUE(g_ui->run(backend));
        }

        void endApp(std::string_view label) {
            const pid_t pid = fake().appPid(label);
            ASSERT_TRUE(fake().exitApp(label));
            ASSERT_TRUE(waitGone(pid));
        }

        size_t requestCount(std::string_view prefix) const { return requestsStartingWith(prefix).size(); }

        static std::vector<const Zorbtoolkit::IElement*> rowsOf(const CMonitorState& overlay) {
            std::vector<const Zorbtoolkit::IElement*> rows;
            for (const auto& child : overlay.tree.appColumn->children())
                rows.push_back(child.get());
            return rows;
        }

        CSharedPointer<CTestBackend> backend;
        SUISettings                  settings;
    };
} // namespace

TEST_F(CControllerTest, OverlayPerOutputInOrderWithTheLayerWindowAndTheTreeAttached) {
    start(STUBBORN, {"OUT-1", "OUT-2"});
    ASSERT_EQ(g_ui->overlays().size(), 2u);
    EXPECT_EQ(g_ui->overlays()[0]->outputName, "OUT-1");
    EXPECT_EQ(g_ui->overlays()[1]->outputName, "OUT-2");
    EXPECT_EQ(countLog(LOG_DEBUG, "Found 2 output(s)"), 1u);
    EXPECT_EQ(backend->timerIntervals, std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(150)});

    for (const auto& name : {"OUT-1", "OUT-2"}) {
        SCOPED_TRACE(name);
        const auto window = backend->windowOn(name);
        ASSERT_TRUE(window);
        const auto& o = window->options;
        EXPECT_EQ(o.type, Zorbtoolkit::WINDOW_TYPE_LAYER);
        EXPECT_EQ(o.anchor, ANCHOR_ALL_EDGES);
        EXPECT_EQ(o.layer, LAYER_OVERLAY);
        EXPECT_EQ(o.size, (Zorbutils::Math::Vector2D{0, 0}));
        EXPECT_EQ(o.exclusiveZone, -1);
        EXPECT_EQ(o.appClass, "zorbshutdown");
        EXPECT_EQ(window->opens, 1);
        const auto texts = window->shownTexts();
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.front(), "Shutting down...");
        EXPECT_EQ(std::ranges::count(texts, "stubborn"), 1) << "the list is filled before the window opens";
    }
}

// The first re-close on the 31st tick that finds apps, then every 31 ticks; init sent the first requests.
TEST_F(CControllerTest, ReclosesOnExactlyEvery31stTick) {
    start(STUBBORN);
    struct SCheckpoint {
        size_t tick, closeRequests;
    };
    size_t ticks = 0;
    for (const auto [tick, closes] : {SCheckpoint{1, 1}, {30, 1}, {31, 2}, {32, 2}, {61, 2}, {62, 3}, {92, 3}, {93, 4}}) {
        backend->resume(tick - ticks);
        ticks = tick;
        ASSERT_EQ(backend->timersFired, tick);
        EXPECT_EQ(requestCount("/dispatch closewindow"), closes) << "after tick " << tick;
        EXPECT_EQ(countLog(LOG_DEBUG, "Re-closing apps"), closes - 1) << "after tick " << tick;
    }
    EXPECT_EQ(requestCount("j/clients"), 1 + ticks) << "init, then one refresh per tick";
    EXPECT_EQ(requestCount("/dispatch exit"), 0u);
    EXPECT_EQ(backend->windowsMade, 1u) << "with nobody asking, the full overlay stays";
}

// Nothing is rebuilt, and nothing asks for a redraw, while the apps stay as they are.
TEST_F(CControllerTest, RowsAreRebuiltOnlyAfterAChangeOnEveryOverlay) {
    start(fmt::format(R"({}, {{"label": "leaves", "child": false, "windows": [{{"onClose": "ignore"}}]}})", STUBBORN), {"OUT-1", "OUT-2"},
          1);
    const auto windows = backend->liveWindows();
    ASSERT_EQ(windows.size(), 2u);
    const auto rowsBefore = rowsOf(*g_ui->overlays()[0]);
    // Held, so that a new row cannot take an old one's address.
    const auto heldRows = g_ui->overlays()[0]->tree.appColumn->children();
    ASSERT_EQ(rowsBefore.size(), 2u);
    ASSERT_EQ(windows[0]->frames, 1);

    backend->resume(5);
    EXPECT_EQ(rowsOf(*g_ui->overlays()[0]), rowsBefore);
    EXPECT_EQ(windows[0]->frames, 1) << "nothing drawn again";

    endApp("leaves");
    backend->resume(1);
    for (const auto& overlay : g_ui->overlays()) {
        SCOPED_TRACE(overlay->outputName);
        const auto rows = rowsOf(*overlay);
        ASSERT_EQ(rows.size(), 1u);
        if (overlay == g_ui->overlays()[0]) {
            EXPECT_EQ(rows[0], rowsBefore[0]) << "the row that stays is not made again";
        }
        EXPECT_EQ(overlay->tree.row(0)->classText->text(), "stubborn");
    }
    EXPECT_EQ(windows[0]->frames, 2);
    EXPECT_EQ(windows[1]->frames, 2);

    const auto rowsAfter = rowsOf(*g_ui->overlays()[1]);
    backend->resume(3);
    EXPECT_EQ(rowsOf(*g_ui->overlays()[1]), rowsAfter);
    EXPECT_EQ(windows[1]->frames, 2);
}

// The tick that finds the list empty ends the overlay; the one whose refresh empties it does not (where the
// end is noticed by the tick: without pidfds).
struct SEmptyCase {
    const char* name;
    size_t      endBeforeTick; // 0: no app at all
};

void PrintTo(const SEmptyCase& c, std::ostream* out) {
    *out << c.name;
}

class CExitTiming : public CControllerTest, public testing::WithParamInterface<SEmptyCase> {};

TEST_P(CExitTiming, ExitRequestComesOneTickAfterTheListEmpties) {
    const SNoPidfds byNumber;
    const auto&     c = GetParam();
    start(c.endBeforeTick ? STUBBORN : "", {"OUT-1"}, c.endBeforeTick ? c.endBeforeTick - 1 : 0);
    if (c.endBeforeTick) {
        endApp("stubborn");
        // This tick's refresh drops the app: rows emptied, no exit yet, one more tick armed.
        EXPECT_FALSE(backend->resume(1));
        EXPECT_EQ(g_ui->overlays().at(0)->tree.rowCount(), 0u);
        EXPECT_EQ(requestCount("/dispatch exit"), 0u);
    }
    EXPECT_TRUE(backend->resume(1)) << "the loop ended";
    EXPECT_EQ(backend->timersFired, c.endBeforeTick + 1);
    EXPECT_TRUE(g_ui->overlays().empty());
    EXPECT_TRUE(backend->liveWindows().empty());
    EXPECT_EQ(requestsStartingWith("/dispatch exit"), std::vector<std::string>{"/dispatch exit"});
    EXPECT_EQ(countLog(LOG_DEBUG, "Re-closing apps"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ui, CExitTiming,
                         testing::Values(SEmptyCase{"no_app_at_start", 0}, SEmptyCase{"ends_before_first_tick", 1},
                                         SEmptyCase{"ends_before_tick_4", 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two exits in one pass (a click, and a tick that falls due with the list empty): the first one decides.
struct SDoubleExitCase {
    const char* button;
    size_t      exitRequests, postCommands;
};

void PrintTo(const SDoubleExitCase& c, std::ostream* out) {
    *out << c.button;
}

class CDoubleExit : public CControllerTest, public testing::WithParamInterface<SDoubleExitCase> {};

TEST_P(CDoubleExit, TwoExitsInOneLoopPassActOnce) {
    const SNoPidfds byNumber;
    const auto&     c     = GetParam();
    char            dir[] = "/tmp/ui-test.XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string marks = std::string(dir) + "/post";
    settings.postCmd        = fmt::format("echo ran >> {}", marks);
    start(STUBBORN, {"OUT-1"}, 1);
    endApp("stubborn");
    backend->resume(1);
    ASSERT_TRUE(getState()->apps.empty());

    const auto window = backend->windowOn("OUT-1");
    ASSERT_TRUE(window);
    ASSERT_TRUE(window->click(window->button(c.button).get()));
    EXPECT_EQ(g_ui->overlays().size(), 1u) << "no window goes inside its own click";
    EXPECT_TRUE(window->isOpen());
    ASSERT_TRUE(backend->fireNextTimer()) << "the tick armed before the click";
    EXPECT_TRUE(backend->resume(0));
    EXPECT_EQ(requestCount("/dispatch exit"), c.exitRequests);

    const auto read = [&] { return (std::stringstream() << std::ifstream(marks).rdbuf()).str(); };
    for (int i = 0; i < 100 && c.postCommands && read().empty(); ++i)
        sleepFor(20ms);
    // A second command would have started right after the first.
    sleepFor(200ms);
    EXPECT_EQ(std::ranges::count(read(), '\n'), static_cast<long>(c.postCommands)) << read();
    std::remove(marks.c_str());
    rmdir(dir);
}

INSTANTIATE_TEST_SUITE_P(Ui, CDoubleExit, testing::Values(SDoubleExitCase{"Force quit", 1, 1}, SDoubleExitCase{"Cancel", 0, 0}),
                         [](const auto& info) { return std::string(info.param.button[0] == 'F' ? "force_quit" : "cancel"); });

// The overlays' windows have gone to the display before the compositor is asked to end.
TEST_F(CControllerTest, DisplayFlushedAfterTheOverlaysGoAndBeforeTheExitRequest) {
    start(STUBBORN, {"OUT-1", "OUT-2"}, 1);
    size_t windowsAtFlush = 99, exitsAtFlush = 99;
    backend->onFlush = [&] {
        windowsAtFlush = backend->liveWindows().size();
        exitsAtFlush   = requestCount("/dispatch exit");
    };
    endApp("stubborn");
    EXPECT_TRUE(backend->resume(2));
    EXPECT_EQ(backend->flushes, 1u);
    EXPECT_EQ(windowsAtFlush, 0u);
    EXPECT_EQ(exitsAtFlush, 0u);
    EXPECT_EQ(requestCount("/dispatch exit"), 1u);
}

// A window the compositor closes takes its overlay out of the list at once; the output, while it is still
// there, gets a new overlay on the next tick. The other overlays go on untouched.
struct SClosedCase {
    const char* name;
    bool        closeFirst, removeOutput;
    bool        reopened;
    bool        addedBack = false; // the removed output comes back before the next tick
};

void PrintTo(const SClosedCase& c, std::ostream* out) {
    *out << c.name;
}

class CClosedOverlay : public CControllerTest, public testing::WithParamInterface<SClosedCase> {};

TEST_P(CClosedOverlay, LeavesTheListAndComesBackWhileItsOutputIsThere) {
    const auto& c = GetParam();
    start(STUBBORN, {"OUT-1", "OUT-2"}, 1);
    auto other = backend->windowOn("OUT-2");
    ASSERT_TRUE(other);
    if (c.closeFirst) backend->windowOn("OUT-1")->closeByCompositor();
    const auto first = std::dynamic_pointer_cast<CTestOutput>(backend->currentOutputs().at(0));
    if (c.removeOutput) backend->removeOutput("OUT-1");
    ASSERT_EQ(g_ui->overlays().size(), 1u);
    EXPECT_EQ(g_ui->overlays()[0]->outputName, "OUT-2");
    EXPECT_FALSE(backend->windowOn("OUT-1"));
    if (c.addedBack) backend->addOutput(first);

    backend->resume(2);
    std::vector<std::string> names;
    for (const auto& overlay : g_ui->overlays())
        names.push_back(overlay->outputName);
    const std::vector<std::string> expected = c.reopened ? std::vector<std::string>{"OUT-2", "OUT-1"} : std::vector<std::string>{"OUT-2"};
    EXPECT_EQ(names, expected);
    EXPECT_EQ(backend->windowsMade, c.reopened ? 3u : 2u) << "opened again once, not once per tick";
    EXPECT_EQ(backend->windowOn("OUT-2"), other);
    EXPECT_TRUE(other->isOpen());
    if (c.reopened) {
        const auto again = backend->windowOn("OUT-1");
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->isOpen());
        EXPECT_EQ(g_ui->overlays()[1]->tree.rowCount(), 1u);
    }

    // Every overlay, a new one too, still ends with the session.
    other.reset();
    endApp("stubborn");
    EXPECT_TRUE(backend->resume(2));
    EXPECT_TRUE(backend->liveWindows().empty());
    EXPECT_EQ(requestCount("/dispatch exit"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Ui, CClosedOverlay,
                         testing::Values(SClosedCase{"closed", true, false, true},
                                         SClosedCase{"closed_then_output_removed", true, true, false},
                                         // Its registration gives it its overlay; the tick owes it none.
                                         SClosedCase{"closed_then_output_removed_and_back", true, true, true, true},
                                         SClosedCase{"output_removed", false, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CControllerTest, OutputAddedWhileRunningShowsTheAppsOfThatMoment) {
    start(fmt::format(R"({}, {{"label": "leaves", "child": false, "windows": [{{"onClose": "ignore"}}]}})", STUBBORN), {}, 1);
    EXPECT_EQ(countLog(LOG_DEBUG, "Found 0 output(s)"), 1u);
    endApp("leaves");
    backend->resume(1);
    backend->addOutput("LATE-1");
    ASSERT_EQ(g_ui->overlays().size(), 1u);
    ASSERT_EQ(g_ui->overlays()[0]->tree.rowCount(), 1u);
    EXPECT_EQ(g_ui->overlays()[0]->tree.row(0)->classText->text(), "stubborn");
    EXPECT_TRUE(backend->windowOn("LATE-1"));
}

// Without a theme or a time limit the overlay is the plain one; with them the theme reaches the overlay's
// colours through the backend, a countdown line sits below the waiting message, and at the deadline the
// countdown does what "Force quit" does: every app killed, then the exit request.
struct SLookCase {
    const char* name;
    bool        themed, deadline;
};

void PrintTo(const SLookCase& c, std::ostream* out) {
    *out << c.name;
}

class CLook : public CControllerTest, public testing::WithParamInterface<SLookCase> {};

TEST_P(CLook, ThemeAndCountdownOnlyWhenSetAndTheDeadlineForceQuits) {
    const auto&                   c      = GetParam();
    auto                          themed = Zorbtoolkit::CPalette::defaultPalette();
    const Zorbtoolkit::CZorbColor red(1, 0, 0, 1);
    themed.colors[Zorbtoolkit::PALETTE_TEXT] = red;
    if (c.themed) settings.palette = themed;
    // Due before the first 150 ms tick, so it is the next timer the backend fires.
    if (c.deadline) settings.forceQuitAt = backend->now() + 100ms;
    start(STUBBORN, {"OUT-1"}, 0);
    const pid_t pid = fake().appPid("stubborn");

    const auto& tree = g_ui->overlays().at(0)->tree;
    EXPECT_EQ(tree.textColor(), c.themed ? red : Zorbtoolkit::CPalette::defaultPalette().colors[Zorbtoolkit::PALETTE_TEXT]);
    const auto texts = backend->windowOn("OUT-1")->shownTexts();
    const auto hint  = std::ranges::find(texts, tree.hintText->text());
    ASSERT_NE(hint, texts.end());
    ASSERT_GT(hint - texts.begin(), 0);
    EXPECT_EQ(*(hint - 1), tree.waitingText->text());
    const bool countdownShown = std::ranges::any_of(texts, [](const auto& t) { return t.starts_with("Force quit in"); });
    EXPECT_EQ(countdownShown, c.deadline);
    if (!c.deadline) {
        EXPECT_EQ(backend->timerIntervals.size(), 1u) << "only the progress tick";
        return;
    }
    ASSERT_NE(hint + 1, texts.end());
    EXPECT_EQ(*(hint + 1), "Force quit in 1 s") << "below the waiting message";
    EXPECT_EQ(requestCount("/dispatch exit"), 0u);

    EXPECT_TRUE(backend->resume(1));
    EXPECT_EQ(countLogContaining(fmt::format("CApp::kill: killing stubborn, pid {}", pid)), 1u);
    EXPECT_TRUE(waitGone(pid)) << "killed, though it ignores close requests";
    EXPECT_EQ(requestCount("/dispatch exit"), 1u);
    EXPECT_EQ(backend->timersFired, 1u) << "the countdown fired, not a progress tick";
}

INSTANTIATE_TEST_SUITE_P(Ui, CLook, testing::Values(SLookCase{"plain", false, false}, SLookCase{"themed_with_deadline", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- questions, the two faces, the rows' buttons and the keyboard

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
                    EXPECT_EQ(overlay->shown.face.kind, FACE_FULL);
                    EXPECT_EQ(o.anchor, ANCHOR_ALL_EDGES);
                    EXPECT_EQ(o.keyboardInteractivity, Zorbtoolkit::KEYBOARD_INTERACTIVITY_EXCLUSIVE);
                    EXPECT_TRUE(overlay->tree.appColumn && !overlay->bar.lineText) << "the bar's tree is released";
                    continue;
                }
                EXPECT_EQ(overlay->shown.face.kind, FACE_BAR);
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

        bool clickBar(std::string_view label) const {
            const auto window = backend->windowOn("OUT-1");
            return window && click(window->button(label));
        }
    };
} // namespace

// The bar comes in the tick whose refresh sees the dialog, on every output, and goes in the tick after the
// answer: the app ended, or it stays and its row says so.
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
    expectFaces("notes.txt - Text Editor asks: Save changes?");
    EXPECT_EQ(backend->windowsMade, 4u);

    ASSERT_TRUE(fake().answerQuestion("editor", GetParam().closeApp));
    if (GetParam().closeApp) {
        ASSERT_TRUE(fake().waitForAppExit("editor"));
    }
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
    backend->resume(1);
    expectFaces("notes.txt - Text Editor asks: Save changes?");
    const auto bar    = backend->windowOn("OUT-1");
    const int  frames = bar->frames;
    EXPECT_EQ(frames, 1);
    backend->resume(1);
    EXPECT_EQ(backend->windowOn("OUT-1"), bar);
    EXPECT_EQ(bar->frames, frames) << "nothing drawn while nothing changed";

    ASSERT_TRUE(fake().waitForRequest("j/clients", 5s, 1));
    sleepFor(400ms);
    backend->resume(1);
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
    backend->resume(1);
    expectFaces("notes.txt - Text Editor asks: Save changes?");
    ASSERT_TRUE(clickBar("Show list"));
    expectFaces("");
    EXPECT_EQ(row("editor")->stateText->text(), "asks: Save changes?");
    backend->resume(2);
    expectFaces("");

    sleepFor(500ms);
    backend->resume(1);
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
    start(EDITOR, {"OUT-1"}, 1);
    ASSERT_TRUE(fake().answerQuestion("editor", false));
    backend->resume(1);
    expectFaces("");
    ASSERT_EQ(requestCount("/dispatch closewindow"), 1u);
    ASSERT_TRUE(click(row("editor")->closeButton));
    EXPECT_EQ(requestCount("/dispatch closewindow"), 1u + 1u);
    const auto editor = row("editor");
    EXPECT_EQ(editor->stateText->text(), "closing");
    EXPECT_FALSE(editor->closeButton);
    backend->resume(1);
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
    backend->resume(0);
    EXPECT_TRUE(g_ui->overlays().empty());
    EXPECT_TRUE(backend->resume(1));
    EXPECT_EQ(requestCount("/dispatch exit"), 0u);
}

// An unattended shutdown's countdown goes on while the bar shows, and the bar shows it after its line and
// before its buttons; without one it has none.
class CBarCountdown : public CFaceTest, public testing::WithParamInterface<bool> {};

TEST_P(CBarCountdown, TheBarShowsTheCountdownOnlyWhenThereIsOne) {
    const bool deadline = GetParam();
    if (deadline) settings.forceQuitAt = backend->now() + 30s;
    start(EDITOR, {"OUT-1"}, 1);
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

// 3000 windows, 300 processes of 10, and a compositor that takes 2 ms over every request: a re-close
// round goes on over many ticks, each sending whole processes within its budget, and Cancel in the
// middle of the round acts at the next pass, with the rest of the round never sent.
// `processes` apps of ten windows each that ignore their close requests, on a stand-in that answers as
// soon as it has read a request (as the compositor does); the round's budget is real time here, since
// the stand-in's pace is what it is measured against.
static std::string manyWindowsScenario(int processes) {
    std::vector<std::string> apps;
    for (int i = 0; i < processes; ++i)
        apps.push_back(fmt::format(R"({{"label": "p{}", "child": false, "windows": [{}]}})", i,
                                   fmt::join(std::vector<std::string_view>(10, R"({"onClose": "ignore"})"), ", ")));
    return fmt::format(R"("requestIdleMs": 0, "apps": [{}])", fmt::join(apps, ", "));
}

TEST_F(CControllerTest, ALongRoundGoesOnOverTicksAndCancelActsAtTheNextPass) {
    getState()->clock = [] { return std::chrono::steady_clock::now(); };
    ASSERT_TRUE(startFake(manyWindowsScenario(300)));
    ASSERT_TRUE(getState()->init());
    backend->addOutput("OUT-1");
    backend->allowTimers(30);
    runUi();
    ASSERT_EQ(requestCount("/dispatch closewindow"), 3000u) << "init asked every window";
    ASSERT_TRUE(fake().addFault(R"({"delayMs": 2})"));

    // Each request takes at least 2 ms, so a 50 ms pass holds one to three processes of 10.
    std::vector<size_t>      perTick;
    std::chrono::nanoseconds longest{0};
    for (int tick = 0; tick < 10; ++tick) {
        const size_t before  = requestCount("/dispatch closewindow");
        const auto   started = std::chrono::steady_clock::now();
        backend->resume(1);
        longest = std::max(longest, std::chrono::steady_clock::now() - started);
        perTick.push_back(requestCount("/dispatch closewindow") - before);
    }
    for (const size_t sent : perTick)
        EXPECT_TRUE(sent == 10 || sent == 20 || sent == 30) << fmt::format("requests per tick: {}", perTick);
    const size_t sentInRound = requestCount("/dispatch closewindow") - 3000;
    ASSERT_LT(sentInRound, 3000u);
    // The longest a click waits for the loop; the figure, not a limit (speed is measured in bench/).
    RecordProperty("longest_tick_ms", static_cast<int>(longest / 1ms));
    fmt::print("longest tick of the round: {} ms\n", longest / 1ms);

    const auto window = backend->windowOn("OUT-1");
    ASSERT_TRUE(window);
    ASSERT_TRUE(window->click(window->button("Cancel").get()));
    EXPECT_TRUE(backend->resume(1)) << "the loop ended at its next pass";
    EXPECT_EQ(requestCount("/dispatch closewindow") - 3000, sentInRound) << "nothing more of the round";
    EXPECT_EQ(requestCount("/dispatch exit"), 0u);
}

// A round still under way when the user goes to the apps through the veil is dropped there: nothing more
// of it is sent, however many ticks it had left.
TEST_F(CControllerTest, ARoundUnderWayEndsWhenTheUserGoesToTheApps) {
    getState()->clock = [] { return std::chrono::steady_clock::now(); };
    ASSERT_TRUE(startFake(manyWindowsScenario(30)));
    ASSERT_TRUE(getState()->init());
    backend->addOutput("OUT-1");
    backend->allowTimers(30);
    runUi();
    // Each request takes at least 2 ms: the 300 of a round need several 50 ms passes.
    ASSERT_TRUE(fake().addFault(R"({"delayMs": 2})"));
    backend->resume(1);
    const size_t sent = requestCount("/dispatch closewindow");
    ASSERT_GT(sent, 300u) << "the round has begun";
    ASSERT_LT(sent, 600u) << "and goes on over more ticks";

    backend->windowOn("OUT-1")->clickAt({20, 20});
    backend->resume(0);
    backend->resume(10);
    EXPECT_EQ(requestCount("/dispatch closewindow"), sent) << "nothing more of the round";
}

// A power off's block inhibitor holds the end back, counted in ticks: the list empties, or Force quit ends
// the apps, and nothing is sent while it is held, its row leading the list; the tick after its release ends
// the session. Cancel still cancels meanwhile.
struct SHoldCase {
    const char* name;
    const char* button; // pressed once the app has gone (Cancel) or while it runs (Force quit); empty: none
};

void PrintTo(const SHoldCase& c, std::ostream* out) {
    *out << c.name;
}

class CInhibitorHold : public CControllerTest, public testing::WithParamInterface<SHoldCase> {};

TEST_P(CInhibitorHold, NothingIsSentWhileABlockInhibitorIsHeld) {
    const auto& c = GetParam();
    // No bus: the watch stays off and the test says what logind lists.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    settings.then = Power::eAction::POWER_OFF;
    start(STUBBORN, {"OUT-1"}, 1);
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    g_ui->setInhibitors({{"shutdown", "Software Updates", "Installing updates", "block", 0, 7}});
    const std::string button = c.button;
    if (button == "Force quit") {
        const pid_t pid    = fake().appPid("stubborn");
        const auto  window = backend->windowOn("OUT-1");
        ASSERT_TRUE(window && window->click(g_ui->overlays().at(0)->tree.forceQuitButton.get()));
        EXPECT_FALSE(backend->resume(1));
        ASSERT_TRUE(waitGone(pid)) << "Force quit ends the apps at once";
    } else
        endApp("stubborn");

    EXPECT_FALSE(backend->resume(5)) << "held: the loop goes on";
    EXPECT_TRUE(getState()->apps.empty());
    EXPECT_EQ(requestCount("/dispatch exit"), 0u);
    ASSERT_EQ(g_ui->overlays().size(), 1u);
    const auto& shown = g_ui->overlays()[0]->shown;
    ASSERT_EQ(shown.rows.size(), 1u);
    EXPECT_EQ(shown.rows[0].stateText, "blocks power off");
    EXPECT_EQ(g_ui->overlays()[0]->tree.rowCount(), 1u);

    if (button == "Cancel") {
        const auto window = backend->windowOn("OUT-1");
        ASSERT_TRUE(window && window->click(window->button("Cancel").get()));
        EXPECT_TRUE(backend->resume(1)) << "Cancel ends the loop";
        EXPECT_EQ(requestCount("/dispatch exit"), 0u);
        EXPECT_FALSE(g_ui->exitRequested());
        return;
    }
    g_ui->setInhibitors({});
    EXPECT_TRUE(backend->resume(1)) << "the tick after the release ends it";
    EXPECT_EQ(requestCount("/dispatch exit"), 1u);
    EXPECT_TRUE(g_ui->exitRequested());
}

INSTANTIATE_TEST_SUITE_P(Ui, CInhibitorHold,
                         testing::Values(SHoldCase{"list_empties", ""}, SHoldCase{"force_quit", "Force quit"},
                                         SHoldCase{"cancel_while_held", "Cancel"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A tracked process's end wakes the loop (its pidfd is watched): the refresh runs then, before any tick falls
// due, and the last app's end finishes the shutdown at once; the tick's cadence and its count towards the
// re-close stay as they were.
struct SWakeCase {
    const char* name;
    bool        last;
};

class CEndWakes : public CControllerTest, public testing::WithParamInterface<SWakeCase> {};

TEST_P(CEndWakes, TheRefreshRunsAtTheEndNotAtTheNextTick) {
    const auto& c = GetParam();
    start(c.last ? std::string(STUBBORN)
                 : fmt::format(R"({}, {{"label": "other", "child": false, "windows": [{{"onClose": "ignore"}}]}})", STUBBORN),
          {"OUT-1"}, 3);
    const size_t   fired = backend->timersFired, refreshes = requestCount("j/clients");
    const uint16_t ticks = ticksSinceReclose();
    endApp("stubborn");
    const bool ended = backend->resume(0);
    EXPECT_EQ(backend->timersFired, fired) << "no tick came";
    EXPECT_EQ(requestCount("j/clients"), refreshes + 1) << "one refresh, woken by the end";
    if (c.last) {
        EXPECT_TRUE(ended) << "the loop ended";
        EXPECT_EQ(requestsStartingWith("/dispatch exit"), std::vector<std::string>{"/dispatch exit"});
        return;
    }
    EXPECT_FALSE(ended);
    ASSERT_EQ(g_ui->overlays().size(), 1u);
    ASSERT_EQ(g_ui->overlays()[0]->tree.rowCount(), 1u);
    EXPECT_EQ(g_ui->overlays()[0]->tree.row(0)->classText->text(), "other");
    EXPECT_EQ(requestCount("/dispatch exit"), 0u);
    EXPECT_EQ(ticksSinceReclose(), ticks);
    // The tick armed before comes as it was armed, and counts on from where it was.
    backend->resume(1);
    EXPECT_EQ(backend->timersFired, fired + 1);
    EXPECT_EQ(backend->timerIntervals.back(), CUI::PROGRESS_TICK_INTERVAL);
    EXPECT_EQ(ticksSinceReclose(), ticks + 1);
}

INSTANTIATE_TEST_SUITE_P(Ui, CEndWakes, testing::Values(SWakeCase{"the_last_app", true}, SWakeCase{"one_of_two", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Init's close requests wait for the overlay and then go out over the loop's passes, each pass within the
// round's budget and sending whole processes, their rows saying "closing" as they go; only then does the
// tick start.
class CFirstRoundTest : public CControllerTest {
protected:
    void SetUp() override {
        CControllerTest::SetUp();
        getState()->firstRoundByLoop = true;
        // The budget is real time: the stand-in's pace is what it is measured against.
        getState()->clock = [] { return std::chrono::steady_clock::now(); };
    }

    // 40 processes of ten windows on a stand-in that takes 2 ms over every request; the state built, the
    // controller started and paused after its first pass.
    void startRound() {
        ASSERT_TRUE(startFake(manyWindowsScenario(40)));
        ASSERT_TRUE(fake().addFault(R"({"delayMs": 2})"));
        ASSERT_TRUE(getState()->init());
        ASSERT_EQ(requestCount("/dispatch closewindow"), 0u) << "init itself sends nothing";
        backend->addOutput("OUT-1");
        runUi();
    }

    size_t closesSent() const { return requestCount("/dispatch closewindow"); }
};

TEST_F(CFirstRoundTest, TheOverlayShowsFirstThenTheRoundGoesOverPasses) {
    startRound();
    const auto window = backend->windowOn("OUT-1");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->frames, 1);
    EXPECT_EQ(closesSent(), 0u) << "the overlay is drawn before any close request";

    std::vector<size_t> perPass;
    while (getState()->firstRoundPending() && perPass.size() < 400) {
        const size_t before = closesSent();
        EXPECT_FALSE(backend->resume(0));
        perPass.push_back(closesSent() - before);
        const auto& rows    = g_ui->overlays().at(0)->shown.rows;
        const auto  closing = static_cast<size_t>(std::ranges::count_if(rows, [](const auto& r) { return r.stateText == "closing"; }));
        EXPECT_EQ(closing, closesSent()) << "each row says so once its request went, and only then";
    }
    EXPECT_EQ(closesSent(), 400u);
    EXPECT_GT(perPass.size(), 2u) << fmt::format("requests per pass: {}", perPass);
    for (const size_t sent : perPass)
        EXPECT_EQ(sent % 10, 0u) << fmt::format("whole processes, back to back: {}", perPass);
    EXPECT_EQ(backend->timersFired, 0u);
    EXPECT_EQ(backend->timerIntervals.back(), CUI::PROGRESS_TICK_INTERVAL) << "the tick is armed once the round is out";
    EXPECT_EQ(requestCount("j/clients"), 1u) << "no refresh before the first tick";
}

TEST_F(CFirstRoundTest, AnAppEndedBeforeItsTurnGetsNothing) {
    startRound();
    std::vector<std::string> lastAddresses;
    for (const auto& app : getState()->apps)
        if (app->appClass == "p39") lastAddresses.push_back(app->address);
    ASSERT_EQ(lastAddresses.size(), 10u);
    EXPECT_FALSE(backend->resume(0));
    ASSERT_GT(closesSent(), 0u);
    endApp("p39");
    while (getState()->firstRoundPending())
        ASSERT_FALSE(backend->resume(0));
    for (const auto& request : requestsStartingWith("/dispatch closewindow"))
        for (const auto& address : lastAddresses)
            EXPECT_EQ(request.find(address), std::string::npos) << request;
    EXPECT_EQ(closesSent(), 390u);
}

TEST_F(CFirstRoundTest, CancelDuringTheRoundActsAtTheNextPass) {
    startRound();
    EXPECT_FALSE(backend->resume(0));
    EXPECT_FALSE(backend->resume(0));
    const size_t sent = closesSent();
    ASSERT_GT(sent, 0u);
    ASSERT_LT(sent, 400u);
    const auto window = backend->windowOn("OUT-1");
    ASSERT_TRUE(window && window->click(window->button("Cancel").get()));
    EXPECT_FALSE(backend->resume(0));
    EXPECT_TRUE(g_ui->overlays().empty()) << "Cancel acted at the next pass";
    EXPECT_TRUE(backend->resume(0)) << "and the loop ended";
    EXPECT_EQ(closesSent(), sent) << "nothing more of the round";
    EXPECT_EQ(requestCount("/dispatch exit"), 0u);
}
