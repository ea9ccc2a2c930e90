// SPDX-License-Identifier: MIT
// Terminals with jobs: held from the first close pass and every re-close, their rows naming the jobs,
// released and closed once the jobs end. The terminals are real processes whose windows the clients text
// lists; what runs in them is a made-up /proc below their pids. One test runs a real shell on a real terminal.

#include "ProcFixture.hpp"
#include "RulesFixture.hpp"
#include "state/SessionFile.hpp"

#include <fstream>
#include <sstream>

using namespace StateTest;
using ProcFixture::SProc;

namespace {
    constexpr int64_t TTY = 34816;

    // Four apps whose windows stay whatever they are asked, so that every request shows in the record and
    // the rows: vim, idle and server are terminals (server with two windows), plain is not.
    class StateHeldTerminal : public CRulesTest {
    protected:
        void SetUp() override {
            CRulesTest::SetUp();
            m_state.processReader = ProcessTree::CReader(m_proc.root());
            m_windows             = clients({window("0x10", m_vim.pid(), "doc", "foot"), window("0x20", m_idle.pid(), "doc", "foot"),
                                             window("0x30", m_plain.pid()), window("0x40", m_server.pid(), "doc", "foot"),
                                             window("0x41", m_server.pid(), "doc", "foot")});
        }

        bool init() { return build(m_windows); }
        void update() { refresh(m_windows); }

        // The app's process as a terminal with one shell, pid `shell`, whose foreground group is `fg`.
        void terminal(const CIdleChild& app, int64_t shell, int64_t fg = 0) {
            const int64_t pid = app.pid();
            m_proc.add({.pid = pid, .ppid = 1, .pgrp = pid, .session = pid, .exe = "/usr/bin/foot", .argv = {"foot"}});
            m_proc.add(
                {.pid = shell, .ppid = pid, .pgrp = shell, .session = shell, .tty = TTY, .tpgid = fg ? fg : shell, .exe = "/usr/bin/bash"});
        }
        // A job of the shell `shell`.
        void job(int64_t pid, int64_t shell, std::vector<std::string> argv, char state = 'S') {
            m_proc.add({.pid     = pid,
                        .ppid    = shell,
                        .pgrp    = pid,
                        .session = shell,
                        .tty     = TTY,
                        .state   = state,
                        .exe     = "/usr/bin/" + argv.front(),
                        .argv    = std::move(argv)});
        }

        // Each app as "address activity: its jobs".
        std::vector<std::string> rows() const {
            std::vector<std::string> out;
            for (const auto& app : m_state.apps) {
                std::string row = app->address + " " + testing::PrintToString(app->activity);
                for (size_t i = 0; i < app->jobs.size(); ++i)
                    row += (i ? ", " : ": ") + app->jobs[i].name;
                out.push_back(row);
            }
            return out;
        }

        CIdleChild            m_vim, m_idle, m_plain, m_server;
        std::string           m_windows;
        ProcFixture::CProcDir m_proc;
    };
} // namespace

TEST_F(StateHeldTerminal, HeldUntilTheirJobsEndThenClosedAsAnyOther) {
    terminal(m_vim, 1001, 1002);
    job(1002, 1001, {"vim", "notes.txt"});
    terminal(m_idle, 2001);
    job(2002, 2001, {"sleep", "301"}); // in the background
    terminal(m_server, 3001);
    job(3002, 3001, {"sleep", "303"}, 'T');
    job(3003, 3001, {"top"}, 'T');

    ASSERT_TRUE(init());
    EXPECT_EQ(closed(), (std::vector<std::string>{"0x20", "0x30"}));
    EXPECT_EQ(rows(),
              (std::vector<std::string>{"0x10 held: vim notes.txt", "0x20 closing", "0x30 closing", "0x40 held: sleep 303", "0x41 held"}));

    m_state.reexitApps();
    EXPECT_EQ(closed(), (std::vector<std::string>{"0x20", "0x30", "0x20", "0x30"})) << "a re-close passes them by too";
    update();

    // Another job is stopped: the row says so.
    job(1003, 1001, {"make", "-j8"}, 'T');
    update();
    EXPECT_EQ(rows().front(), "0x10 held: vim notes.txt, make -j8");

    // Both end; the shell has the terminal again.
    m_proc.remove(1002, 1001);
    m_proc.remove(1003, 1001);
    terminal(m_vim, 1001);
    update();
    EXPECT_EQ(closed(), (std::vector<std::string>{"0x20", "0x30", "0x20", "0x30", "0x10"})) << "closed in the same refresh";
    EXPECT_EQ(rows().front(), "0x10 closing");

    // One process, two windows: both go once its last job has.
    m_proc.remove(3002, 3001);
    update();
    const auto all = closed();
    ASSERT_EQ(all.size(), 7u);
    EXPECT_EQ(std::vector(all.end() - 2, all.end()), (std::vector<std::string>{"0x40", "0x41"}));
}

// A terminal already asked to close is not looked at again, and an idle one is never read per refresh.
TEST_F(StateHeldTerminal, OnlyHeldTerminalsAreLookedAtAgain) {
    terminal(m_idle, 2001);
    ASSERT_TRUE(init());
    const auto before = closed();
    job(2002, 2001, {"vim"}, 'T');
    update();
    EXPECT_EQ(rows().at(1), "0x20 closing");
    EXPECT_EQ(closed(), before);
    m_state.reexitApps();
    EXPECT_EQ(closed().size(), before.size() * 2) << "re-closed as any other";
}

TEST_F(StateHeldTerminal, TheUsersListAndDryRun) {
    const struct {
        const char*              name;
        std::vector<std::string> list;
        bool                     dryRun;
        std::vector<std::string> closedAtInit;
        std::string              row;
    } cases[] = {
        {"vim_in_the_list", {"vim"}, false, {"0x10", "0x20", "0x30", "0x40", "0x41"}, "0x10 closing"},
        {"dry_run", {"less"}, true, {}, "0x10 held: vim"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        m_state.processReader = ProcessTree::CReader(m_proc.root());
        terminal(m_vim, 1001, 1002);
        job(1002, 1001, {"vim"});
        m_state.closeWithJobs = c.list;
        m_state.dryRun        = c.dryRun;
        ASSERT_TRUE(init());
        EXPECT_EQ(closed(), c.closedAtInit);
        EXPECT_EQ(rows().front(), c.row);
        if (!c.dryRun) continue;
        // Its job ends: in a dry run the row is untouched again, and still nothing is sent.
        m_proc.remove(1002, 1001);
        terminal(m_vim, 1001);
        update();
        EXPECT_EQ(rows().front(), "0x10 untouched");
        EXPECT_EQ(closed(), c.closedAtInit);
    }
}

// The row's "Close" is the user's word: that window is closed now, its job or not.
TEST_F(StateHeldTerminal, TheRowsCloseClosesAHeldTerminal) {
    terminal(m_vim, 1001, 1002);
    job(1002, 1001, {"vim"});
    ASSERT_TRUE(init());
    m_state.closeApp(m_state.apps.at(0));
    EXPECT_EQ(closed().back(), "0x10");
    EXPECT_EQ(rows().front(), "0x10 closing");
    // Once a list has shown what the press led to (no round asks again before that).
    update();
    m_state.reexitApps();
    EXPECT_EQ(closed().back(), "0x41") << "and from now on it is re-closed as any other";
    EXPECT_EQ(std::ranges::count(closed(), "0x10"), 2);
}

// The session file keeps each terminal's jobs beside its window, so that they can be started again.
TEST_F(StateHeldTerminal, TheSessionFileRecordsTheJobs) {
    terminal(m_vim, 1001, 1002);
    job(1002, 1001, {"vim", "notes \"1\".txt"});
    job(1003, 1001, {"sleep", "303"}, 'T');
    const std::string file = m_proc.root() + "/session.json";
    m_state.sessionFile    = file;
    ASSERT_TRUE(init());
    m_state.sessionFile.reset();
    std::stringstream text;
    text << std::ifstream(file).rdbuf();
    EXPECT_NE(text.str().find(R"("jobs": [["vim", "notes \"1\".txt"], ["sleep", "303"]])"), std::string::npos) << text.str();
    const std::string& s = text.str();
    EXPECT_EQ(s.find("\"jobs\""), s.rfind("\"jobs\"")) << "only the terminal with jobs has them: " << s;
}

// A new window of a held terminal's process is one the user opened there, not a question it asks.
TEST_F(StateHeldTerminal, ANewWindowOfAHeldTerminalIsNoQuestion) {
    terminal(m_vim, 1001, 1002);
    job(1002, 1001, {"vim"});
    ASSERT_TRUE(init());
    // Listed by two refreshes, as a question would have to be.
    const auto opened = clients({window("0x10", m_vim.pid(), "doc", "foot"), window("0x11", m_vim.pid(), "~", "foot")});
    refresh(opened);
    refresh(opened);
    EXPECT_EQ(rows().front(), "0x10 held: vim");
}

// The same over the real process table: the stand-in's terminals run a shell on a pseudo-terminal of their
// own, one idle at its prompt, one running what was typed there.
using StateHeldTerminalReal = CStateTest;

TEST_F(StateHeldTerminalReal, AShellOnARealTerminalHoldsItOnlyWhileItsJobRuns) {
    ASSERT_TRUE(startFake(R"("apps": [
        {"label": "idle", "child": false, "terminal": "", "windows": [{"address": "0x20", "onClose": "ignore"}]},
        {"label": "busy", "child": false, "terminal": "sleep 100307", "windows": [{"address": "0x10", "onClose": "ignore"}]}
    ])"));
    const ProcessTree::CReader reader;
    const int64_t              busy[] = {fake().appPid("busy")};
    int64_t                    job    = -1;
    ASSERT_TRUE(ZorbTest::waitUntil(
        [&] {
            const auto tree = reader.readSubtrees(busy, ProcessTree::DETAIL_FULL);
            for (const auto* p : tree.subtree(busy[0]))
                if (p->commandLine == std::vector<std::string>{"sleep", "100307"}) job = p->pid;
            return job > 0 && tree.find(job)->stat.pgrp == job;
        },
        10s));
    ASSERT_TRUE(getState()->init());
    EXPECT_EQ(getState()->apps[0]->activity, APP_CLOSING);
    ASSERT_EQ(getState()->apps[1]->activity, APP_HELD);
    ASSERT_EQ(getState()->apps[1]->jobs.size(), 1u);
    EXPECT_EQ(getState()->apps[1]->jobs[0].name, "sleep 100307");
    EXPECT_EQ(fake().requestsStartingWith("/dispatch closewindow"), std::vector<std::string>{"/dispatch closewindow address:0x20"});

    ASSERT_EQ(::kill(static_cast<pid_t>(job), SIGKILL), 0);
    ASSERT_TRUE(ZorbTest::waitUntil(
        [&] {
            getState()->update();
            return getState()->apps[1]->activity == APP_CLOSING;
        },
        10s));
    EXPECT_EQ(fake().requestsStartingWith("/dispatch closewindow").back(), "/dispatch closewindow address:0x10");
}
