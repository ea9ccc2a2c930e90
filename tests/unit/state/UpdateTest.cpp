// SPDX-License-Identifier: MIT
// The refresh's rules over clients texts: dropping finished apps, the one SIGTERM for lingering processes
// and when it goes, unreadable texts.

#include "ProcFixture.hpp"
#include "RulesFixture.hpp"

using namespace StateTest;

namespace {
    class StateUpdate : public CRulesTest {};
} // namespace

// An app stays while its window is listed (even without a pid) or its process runs; a compositor child
// goes once its process has ended, also while the text stays the same.
TEST_F(StateUpdate, DropsFinishedAppsAndKeepsWhatStillRuns) {
    CIdleChild gone, stays, kid;
    child(kid.pid(), "kid");
    const auto all = clients(
        {window("0x1", gone.pid(), "doc", "gone"), window("0x2", stays.pid(), "doc", "stays"), windowOf("0x3", R"("x")", "doc", "nopid")});
    ASSERT_TRUE(buildQuietly(all));
    ASSERT_EQ(classes(), (std::vector<std::string>{"gone", "stays", "nopid", "kid"}));

    EXPECT_FALSE(refresh(all));
    EXPECT_EQ(m_state.apps.size(), 4u) << "an address still listed keeps even pid -1";

    ::kill(kid.pid(), SIGKILL);
    ASSERT_TRUE(kid.waitStatus());
    EXPECT_TRUE(refresh(all)) << "an unchanged text still notices a process that ended";
    EXPECT_EQ(classes(), (std::vector<std::string>{"gone", "stays", "nopid"}));

    ::kill(gone.pid(), SIGKILL);
    ASSERT_TRUE(gone.waitStatus());
    // The window without a pid goes from the list: pid -1 never counts as alive.
    EXPECT_TRUE(refresh(clients({window("0x2", stays.pid(), "doc", "stays")})));
    EXPECT_EQ(classes(), std::vector<std::string>{"stays"});
    EXPECT_FALSE(refresh(clients({window("0x2", stays.pid(), "doc", "stays")})));
    EXPECT_TRUE(m_sent.empty());
    EXPECT_TRUE(m_state.sigtermedPids.empty());
}

// Once the grace has passed, each process whose windows are all gone gets one SIGTERM, a layer's too; a
// process with one window left, and a compositor child, get none.
TEST_F(StateUpdate, SigtermsOncePerPidWhoseWindowsAreGone) {
    CSigtermCounter lingers, twowin, shared, bar, kid;
    child(kid.pid(), "kid");
    ASSERT_TRUE(buildQuietly(clients({window("0x10", lingers.pid(), "doc", "lingers"), window("0x20", twowin.pid(), "doc", "twowin"),
                                      window("0x21", twowin.pid(), "doc", "twowin"), window("0x30", shared.pid(), "doc", "shared"),
                                      window("0x31", shared.pid(), "doc", "shared")}),
                             layers({layer("0x61", "panel", bar.pid())})));
    ASSERT_EQ(m_state.apps.size(), 7u);
    const auto left = clients({window("0x21", twowin.pid(), "doc", "twowin")});

    EXPECT_FALSE(refresh(left)) << "nothing is sent within the grace";
    for (const auto& app : m_state.apps)
        EXPECT_EQ(app->windowListed, app->address == "0x21") << app->appClass << " " << app->address << ": only its window is left";
    advanceClock(CAppState::WINDOWLESS_GRACE - 1ms);
    EXPECT_FALSE(refresh(left));
    EXPECT_TRUE(m_state.sigtermedPids.empty()) << "1 ms before the grace ends";
    advanceClock(1ms);
    EXPECT_FALSE(refresh(left)) << "nothing dropped";
    EXPECT_EQ(m_state.apps.size(), 7u) << "living processes stay listed";
    for (const auto* appClass : {"lingers", "shared", "panel"})
        EXPECT_EQ(appsOfClass(appClass).at(0)->activity, APP_SIGTERM_SENT) << appClass;
    for (auto* p : {&lingers, &shared, &bar})
        EXPECT_TRUE(p->waitForSigterms(1));
    EXPECT_EQ(m_state.sigtermedPids, (std::unordered_set<int32_t>{lingers.pid(), shared.pid(), bar.pid()}));

    EXPECT_FALSE(refresh(left));
    advanceClock(CAppState::WINDOWLESS_LIMIT);
    EXPECT_FALSE(refresh(left));
    // A SIGTERM is said within milliseconds; a second one to any of them would have been said by now.
    sleepFor(50ms);
    for (auto* p : {&lingers, &shared, &bar})
        EXPECT_EQ(p->sigterms(), 1u) << "a pid is refresh-signalled once";
    EXPECT_EQ(twowin.sigterms(), 0u) << "its other window is still listed";
    EXPECT_EQ(kid.sigterms(), 0u) << "child-process apps are never refresh-signalled";

    lingers.end();
    EXPECT_TRUE(refresh(left));
    EXPECT_EQ(m_state.apps.size(), 6u);
    EXPECT_TRUE(appsOfClass("lingers").empty());
}

// An app often still writes its files after its last window went: the SIGTERM waits until its process
// has lived on without a window for the grace, counted per process, from the refresh that first found
// its windows gone, and afresh once a window of it came back.
TEST_F(StateUpdate, TheRefreshSigtermWaitsForTheGraceWithoutAnyWindow) {
    CIdleChild early, late, back;
    ASSERT_TRUE(buildQuietly(clients({window("0x10", early.pid()), window("0x20", late.pid()), window("0x30", back.pid())})));
    const auto grace = CAppState::WINDOWLESS_GRACE;
    const auto sent  = [&] {
        std::vector<std::string>                  out;
        const std::pair<const char*, CIdleChild*> apps[] = {{"early", &early}, {"late", &late}, {"back", &back}};
        for (const auto& [name, p] : apps)
            if (m_state.sigtermedPids.contains(p->pid())) out.emplace_back(name);
        return out;
    };
    refresh(clients({window("0x20", late.pid())})); // early and back found windowless now
    advanceClock(grace / 3);
    refresh(clients({window("0x31", back.pid())})); // late found windowless now; back's grace is reset
    advanceClock(grace / 3);
    refresh("[]"); // back found windowless again

    advanceClock(grace / 3 - 1ms);
    refresh("[]");
    EXPECT_EQ(sent(), std::vector<std::string>{}) << "1 ms before early's grace ends";
    advanceClock(1ms);
    refresh("[]");
    EXPECT_EQ(sent(), std::vector<std::string>{"early"});
    advanceClock(grace / 3);
    refresh("[]");
    EXPECT_EQ(sent(), (std::vector<std::string>{"early", "late"}));
    advanceClock(grace / 3);
    refresh("[]");
    EXPECT_EQ(sent(), (std::vector<std::string>{"early", "late", "back"}));
    for (auto* p : {&early, &late, &back})
        EXPECT_EQ(p->terminatingSignal(), SIGTERM);
}

TEST_F(StateUpdate, DryRunSignalsNothingButStillDropsFinishedApps) {
    CIdleChild lingers, gone;
    m_state.dryRun = true;
    ASSERT_TRUE(build(clients({window("0x10", lingers.pid(), "doc", "lingers"), window("0x1", gone.pid(), "doc", "gone")})));
    ::kill(gone.pid(), SIGKILL);
    ASSERT_TRUE(gone.waitStatus());

    EXPECT_TRUE(refresh("[]"));
    advanceClock(CAppState::WINDOWLESS_LIMIT);
    EXPECT_FALSE(refresh("[]"));

    EXPECT_EQ(classes(), std::vector<std::string>{"lingers"});
    EXPECT_TRUE(m_state.sigtermedPids.empty());
    EXPECT_TRUE(m_sent.empty());
    // A signal is sent within the refresh; a process still running a moment later got none.
    EXPECT_EQ(lingers.terminatingSignal(200ms), 0);
}

// A text that cannot be read changes nothing: no app is dropped, no grace advances to a SIGTERM.
TEST_F(StateUpdate, UnreadableClientsChangeNothing) {
    CIdleChild gone, lingers;
    ASSERT_TRUE(buildQuietly(clients({window("0x1", gone.pid()), window("0x2", lingers.pid())})));
    ::kill(gone.pid(), SIGKILL);
    ASSERT_TRUE(gone.waitStatus());
    const auto full = clients({window("0x1", gone.pid()), window("0x2", lingers.pid())});
    for (const std::string& reply :
         {std::string(), std::string("\x01\xff garbage"), full.substr(0, 40), std::string("{}"), std::string(R"({"address": "0x1"})")}) {
        SCOPED_TRACE(reply);
        clearLog();
        EXPECT_FALSE(refresh(reply));
        advanceClock(CAppState::WINDOWLESS_LIMIT);
        EXPECT_FALSE(refresh(reply));
        EXPECT_EQ(countLog(LOG_ERR, "Socket returned bad data"), 2u);
        EXPECT_EQ(m_state.apps.size(), 2u);
        EXPECT_TRUE(m_state.sigtermedPids.empty());
    }
}

TEST_F(StateUpdate, ACopyOfTheStateOutlivesTheOriginalsWindowIndex) {
    // Without a pid only the listed address keeps these apps, so every lookup goes through the index.
    // The addresses are too long for a string's inline buffer: they live in storage the index owns.
    const auto reply    = clients({windowOf("0x5555aaaa0000bbbb01", R"("x")"), windowOf("0x5555aaaa0000bbbb02", R"("x")")});
    auto       original = std::make_unique<CAppState>();
    original->dryRun    = true;
    ASSERT_TRUE(original->applyInit({.instances = {}, .status = "{}", .clients = reply, .layers = "{}"}));
    ASSERT_FALSE(original->applyClients(reply)); // the index is built from this text
    CAppState copy = *original;
    original.reset();
    // The same text again: the copy answers from the index it took over.
    EXPECT_FALSE(copy.applyClients(reply));
    EXPECT_EQ(copy.apps.size(), 2u);
}

// Past the grace the refresh's SIGTERM waits while the process (with its children) still uses CPU time,
// and goes once it has used none for WINDOWLESS_IDLE, or at the latest WINDOWLESS_LIMIT after its last
// window went. The CPU time is read from a made-up /proc; a refresh every 150 ms of the clock, the saving
// app busy for 6 s and then ending by itself, the spinning one (through its child) busy throughout.
TEST_F(StateUpdate, TheRefreshSigtermWaitsWhileTheProcessStillWorks) {
    CIdleChild            saves, idle, spins;
    ProcFixture::CProcDir proc;
    const int64_t         spinner = 900001; // the spinning app's child
    uint64_t              ticks   = 0;
    const auto            sample  = [&](bool savesWorks) {
        ++ticks;
        proc.add({.pid = saves.pid(), .cpuTicks = savesWorks ? ticks : 0});
        proc.add({.pid = idle.pid(), .cpuTicks = 7});
        proc.add({.pid = spins.pid(), .cpuTicks = 3});
        proc.add({.pid = spinner, .ppid = spins.pid(), .cpuTicks = ticks});
    };
    m_state.processReader = ProcessTree::CReader(proc.root());
    ASSERT_TRUE(buildQuietly(clients({window("0x10", saves.pid()), window("0x20", idle.pid()), window("0x30", spins.pid())})));

    const auto                                 start = s_now;
    std::map<pid_t, std::chrono::milliseconds> signalledAfter;
    for (auto at = 0ms; at <= CAppState::WINDOWLESS_LIMIT + 1s; at += 150ms) {
        const bool savesWorks = at < 6s;
        if (!savesWorks && saves.waitStatus(0ms) == std::nullopt) {
            ::kill(saves.pid(), SIGKILL); // done with its files, it ends by itself
            ASSERT_TRUE(saves.waitStatus());
        }
        sample(savesWorks);
        s_now = start + at;
        refresh("[]");
        for (const auto& pid : m_state.sigtermedPids)
            signalledAfter.try_emplace(pid, at);
    }
    EXPECT_FALSE(signalledAfter.contains(saves.pid())) << "signalled after " << signalledAfter[saves.pid()].count() << " ms";
    EXPECT_EQ(signalledAfter.at(idle.pid()), CAppState::WINDOWLESS_GRACE) << "an idle process gets it once the grace is over";
    EXPECT_GE(signalledAfter.at(spins.pid()), CAppState::WINDOWLESS_LIMIT);
    EXPECT_LT(signalledAfter.at(spins.pid()), CAppState::WINDOWLESS_LIMIT + 150ms);
    EXPECT_EQ(idle.terminatingSignal(), SIGTERM);
    EXPECT_EQ(spins.terminatingSignal(), SIGTERM);
}
