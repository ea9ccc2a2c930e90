// SPDX-License-Identifier: MIT
// Processes no signal of ours may reach, whatever a record says: the compositor, this program and its
// ancestors, and init. Their records are listed, and windows among them are still closed.

#include "StateTest.hpp"
#include "state/ProtectedPids.hpp"

using namespace StateTest;

namespace {
    class StateProtected : public CStateTest {};
} // namespace

TEST_F(StateProtected, NamesTheCompositorOurselvesOurAncestorsAndInit) {
    CIdleChild compositor, other;
    // Asked in a grandchild of this test process, which may be init of its own pid namespace: the
    // grandchild has a parent that is neither init nor itself.
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const pid_t middle = fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
        const pid_t asker = fork();
        if (asker == 0) {
            CProtectedPids protectedPids;
            protectedPids.learnAncestors();
            protectedPids.setCompositor(compositor.pid());
            std::vector<std::string_view> answers;
            for (const int64_t pid : {int64_t{getpid()}, int64_t{getppid()}, int64_t{1}, int64_t{compositor.pid()}, int64_t{other.pid()},
                                      int64_t{0}, int64_t{-1}})
                answers.push_back(protectedPids.why(pid));
            const std::string report = fmt::format("{}", fmt::join(answers, "|"));
            (void)!write(fds[1], report.data(), report.size());
            _exit(0);
        }
        int status = 0;
        while (waitpid(asker, &status, 0) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    close(fds[1]);
    std::string report;
    char        buffer[512];
    for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) != 0;)
        if (got > 0)
            report.append(buffer, static_cast<size_t>(got));
        else if (errno != EINTR)
            break;
    close(fds[0]);
    int status = 0;
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_EQ(report, "this program|an ancestor of this program|init|the compositor|||")
        << "itself, its parent, pid 1, the compositor, another process, 0, -1";
}

TEST_F(StateProtected, TheCompositorIsListedButNeverSignalled) {
    // The compositor, as its lock file names it, is a process of ours that a signal would end. Beside
    // its window and layer, an ordinary panel shows that signals are sent at all.
    CIdleChild compositor;
    ASSERT_TRUE(startFake(fmt::format(R"("lock": "{0}\nwayland-1\n", "apps": [
        {{"label": "comp", "child": false, "windows": [{{"address": "0xc0", "class": "compwin", "pid": {0}, "onClose": "keep"}}],
          "layers": [{{"namespace": "complayer", "pid": {0}}}]}},
        {{"label": "bar", "child": false, "onSigterm": "ignore", "layers": [{{"namespace": "panel"}}]}}])",
                                      compositor.pid())));
    auto& state = *getState();
    ASSERT_TRUE(state.init());
    EXPECT_EQ(state.apps.size(), 3u) << "listed like any other";
    state.reexitApps();
    // The panel got init's SIGTERM and the re-close's.
    EXPECT_TRUE(waitForEvents("bar", "SIGTERM", 2));
    state.killAllApps();
    EXPECT_TRUE(fake().waitForAppExit("bar"));
    // With its window gone there is nothing more to do for the compositor's records: they do not hold
    // the shutdown, though the compositor runs on.
    state.update();
    EXPECT_EQ(state.apps.size(), 0u);

    EXPECT_EQ(compositor.terminatingSignal(100ms), 0) << "the compositor got a signal";
    EXPECT_EQ(requestsStartingWith("/dispatch closewindow address:0xc0").size(), 2u) << "init and the re-close ask it as any window";
    EXPECT_EQ(countLog(LOG_DEBUG,
                       fmt::format("CAppState: compwin has pid {}, the compositor: it is listed, but never signalled", compositor.pid())),
              1u);
    EXPECT_EQ(countLogContaining("but never signalled"), 1u) << "one line per pid";
    for (const auto* part :
         {"SIGTERM for compwin", "SIGTERM for complayer", "killing compwin", "killing complayer", "App compwin", "signal failed"})
        EXPECT_EQ(countLogContaining(part), 0u) << part;
}
