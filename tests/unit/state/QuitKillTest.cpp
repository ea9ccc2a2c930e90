// SPDX-License-Identifier: MIT
// CApp::quit and CApp::kill and their list-wide forms, over the replies of a recording driver and processes of our own.

#include "StateTest.hpp"

using namespace StateTest;
using Zorbutils::Memory::makeShared;

namespace {
    class StateQuitKill : public CStateTest {
    protected:
        // The state's requests go to m_sent, each taken with "ok".
        void recordRequests() {
            getState()->compositor = CCompositor([this](const std::string& request) {
                m_sent.push_back(request);
                return CCompositor::Reply("ok");
            });
        }
        std::vector<std::string> m_sent;
    };

    // With signalOnly set, quit() passes over the address and signals the pid, as a layer needs.
    KorvaneIPC::SClientRecord record(std::string address, std::string appClass, int64_t pid, bool signalOnly = false) {
        return {.address = std::move(address), .title = {}, .appClass = std::move(appClass), .pid = pid, .signalOnly = signalOnly};
    }
} // namespace

// Only "ok" as it stands is the compositor taking the close request; anything else, a failed exchange
// included, is logged with what came back and never falls back to a signal.
TEST_F(StateQuitKill, CloseRepliesOtherThanOkAreLogged) {
    CIdleChild ed;
    struct {
        CCompositor::Reply reply;
        eQuitResult        result;
        const char*        logged; // nullptr: nothing at all beyond the trace line
    } const cases[] = {
        {"ok", QUIT_CLOSE_REQUEST, nullptr},
        {"ok\n", QUIT_NOTHING, "Failed closing window editor: ok\\n"},
        {" ok", QUIT_NOTHING, "Failed closing window editor:  ok"},
        {"", QUIT_NOTHING, "Failed closing window editor: "},
        {"window not found", QUIT_NOTHING, "Failed closing window editor: window not found"},
        {std::unexpected("ipc err"), QUIT_NOTHING, "Failed closing window editor: ipc err"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply ? *c.reply : c.reply.error());
        clearLog();
        std::vector<std::string> sent;
        const CCompositor        compositor([&](const std::string& request) {
            sent.push_back(request);
            return c.reply;
        });

        EXPECT_EQ(CApp(record("0xa1b", "editor", ed.pid())).quit(compositor, false), c.result);

        EXPECT_EQ(sent, std::vector<std::string>{"/dispatch closewindow address:0xa1b"});
        std::vector<std::string> expected = {line(LOG_TRACE, "CApp::quit: using close for editor")};
        if (c.logged) expected.push_back(line(LOG_ERR, c.logged));
        EXPECT_EQ(logLines(), expected);
    }
    // A signal is sent at once; a process still running a moment later got none.
    EXPECT_EQ(ed.terminatingSignal(200ms), 0) << "a failed close never falls back to a signal";
}

TEST_F(StateQuitKill, QuitSignalsWhatHasNoAddress) {
    CIdleChild  window, layer;
    const pid_t gone = deadPid();
    struct {
        CApp        app;
        CIdleChild* process; // expected to end by SIGTERM; nullptr: nothing is signalled
        std::string logged;
    } cases[] = {
        {CApp(record("", "noaddr", window.pid())), &window,
         fmt::format("[TRACE] CApp::quit: using SIGTERM for noaddr, pid {}", window.pid())},
        {CApp(record("0x5", "panel", layer.pid(), true)), &layer,
         fmt::format("[TRACE] CApp::quit: using SIGTERM for panel, pid {}", layer.pid())},
        {CApp(record("", "nothing", -1)), nullptr, "[WARN] CApp::quit: app nothing has no address and no valid pid, skipping"},
        {CApp(record("0x6", "badlayer", -1, true)), nullptr, "[WARN] CApp::quit: app badlayer has invalid pid -1, skipping SIGTERM"},
        {CApp("badchild", -1), nullptr, "[WARN] CApp::quit: app badchild has invalid pid -1, skipping SIGTERM"},
        {CApp("ended", gone), nullptr, fmt::format("[ERR] CApp::quit: signal failed for pid {}, err: No such process", gone)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.app.appClass);
        clearLog();
        c.app.quit(CCompositor(), false);
        EXPECT_EQ(logLines().back(), c.logged);
        if (c.process) {
            EXPECT_EQ(c.process->terminatingSignal(), SIGTERM);
        }
    }
}

TEST_F(StateQuitKill, AddressWinsOverPidEvenWhenTheCloseFails) {
    // No stand-in listens here, so the close request fails; the process must still not be signalled.
    CIdleChild process;
    CApp(record("0xa1b", "editor", process.pid())).quit(CCompositor(), false);
    EXPECT_EQ(countLog(LOG_ERR, "Failed closing window editor: ipc err"), 1u);
    EXPECT_FALSE(process.waitStatus(50ms));
}

TEST_F(StateQuitKill, KillAllAppsKillsEveryAppWithAPid) {
    CIdleChild  window, child;
    const pid_t gone = deadPid();
    auto&       apps = getState()->apps;
    // The app without a pid and the one already gone sit among live ones, to show that neither
    // stops the walk: "kid" comes after "nopid" and is still killed.
    apps             = {makeShared<CApp>(record("0x1", "win", window.pid())), makeShared<CApp>(record("0x2", "nopid", -1)),
                        makeShared<CApp>("kid", child.pid()), makeShared<CApp>("ended", gone)};

    getState()->killAllApps();

    EXPECT_EQ(window.terminatingSignal(), SIGKILL);
    EXPECT_EQ(child.terminatingSignal(), SIGKILL);
    // The lines follow the list's order, and a failed signal adds its error after its own trace
    // line.
    EXPECT_EQ(logLines(), (std::vector<std::string>{
                              line(LOG_TRACE, fmt::format("CApp::kill: killing win, pid {}", window.pid())),
                              line(LOG_TRACE, "Can't kill nopid: no pid"),
                              line(LOG_TRACE, fmt::format("CApp::kill: killing kid, pid {}", child.pid())),
                              line(LOG_TRACE, fmt::format("CApp::kill: killing ended, pid {}", gone)),
                              line(LOG_ERR, fmt::format("CApp::kill: signal failed for pid {}, err: No such process", gone)),
                          }));
    EXPECT_EQ(apps.size(), 4u) << "killing never changes the list";
}

TEST_F(StateQuitKill, ReexitAppsAsksEveryAppAgainInTheChosenSyntax) {
    CIdleChild ed, child;
    recordRequests();
    auto& state             = *getState();
    state.apps              = {makeShared<CApp>(record("0x1", "one", ed.pid())), makeShared<CApp>("kid", child.pid()),
                               makeShared<CApp>(record("0x2", "two", ed.pid()))};
    state.luaConfigProvider = true;

    state.reexitApps();

    EXPECT_EQ(m_sent, (std::vector<std::string>{"/dispatch kx.dsp.window.close({ window = 'address:0x1' })",
                                                "/dispatch kx.dsp.window.close({ window = 'address:0x2' })"}));
    EXPECT_EQ(child.terminatingSignal(), SIGTERM);
    EXPECT_EQ(countLogContaining("Failed"), 0u);
    EXPECT_EQ(state.apps.size(), 3u);
}

TEST_F(StateQuitKill, DryRunListOperationsOnlyLogTheirNotice) {
    CIdleChild ed, child;
    recordRequests();
    auto& state  = *getState();
    state.apps   = {makeShared<CApp>(record("0x1", "one", ed.pid())), makeShared<CApp>("kid", child.pid()),
                    makeShared<CApp>(record("", "nopid", -1))};
    state.dryRun = true;

    state.reexitApps();
    state.killAllApps();

    EXPECT_EQ(logLines(), (std::vector<std::string>{line(LOG_TRACE, "CAppState::reexitApps: ignoring, dry run"),
                                                    line(LOG_TRACE, "CAppState::killAllApps: ignoring, dry run")}));
    EXPECT_TRUE(m_sent.empty());
    // A signal is sent at once; a process still running a moment later got none.
    EXPECT_EQ(child.terminatingSignal(200ms), 0);
    EXPECT_EQ(ed.terminatingSignal(0ms), 0);
}

// A signal that cannot be delivered is kept with the app, so that its row can say why: another user's
// process (EPERM, asked here as "nobody" of a process of ours), a pid no process has (ESRCH). One that
// arrives leaves the app as it was.
TEST_F(StateQuitKill, AnUndeliveredSignalIsKeptWithTheApp) {
    CIdleChild  root, mine;
    const pid_t gone = deadPid();
    int         fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const pid_t asker = fork();
    ASSERT_GE(asker, 0);
    if (asker == 0) {
        // As "nobody", root's process is another user's.
        const bool dropped = setgid(65534) == 0 && setuid(65534) == 0;
        CApp       notOurs(record("0xr", "rootwin", root.pid()));
        CApp       noProcess(record("0xg", "gonewin", gone));
        notOurs.kill();
        noProcess.kill();
        const char answer[] = {dropped ? 'y' : 'n', static_cast<char>('0' + notOurs.signalRefusal),
                               static_cast<char>('0' + noProcess.signalRefusal)};
        (void)!write(fds[1], answer, sizeof answer);
        _exit(0);
    }
    close(fds[1]);
    char answer[3] = {};
    ASSERT_EQ(read(fds[0], answer, sizeof answer), 3);
    close(fds[0]);
    waitpid(asker, nullptr, 0);
    ASSERT_EQ(answer[0], 'y') << "could not become nobody";
    EXPECT_EQ(answer[1], '0' + SIGNAL_NOT_OURS);
    EXPECT_EQ(answer[2], '0' + SIGNAL_GONE);
    EXPECT_EQ(root.terminatingSignal(200ms), 0) << "nobody's SIGKILL reached root's process";

    CApp ours(record("0xm", "minewin", mine.pid()));
    ours.kill();
    EXPECT_EQ(mine.terminatingSignal(), SIGKILL);
    EXPECT_EQ(ours.signalRefusal, SIGNAL_REACHES);
}
