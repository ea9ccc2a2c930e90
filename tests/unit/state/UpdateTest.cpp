// SPDX-License-Identifier: MIT
// CAppState::update: dropping finished apps, the one SIGTERM for lingering processes, failures.

#include "StateTest.hpp"

using namespace StateTest;

namespace {
    class StateUpdate : public CStateTest {
    protected:
        // Builds the list from the stand-in without the first close pass, then leaves dry run as asked.
        void initQuietly(bool dryRun = false) {
            getState()->dryRun = true;
            ASSERT_TRUE(getState()->init());
            getState()->dryRun = dryRun;
            clearLog();
        }

        void endApp(std::string_view label) {
            const pid_t pid = fake().appPid(label);
            ASSERT_TRUE(fake().exitApp(label));
            ASSERT_TRUE(waitGone(pid));
        }

        std::string sigtermLine(std::string_view appClass, std::string_view label) const {
            return line(LOG_DEBUG, fmt::format("App {} with pid {} window was closed, but pid is alive. Sending SIGTERM.", appClass,
                                               fake().appPid(label)));
        }

        static std::vector<std::string> classes() {
            std::vector<std::string> out;
            for (const auto& app : getState()->apps)
                out.push_back(app->appClass);
            return out;
        }
    };
} // namespace

TEST_F(StateUpdate, DropsFinishedAppsAndKeepsWhatStillRuns) {
    ASSERT_TRUE(startFake(R"("apps": [
        {"label": "gone", "child": false, "windows": [{"address": "0x1"}]},
        {"label": "stays", "child": false, "windows": [{"address": "0x2"}]},
        {"label": "nopid", "child": false, "windows": [{"address": "0x3", "pid": "x", "onClose": "keep"}]},
        {"label": "kid", "child": true}
    ])"));
    initQuietly();
    ASSERT_EQ(classes(), (std::vector<std::string>{"gone", "stays", "nopid", "kid"}));

    EXPECT_FALSE(getState()->update());
    EXPECT_EQ(logLines(), std::vector<std::string>{line(LOG_DEBUG, "Updated state: apps size 4")})
        << "an address still listed keeps even pid -1";

    endApp("gone");
    endApp("kid");
    ASSERT_TRUE(fake().closeWindow("0x3")); // its process lives on, but pid -1 never counts as alive
    clearLog();

    EXPECT_TRUE(getState()->update());
    EXPECT_EQ(classes(), std::vector<std::string>{"stays"});
    EXPECT_EQ(logLines(), std::vector<std::string>{line(LOG_DEBUG, "Updated state: apps size 1")});
    EXPECT_FALSE(getState()->update());
    EXPECT_TRUE(getState()->sigtermedPids.empty());
}

// An unchanged reply is not read again, but every app's process is still looked at.
TEST_F(StateUpdate, AnUnchangedReplyStillNoticesProcessesThatEnded) {
    ASSERT_TRUE(startFake(R"("apps": [
        {"label": "win", "child": false, "windows": [{"address": "0x1"}]},
        {"label": "kid", "child": true}
    ])"));
    initQuietly();
    EXPECT_FALSE(getState()->update());
    const auto before = fake().requests().size();

    endApp("kid"); // a compositor child: its end does not change the window list
    EXPECT_TRUE(getState()->update());
    EXPECT_EQ(classes(), std::vector<std::string>{"win"});
    EXPECT_EQ(fake().requests().size(), before + 1);
}

TEST_F(StateUpdate, SigtermsOncePerPidWhoseWindowsAreGone) {
    ASSERT_TRUE(startFake(R"("apps": [
        {"label": "lingers", "child": false, "onSigterm": "ignore", "windows": [{"address": "0x10", "onClose": "keep"}]},
        {"label": "twowin", "child": false, "onSigterm": "ignore",
         "windows": [{"address": "0x20", "onClose": "keep"}, {"address": "0x21", "onClose": "keep"}]},
        {"label": "shared", "child": false, "onSigterm": "ignore",
         "windows": [{"address": "0x30", "onClose": "keep"}, {"address": "0x31", "onClose": "keep"}]},
        {"label": "bar", "child": false, "onSigterm": "ignore", "layers": [{"namespace": "panel"}]},
        {"label": "kid", "child": true, "onSigterm": "ignore"}
    ])"));
    initQuietly();
    ASSERT_EQ(getState()->apps.size(), 7u);
    ASSERT_TRUE(fake().closeWindow("0x10"));
    ASSERT_TRUE(fake().closeWindow("0x20"));
    ASSERT_TRUE(fake().closeWindow("shared"));

    EXPECT_FALSE(getState()->update()) << "nothing is sent within the grace";
    for (const auto& app : getState()->apps)
        EXPECT_EQ(app->windowListed, app->address == "0x21") << app->appClass << " " << app->address << ": only its window is left";
    advanceClock(CAppState::WINDOWLESS_GRACE);
    clearLog();
    EXPECT_FALSE(getState()->update()) << "nothing dropped";
    EXPECT_EQ(getState()->apps.size(), 7u) << "living processes stay listed";
    for (const auto* appClass : {"lingers", "shared", "panel"})
        EXPECT_EQ(appsOf(appClass).front()->activity, APP_SIGTERM_SENT) << appClass;
    EXPECT_EQ(logLines(), (std::vector<std::string>{sigtermLine("lingers", "lingers"), sigtermLine("shared", "shared"),
                                                    sigtermLine("panel", "bar"), line(LOG_DEBUG, "Updated state: apps size 7")}));
    for (const auto* label : {"lingers", "shared", "bar"})
        EXPECT_TRUE(waitForEvents(label, "SIGTERM", 1)) << label;
    EXPECT_EQ(getState()->sigtermedPids,
              (std::unordered_set<int32_t>{fake().appPid("lingers"), fake().appPid("shared"), fake().appPid("bar")}));

    clearLog();
    EXPECT_FALSE(getState()->update());
    EXPECT_EQ(logLines(), std::vector<std::string>{line(LOG_DEBUG, "Updated state: apps size 7")}) << "a pid is refresh-signalled once";
    // Each SIGTERM's record lands within 50 ms; a second one to any of them would have landed too.
    sleepFor(50ms);
    for (const auto* label : {"lingers", "shared", "bar"})
        EXPECT_EQ(countEvents(label, "SIGTERM"), 1u) << label;
    EXPECT_EQ(countEvents("twowin", "SIGTERM"), 0u) << "its other window is still listed";
    EXPECT_EQ(countEvents("kid", "SIGTERM"), 0u) << "child-process apps are never refresh-signalled";

    endApp("lingers");
    EXPECT_TRUE(getState()->update());
    EXPECT_EQ(getState()->apps.size(), 6u);
    EXPECT_TRUE(appsOf("lingers").empty());
}

// An app often still writes its files after its last window went: the SIGTERM waits until its process
// has lived on without a window for the grace, counted per process, from the refresh that first found
// its windows gone, and afresh once a window of it came back.
TEST_F(StateUpdate, TheRefreshSigtermWaitsForTheGraceWithoutAnyWindow) {
    ASSERT_TRUE(startFake(R"("apps": [
        {"label": "early", "child": false, "onSigterm": "ignore", "windows": [{"address": "0x10", "onClose": "keep"}]},
        {"label": "late", "child": false, "onSigterm": "ignore", "windows": [{"address": "0x20", "onClose": "keep"}]},
        {"label": "back", "child": false, "onSigterm": "ignore", "windows": [{"address": "0x30", "onClose": "keep"}]}
    ])"));
    initQuietly();
    const auto grace = CAppState::WINDOWLESS_GRACE;
    const auto sent  = [&] {
        std::vector<std::string> out;
        for (const auto* label : {"early", "late", "back"})
            if (std::ranges::count(logLines(), sigtermLine(label, label))) out.emplace_back(label);
        return out;
    };
    ASSERT_TRUE(fake().closeWindow("0x10"));
    ASSERT_TRUE(fake().closeWindow("0x30"));
    getState()->update(); // early and back found windowless now

    advanceClock(grace / 3);
    ASSERT_TRUE(fake().closeWindow("0x20"));
    // A window of back's process is listed once more in this reply.
    ASSERT_TRUE(fake().addFault(
        fmt::format(R"({{"match": "j/clients", "nth": 1, "reply": "[{{\"address\": \"0x31\", \"pid\": {}}}]"}})", fake().appPid("back"))));
    getState()->update(); // late found windowless now; back's grace is reset
    advanceClock(grace / 3);
    getState()->update(); // back found windowless again

    advanceClock(grace / 3 - std::chrono::milliseconds(1));
    getState()->update();
    EXPECT_EQ(sent(), std::vector<std::string>{}) << "1 ms before early's grace ends";
    advanceClock(std::chrono::milliseconds(1));
    getState()->update();
    EXPECT_EQ(sent(), std::vector<std::string>{"early"});
    advanceClock(grace / 3);
    getState()->update();
    EXPECT_EQ(sent(), (std::vector<std::string>{"early", "late"}));
    advanceClock(grace / 3);
    getState()->update();
    EXPECT_EQ(sent(), (std::vector<std::string>{"early", "late", "back"}));
    EXPECT_EQ(countLogContaining("Sending SIGTERM"), 3u) << "once per pid";
    for (const auto* label : {"early", "late", "back"})
        EXPECT_TRUE(waitForEvents(label, "SIGTERM", 1)) << label;
}

TEST_F(StateUpdate, DryRunSignalsNothingButStillDropsFinishedApps) {
    ASSERT_TRUE(startFake(R"("apps": [
        {"label": "lingers", "child": false, "onSigterm": "ignore", "windows": [{"address": "0x10", "onClose": "keep"}]},
        {"label": "gone", "child": false, "windows": [{"address": "0x1"}]}
    ])"));
    initQuietly(true);
    ASSERT_TRUE(fake().closeWindow("0x10"));
    endApp("gone");

    EXPECT_TRUE(getState()->update());

    EXPECT_EQ(classes(), std::vector<std::string>{"lingers"});
    EXPECT_EQ(logLines(), std::vector<std::string>{line(LOG_DEBUG, "Updated state: apps size 1")});
    EXPECT_TRUE(getState()->sigtermedPids.empty());
    // A SIGTERM's record would land within these 50 ms.
    sleepFor(50ms);
    EXPECT_EQ(countEvents("lingers", "SIGTERM"), 0u);
}

TEST_F(StateUpdate, UnreadableClientsChangeNothing) {
    struct {
        const char* fault; // nullptr: the socket vanishes
        const char* logged;
    } const cases[] = {
        {nullptr, "Couldn't get clients from socket"},
        {R"({"match": "j/clients", "reply": ""})", "Socket returned bad data"},
        {R"({"match": "j/clients", "garbage": true})", "Socket returned bad data"},
        {R"({"match": "j/clients", "truncate": 1})", "Socket returned bad data"},
        {R"({"match": "j/clients", "reply": "{}"})", "Socket returned bad data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault ? c.fault : "vanish");
        resetState();
        ASSERT_TRUE(startFake(R"("apps": [{"label": "gone", "child": false, "windows": [{"address": "0x1"}]},
            {"label": "lingers", "child": false, "onSigterm": "ignore", "windows": [{"address": "0x2", "onClose": "keep"}]}])"));
        initQuietly();
        endApp("gone");
        ASSERT_TRUE(fake().closeWindow("0x2"));
        ASSERT_EQ(c.fault ? fake().addFault(c.fault) : fake().control("vanish") == "ok", true);

        EXPECT_FALSE(getState()->update());

        // The line may go on with why the exchange failed.
        const auto lines = logLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with(line(LOG_ERR, c.logged))) << lines[0];
        EXPECT_EQ(getState()->apps.size(), 2u);
        EXPECT_TRUE(getState()->sigtermedPids.empty());
    }
}

TEST_F(StateUpdate, ACopyOfTheStateOutlivesTheOriginalsWindowIndex) {
    // Without a pid only the listed address keeps these apps, so every lookup goes through the index.
    // The addresses are too long for a string's inline buffer: they live in storage the index owns.
    ASSERT_TRUE(startFake(R"("apps": [{"label": "host", "child": false, "windows": [
        {"address": "0x5555aaaa0000bbbb01", "pid": "x", "onClose": "keep"},
        {"address": "0x5555aaaa0000bbbb02", "pid": "x", "onClose": "keep"}]}])"));
    auto original    = std::make_unique<CAppState>();
    original->dryRun = true;
    ASSERT_TRUE(original->init());
    ASSERT_FALSE(original->update()); // the index is built from this reply
    CAppState copy = *original;
    original.reset();
    // The same reply again: the copy answers from the index it took over.
    EXPECT_FALSE(copy.update());
    EXPECT_EQ(copy.apps.size(), 2u);
}

// Past the grace the refresh's SIGTERM waits while the process (with its children) still uses CPU time,
// and goes once it has used none for a second, or at the latest WINDOWLESS_LIMIT after its last window
// went. The clock follows the real time here, as far as the test knows it, while the working app's child
// really spins: 150 ms of the clock per refresh until the short worker has finished, then a second.
TEST_F(StateUpdate, TheRefreshSigtermWaitsWhileTheProcessStillWorks) {
    ASSERT_TRUE(startFake(R"("apps": [
        {"label": "saves", "child": false, "busyMs": 6000, "windows": [{"address": "0x10"}]},
        {"label": "idle", "child": false, "windows": [{"address": "0x20", "onClose": "keep"}]},
        {"label": "spins", "child": false, "busyMs": 600000, "windows": [{"address": "0x30"}]}
    ])"));
    initQuietly();
    for (const char* address : {"0x10", "0x20", "0x30"})
        ASSERT_TRUE(fake().closeWindow(address));
    const auto                                       start = s_now;
    std::map<std::string, std::chrono::milliseconds> signalledAfter;
    const auto                                       deadline = std::chrono::steady_clock::now() + 45s;
    while (signalledAfter.size() < 2 || countEvents("saves", "EXIT") == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the spinning app was never signalled";
        getState()->update();
        for (const auto* label : {"saves", "idle", "spins"})
            if (getState()->sigtermedPids.contains(fake().appPid(label)))
                signalledAfter.try_emplace(label, std::chrono::duration_cast<std::chrono::milliseconds>(s_now - start));
        const bool savesWorks = countEvents("saves", "EXIT") == 0;
        sleepFor(150ms);
        advanceClock(savesWorks ? 150ms : 1000ms);
    }
    EXPECT_FALSE(signalledAfter.contains("saves")) << "signalled after " << signalledAfter["saves"].count() << " ms";
    EXPECT_EQ(countEvents("saves", "SIGTERM"), 0u);
    const auto signals = fake().signals();
    EXPECT_TRUE(std::ranges::any_of(signals, [](const auto& e) { return e.label == "saves" && e.event == "EXIT" && e.detail == "close"; }))
        << "it ends by itself";
    ASSERT_TRUE(signalledAfter.contains("idle"));
    EXPECT_GE(signalledAfter["idle"], CAppState::WINDOWLESS_GRACE);
    EXPECT_LE(signalledAfter["idle"], CAppState::WINDOWLESS_GRACE + 150ms) << "an idle process gets it once the grace is over";
    ASSERT_TRUE(signalledAfter.contains("spins"));
    EXPECT_GE(signalledAfter["spins"], CAppState::WINDOWLESS_LIMIT);
    EXPECT_LE(signalledAfter["spins"], CAppState::WINDOWLESS_LIMIT + 1000ms);
    EXPECT_TRUE(waitForEvents("spins", "SIGTERM", 1));
}
