// SPDX-License-Identifier: MIT
// The controller and the progress tick, counted in ticks: overlays per output, the cadence, how and when
// the shutdown ends, and what holds the end back.

#include "ControllerFixture.hpp"

#include <fstream>
#include <sstream>
#include <zorbutils/Text.hpp>

using namespace StateTest;
using namespace UiTest;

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
    ASSERT_EQ(shown->rows.size(), 1u);
    EXPECT_EQ(shown->rows[0].stateText, "blocks power off");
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
    if (!pidfdsAvailable()) GTEST_SKIP() << "no pidfds here: only the tick notices a process's end";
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

// The compositor may list an ended process's window a moment longer, until it has seen the client go: the
// woken refresh then looks again shortly, and the end is not left to the next tick.
TEST_F(CControllerTest, AnEndedProcessStillListedIsLookedForAgainBeforeTheTick) {
    if (!pidfdsAvailable()) GTEST_SKIP() << "no pidfds here: only the tick notices a process's end";
    start(STUBBORN, {"OUT-1"}, 1);
    ASSERT_EQ(getState()->apps.size(), 1u);
    const auto& app   = *getState()->apps[0];
    const auto  stale = fmt::format(R"([{{"address": "{}", "pid": {}, "class": "stubborn", "title": ""}}])", app.address, app.pid);
    ASSERT_TRUE(fake().addFault(fmt::format(R"({{"match": "j/clients", "nth": 1, "reply": {}}})", Zorbutils::Text::jsonQuote(stale))));
    const size_t fired = backend->timersFired;
    endApp("stubborn");
    EXPECT_FALSE(backend->resume(0)) << "the woken refresh still saw its window";
    EXPECT_EQ(getState()->apps.size(), 1u);
    EXPECT_TRUE(backend->resume(1)) << "the look again found it gone and ended the shutdown";
    EXPECT_EQ(backend->timersFired, fired + 1);
    EXPECT_EQ(backend->timerIntervals.back(), CUI::EXITS_REFRESH_SPACING) << "not the tick";
    EXPECT_EQ(requestsStartingWith("/dispatch exit"), std::vector<std::string>{"/dispatch exit"});
}
