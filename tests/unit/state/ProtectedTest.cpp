// SPDX-License-Identifier: MIT
// Processes no signal of ours may reach, whatever a record says: the compositor, this program and its
// ancestors, and init. Their records are listed, and windows among them are still closed.

#include "RulesFixture.hpp"
#include "state/ProtectedPids.hpp"

using namespace StateTest;

namespace {
    class StateProtected : public CStateTest {};
    class StateProtectedRules : public CRulesTest {};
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

TEST_F(StateProtectedRules, TheCompositorIsListedButNeverSignalled) {
    // The compositor, as its lock file names it, is a process of ours that a signal would end. Beside
    // its window and layer, an ordinary panel shows that signals are sent at all.
    CSigtermCounter bar;
    const pid_t     compositor = m_compositor.pid();
    ASSERT_TRUE(build(clients({window("0xc0", compositor, "doc", "compwin")}),
                      layers({layer("0xc1", "complayer", compositor), layer("0x61", "panel", bar.pid())})));
    EXPECT_EQ(m_state.apps.size(), 3u) << "listed like any other";
    // Said before the re-close sends the next: two SIGTERMs pending at once would be taken as one.
    ASSERT_TRUE(bar.waitForSigterms(1));
    m_state.reexitApps();
    // The panel got init's SIGTERM and the re-close's.
    EXPECT_TRUE(bar.waitForSigterms(2));
    m_state.killAllApps();
    ASSERT_TRUE(bar.waitEnded());
    // With its window gone there is nothing more to do for the compositor's records: they do not hold
    // the shutdown, though the compositor runs on.
    EXPECT_TRUE(refresh("[]"));
    EXPECT_EQ(m_state.apps.size(), 0u) << "the panel was killed";

    EXPECT_EQ(m_compositor.terminatingSignal(100ms), 0) << "the compositor got a signal";
    EXPECT_EQ(closesTo("0xc0"), 2u) << "init and the re-close ask it as any window";
    EXPECT_EQ(
        countLog(LOG_DEBUG, fmt::format("CAppState: compwin has pid {}, the compositor: it is listed, but never signalled", compositor)),
        1u);
    EXPECT_EQ(countLogContaining("but never signalled"), 1u) << "one line per pid";
    for (const auto* part :
         {"SIGTERM for compwin", "SIGTERM for complayer", "killing compwin", "killing complayer", "App compwin", "signal failed"})
        EXPECT_EQ(countLogContaining(part), 0u) << part;
}
