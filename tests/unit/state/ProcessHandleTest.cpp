// SPDX-License-Identifier: MIT
// Liveness and signals through process handles: with pidfds, and as on systems without them.

#include "PidReuse.hpp"
#include "StateTest.hpp"
#include "state/ProcessTable.hpp"

using namespace StateTest;
using Zorbutils::Memory::makeShared;

namespace {
    enum ePidfds { WITH_PIDFDS, WITHOUT_PIDFDS };

    int noPidfds(pid_t, unsigned) {
        errno = ENOSYS;
        return -1;
    }

    class StateProcess : public CStateTest, public ::testing::WithParamInterface<ePidfds> {
    protected:
        void SetUp() override {
            CStateTest::SetUp();
            if (GetParam() == WITHOUT_PIDFDS) ProcessHandleSeam::pidfdOpen = noPidfds;
        }
        void TearDown() override {
            ProcessHandleSeam::pidfdOpen = ProcessHandleSeam::systemPidfdOpen;
            CStateTest::TearDown();
        }
    };

    bool waitForState(pid_t pid, char state) {
        for (int i = 0; i < 1000; ++i) {
            if (ProcessTable::processState(pid) == state) return true;
            sleepFor(2ms);
        }
        return false;
    }

    // Start times count clock ticks since boot. Any app that ends after a windowless grace has lived for
    // many; a test's process may not have, so the stranger is started in a later tick than its victim.
    void waitPastStartTick(uint64_t startTime) {
        const long ticksPerSecond = sysconf(_SC_CLK_TCK);
        while (true) {
            timespec now{};
            clock_gettime(CLOCK_BOOTTIME, &now);
            const auto ticks = static_cast<uint64_t>(now.tv_sec) * static_cast<uint64_t>(ticksPerSecond) +
                               static_cast<uint64_t>(now.tv_nsec) / (1000000000UL / static_cast<uint64_t>(ticksPerSecond));
            // One more than needed, in case the kernel rounds otherwise.
            if (ticks >= startTime + 2) return;
            sleepFor(1ms);
        }
    }

    // `sleep` under a pid that the caller frees first; -1 when this system does not let us choose pids.
    pid_t strangerAt(pid_t pid) {
        const pid_t got = FakeKorvane::forkWithPid(pid);
        if (got == 0) {
            signal(SIGTERM, SIG_DFL);
            execl("/bin/sleep", "sleep", "100000", static_cast<char*>(nullptr));
            _exit(127);
        }
        return got;
    }
} // namespace

// An app whose process has ended but is not reaped (its parent, here this test, never waits for it)
// still answers kill(pid, 0); it has ended all the same and is dropped, and nothing is sent to it.
TEST_P(StateProcess, AZombieHasEnded) {
    ASSERT_TRUE(startFake(""));
    CIdleChild zombie, live;
    ASSERT_EQ(::kill(zombie.pid(), SIGKILL), 0);
    ASSERT_TRUE(waitForState(zombie.pid(), 'Z'));
    auto& state = *getState();
    state.apps  = {makeShared<CApp>("zkid", zombie.pid()),
                   makeShared<CApp>(KorvaneIPC::SClientRecord{.address = "0xz", .title = {}, .appClass = "zwin", .pid = zombie.pid()}),
                   makeShared<CApp>("live", live.pid())};

    EXPECT_TRUE(state.update());

    ASSERT_EQ(state.apps.size(), 1u);
    EXPECT_EQ(state.apps[0]->appClass, "live");
    EXPECT_EQ(countLogContaining("Sending SIGTERM"), 0u);
    EXPECT_EQ(ProcessTable::processState(zombie.pid()), 'Z') << "still a zombie: nothing reaped it behind our back";

    // The live one is still reachable, and once it has ended it is dropped too.
    state.apps[0]->quit(CCompositor(), false);
    EXPECT_EQ(live.terminatingSignal(), SIGTERM);
    EXPECT_TRUE(state.update());
    EXPECT_TRUE(state.apps.empty());
}

// A tracked process ends and a stranger takes its pid before we look again: neither the close, nor
// the kill, nor the refresh reaches the stranger, and the app counts as ended. Its window, still
// listed, keeps one app in the list, which must stay out of the stranger's reach after the refresh too.
// Without a pidfd, the stranger is told from the app by when it started.
TEST_P(StateProcess, AReusedPidNeverGetsOurSignals) {
    ASSERT_TRUE(startFake(R"("apps": [{"label": "holder", "child": false, "windows": [{"address": "0xv", "onClose": "ignore"}]}])"));
    CIdleChild  victim;
    const pid_t pid       = victim.pid();
    auto&       state     = *getState();
    state.apps            = {makeShared<CApp>("victim", pid),
                             makeShared<CApp>(KorvaneIPC::SClientRecord{.address = "0xv", .title = {}, .appClass = "vwin", .pid = pid})};
    const auto victimStat = ProcessTable::readStat(pid);
    ASSERT_TRUE(victimStat);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(victim.waitStatus());
    waitPastStartTick(victimStat->startTime);

    const pid_t stranger = strangerAt(pid);
    if (stranger < 0) GTEST_SKIP() << "cannot choose a pid here (needs root): " << strerror(errno);
    ASSERT_EQ(stranger, pid);
    clearLog();
    CProcessHandle* const victimHandle = state.apps[0]->process();
    CProcessHandle::pollExits({&victimHandle, 1});
    EXPECT_FALSE(state.apps[0]->processAlive());

    state.reexitApps();
    state.killAllApps();
    const bool changed = state.update();
    state.killAllApps();

    int         status = 0;
    const pid_t ended  = waitpid(stranger, &status, WNOHANG);
    ::kill(stranger, SIGKILL);
    waitpid(stranger, nullptr, 0);
    EXPECT_EQ(ended, 0) << "the stranger was ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_TRUE(changed);
    ASSERT_EQ(state.apps.size(), 1u);
    EXPECT_EQ(state.apps[0]->appClass, "vwin");
    EXPECT_EQ(countLog(LOG_ERR, fmt::format("CApp::quit: signal failed for pid {}, err: No such process", pid)), 1u);
    EXPECT_EQ(countLog(LOG_ERR, fmt::format("CApp::kill: signal failed for pid {}, err: No such process", pid)), 3u);
    EXPECT_EQ(countLogContaining("Sending SIGTERM"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Pidfds, StateProcess, ::testing::Values(WITH_PIDFDS, WITHOUT_PIDFDS),
                         [](const auto& info) { return info.param == WITH_PIDFDS ? "WithPidfds" : "WithoutPidfds"; });
