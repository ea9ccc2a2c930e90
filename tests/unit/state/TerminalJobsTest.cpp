// SPDX-License-Identifier: MIT
// Which window apps are terminals and which of their sessions hold them, over made-up /proc trees; and the
// reader over the real one.

#include "state/TerminalJobs.hpp"
#include "ProcFixture.hpp"
#include "state/ProcessTree.hpp"

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

using ProcFixture::SProc;

namespace {
    // A device number as /proc's stat gives it: major 136, minor 0, so 136 * 256 = 34816. TTY + 1
    // and TTY + 2 in the cases below are the next two terminals.
    constexpr int64_t TTY  = 34816; // /dev/pts/0
    constexpr int64_t TERM = 100;

    // The terminal, and a shell on the terminal whose foreground group is `fg` (its own when 0).
    std::vector<SProc> terminalWith(const char* shellExe, int64_t fg, std::vector<SProc> more) {
        // The terminal app has no controlling terminal itself; its child 101 leads the session on
        // TTY. With fg 0 the shell's own group 101 is in the foreground, which is an idle prompt.
        // The first argument is "bash" whatever shellExe says, so the zsh, fish and dash cases are
        // told apart by the executable alone.
        std::vector<SProc> procs = {
            {.pid = TERM, .ppid = 1, .pgrp = TERM, .session = TERM, .exe = "/usr/bin/foot", .argv = {"foot"}},
            {.pid = 101, .ppid = TERM, .pgrp = 101, .session = 101, .tty = TTY, .tpgid = fg ? fg : 101, .exe = shellExe, .argv = {"bash"}},
        };
        procs.insert(procs.end(), more.begin(), more.end());
        return procs;
    }

    std::vector<SProc> bashWith(int64_t fg, std::vector<SProc> more) {
        return terminalWith("/usr/bin/bash", fg, std::move(more));
    }

    // A job of the shell 101: its own group unless `pgrp` says otherwise.
    SProc job(int64_t pid, std::vector<std::string> argv, char state = 'S', int64_t pgrp = 0, bool nohup = false) {
        // The initializers run in the order written, so exe reads argv.front() before argv is
        // moved from; keep them in this order. argv must not be empty. tpgid is -1 here because
        // the foreground group is given on the shell, the session's leader.
        return {.pid     = pid,
                .ppid    = 101,
                .pgrp    = pgrp ? pgrp : pid,
                .session = 101,
                .tty     = TTY,
                .tpgid   = -1,
                .state   = state,
                .exe     = "/usr/bin/" + argv.front(),
                .argv    = std::move(argv),
                .nohup   = nohup};
    }

    // A session led by the program itself, as "foot vim notes.txt" starts it.
    SProc leader(int64_t pid, std::vector<std::string> argv, const char* exe = nullptr) {
        // The leader's own group is in the foreground, so the program counts as the session's
        // foreground job with no shell in between.
        return {.pid     = pid,
                .ppid    = TERM,
                .pgrp    = pid,
                .session = pid,
                .tty     = TTY,
                .tpgid   = pid,
                .exe     = exe ? exe : "/usr/bin/" + argv.front(),
                .argv    = std::move(argv)};
    }

    // The program's own default list, copied into strings for the cases. The pager, manual page
    // and tmux cases rest on its contents, so a change of the default can change their results.
    const std::vector<std::string> DEFAULT_LIST(DEFAULT_CLOSE_WITH_JOBS.begin(), DEFAULT_CLOSE_WITH_JOBS.end());

    // One made-up process table and what must come of it. procs has to contain TERM, the only pid
    // the test asks about. The last two fields have defaults, so a row gives them only where it
    // differs.
    struct SJobsCase {
        const char*              name;
        std::vector<SProc>       procs;
        std::vector<std::string> jobs; // what holds the terminal
        bool                     isTerminal = true;
        std::vector<std::string> list       = DEFAULT_LIST; // close-with-jobs
    };

    // Keeps the order of the jobs, so comparing the result checks which job is named first as well
    // as which ones hold.
    std::vector<std::string> names(const TerminalJobs::SJobs& jobs) {
        std::vector<std::string> out;
        for (const auto& j : jobs.jobs)
            out.push_back(j.name);
        return out;
    }
} // namespace

TEST(StateTerminalJobs, SessionsHoldTheirTerminalOnlyForWorkThatWouldBeLost) {
    // A session's foreground job comes first, then its stopped ones by pid; running background
    // jobs do not hold. In foreground_then_stopped the foreground group is 104, so "sleep 300"
    // leads, 102 and 105 follow as "vim b" and "vim a", and the running 103 is left out. A group
    // counts once, under its leader's name, and is excused by nohup only if all its members ignore
    // the hangup: make with nohup still holds while its child cc lacks it.
    const SJobsCase cases[] = {
        {"idle_prompt", bashWith(0, {}), {}},
        {"foreground_job", bashWith(102, {job(102, {"vim", "notes.txt"})}), {"vim notes.txt"}},
        {"background_job", bashWith(0, {job(102, {"sleep", "301"})}), {}},
        {"stopped_job", bashWith(0, {job(102, {"sleep", "303"}, 'T')}), {"sleep 303"}},
        {"foreground_then_stopped",
         bashWith(104, {job(102, {"vim", "b"}, 'T'), job(103, {"sleep", "1"}), job(104, {"sleep", "300"}), job(105, {"vim", "a"}, 'T')}),
         {"sleep 300", "vim b", "vim a"}},
        {"stopped_pipeline_once", bashWith(0, {job(102, {"cat"}, 'T'), job(103, {"grep", "x"}, 'T', 102)}), {"cat"}},
        {"foreground_pipeline_named_by_leader", bashWith(102, {job(102, {"grep", "x"}), job(103, {"less"}, 'S', 102)}), {"grep x"}},
        {"nohup_foreground", bashWith(102, {job(102, {"make"}, 'S', 0, true), job(103, {"cc"}, 'S', 102, true)}), {}},
        {"nohup_stopped", bashWith(0, {job(102, {"sleep", "9"}, 'T', 0, true)}), {}},
        {"nohup_leader_with_a_child_that_does_not",
         bashWith(102, {job(102, {"make"}, 'S', 0, true), job(103, {"cc"}, 'S', 102)}),
         {"make"}},
        {"pager", bashWith(102, {job(102, {"less", "log.txt"})}), {}},
        {"manual_page_with_its_pager", bashWith(102, {job(102, {"man", "bash"}), job(103, {"less"}, 'S', 102)}), {}},
        {"stopped_pager", bashWith(0, {job(102, {"less", "x"}, 'T')}), {}},
        {"multiplexer_client", bashWith(102, {job(102, {"tmux", "attach"})}), {}},
        {"own_list_closes_vim", bashWith(102, {job(102, {"vim", "x"})}), {}, true, {"vim"}},
        {"own_list_holds_less", bashWith(102, {job(102, {"less", "x"})}), {"less x"}, true, {"vim"}},
        {"empty_list_holds_less", bashWith(102, {job(102, {"less", "x"})}), {"less x"}, true, {}},
        // The shells, by their executable's base name, and by the first argument where that cannot be read.
        {"zsh", terminalWith("/usr/bin/zsh", 0, {}), {}},
        {"fish_stopped_job", terminalWith("/usr/local/bin/fish", 0, {job(102, {"vim"}, 'T')}), {"vim"}},
        {"dash_as_sh", terminalWith("/usr/bin/dash", 102, {job(102, {"sleep", "5"})}), {"sleep 5"}},
        {"login_shell_unreadable_exe",
         {{.pid = TERM, .exe = "/usr/bin/foot", .argv = {"foot"}},
          {.pid = 101, .ppid = TERM, .pgrp = 101, .session = 101, .tty = TTY, .tpgid = 101, .argv = {"-bash"}}},
         {}},
        {"replaced_shell_binary", terminalWith("/usr/bin/bash (deleted)", 0, {}), {}},
        // A session led by something other than a shell is that program's.
        {"led_by_an_editor", {{.pid = TERM, .exe = "/usr/bin/foot"}, leader(101, {"vim", "notes.txt"})}, {"vim notes.txt"}},
        {"led_by_ssh", {{.pid = TERM, .exe = "/usr/bin/foot"}, leader(101, {"ssh", "host"})}, {"ssh host"}},
        {"led_by_a_script", {{.pid = TERM, .exe = "/usr/bin/foot"}, leader(101, {"python3", "job.py"})}, {"python3 job.py"}},
        {"led_by_a_pager", {{.pid = TERM, .exe = "/usr/bin/foot"}, leader(101, {"less", "x"})}, {}},
        {"led_by_a_multiplexer", {{.pid = TERM, .exe = "/usr/bin/foot"}, leader(101, {"tmux"})}, {}},
        // One process, several sessions (a terminal server): their jobs in session order.
        {"server_sessions",
         {{.pid = TERM, .exe = "/usr/bin/foot"},
          {.pid = 120, .ppid = TERM, .pgrp = 120, .session = 120, .tty = TTY + 1, .tpgid = 121, .exe = "/usr/bin/bash"},
          {.pid = 121, .ppid = 120, .pgrp = 121, .session = 120, .tty = TTY + 1, .exe = "/usr/bin/sleep", .argv = {"sleep", "300"}},
          {.pid = 110, .ppid = TERM, .pgrp = 110, .session = 110, .tty = TTY, .tpgid = 110, .exe = "/usr/bin/bash"},
          {.pid = 130, .ppid = TERM, .pgrp = 130, .session = 130, .tty = TTY + 2, .tpgid = 131, .exe = "/usr/bin/zsh"},
          {.pid = 131, .ppid = 130, .pgrp = 131, .session = 130, .tty = TTY + 2, .exe = "/usr/bin/vim", .argv = {"vim"}}},
         {"sleep 300", "vim"}},
        // A job that left the session (setsid) is no longer the terminal's.
        {"daemon_left_the_session",
         bashWith(0, {{.pid = 102, .ppid = 101, .pgrp = 102, .session = 102, .state = 'T', .exe = "/usr/bin/agent", .argv = {"agent"}}}),
         {}},
        // Not terminals: children that lead no session, or lead one without a terminal.
        {"browser_children",
         {{.pid = TERM, .exe = "/usr/lib/firefox/firefox"},
          {.pid = 101, .ppid = TERM, .pgrp = TERM, .session = TERM, .tty = 0, .exe = "/usr/lib/firefox/firefox"},
          {.pid = 102, .ppid = TERM, .pgrp = 102, .session = 102, .tty = 0, .state = 'T', .exe = "/usr/bin/helper"}},
         {},
         false},
        {"no_children", {{.pid = TERM, .exe = "/usr/bin/gedit"}}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, so no process of an earlier row is left in the table.
        ProcFixture::CProcDir dir;
        dir.addAll(c.procs);
        const ProcessTree::CReader reader(dir.root());
        const int64_t              pids[] = {TERM};
        // Reading and judging are separate: readTerminals takes no list, and jobsOf applies
        // close-with-jobs to what was read for this one app.
        const auto                 jobs   = TerminalJobs::jobsOf(TerminalJobs::readTerminals(reader, pids), TERM, c.list);
        // An idle terminal and a program that is no terminal both have no jobs; only this flag
        // tells them apart.
        EXPECT_EQ(jobs.isTerminal, c.isTerminal);
        EXPECT_EQ(names(jobs), c.jobs);
    }
}

// The foreground group's leader may have been left by its parent (a wrapper that exited): it is read even
// though the walk below the terminal does not reach it.
TEST(StateTerminalJobs, AForegroundLeaderOutsideTheTreeIsStillRead) {
    for (const bool childrenFiles : {true, false}) {
        SCOPED_TRACE(childrenFiles ? "children files" : "one scan");
        ProcFixture::CProcDir dir(childrenFiles);
        // The shell names 150 as the foreground group, but 150's parent is 1, so going down from
        // TERM reaches only 101. The leader is found through the shell's tpgid.
        dir.addAll(bashWith(150, {{.pid     = 150,
                                   .ppid    = 1,
                                   .pgrp    = 150,
                                   .session = 101,
                                   .tty     = TTY,
                                   .exe     = "/usr/bin/rsync",
                                   .argv    = {"rsync", "-a", "src/", "dst/"}}}));
        const ProcessTree::CReader reader(dir.root());
        const int64_t              pids[] = {TERM};
        const auto                 jobs   = TerminalJobs::jobsOf(TerminalJobs::readTerminals(reader, pids), TERM, DEFAULT_LIST);
        EXPECT_EQ(names(jobs), std::vector<std::string>{"rsync -a src/ dst/"});
        // The job keeps its arguments apart, while the name joins them with blanks.
        EXPECT_EQ(jobs.jobs.at(0).commandLine, (std::vector<std::string>{"rsync", "-a", "src/", "dst/"}));
    }
}

// The first argument loses its directory and a login shell's leading dash, control characters
// become blanks, and a process without arguments goes by its comm. JOB_NAME_MAX counts bytes,
// without the ellipsis. In the first long case "x " and JOB_NAME_MAX - 2 letters fill it exactly.
// In the second, "x " and JOB_NAME_MAX - 3 letters leave one byte free; "é" takes two, so it is
// dropped whole and the name ends one byte short.
TEST(StateTerminalJobs, JobNamesAreTheCommandLineAsTyped) {
    const struct {
        std::vector<std::string> argv;
        const char*              comm;
        std::string              name;
    } cases[] = {
        {{"vim", "notes.txt"}, "vim", "vim notes.txt"},
        {{"/usr/bin/vim", "/tmp/a b"}, "vim", "vim /tmp/a b"},
        {{"-bash"}, "bash", "bash"},
        {{"sshd: me [priv]"}, "sshd", "sshd: me [priv]"},
        {{"printf", "a\nb\tc\x7f"}, "printf", "printf a b c "},
        {{}, "defunct", "defunct"},
        {{"x", std::string(300, 'y')}, "x", "x " + std::string(TerminalJobs::JOB_NAME_MAX - 2, 'y') + "…"},
        // Cut before a character, never inside it.
        {{"x", std::string(TerminalJobs::JOB_NAME_MAX - 3, 'y') + "ééé"},
         "x",
         "x " + std::string(TerminalJobs::JOB_NAME_MAX - 3, 'y') + "…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessTree::SProcess p{.pid = 5, .commandLine = c.argv};
        p.stat.comm = c.comm;
        EXPECT_EQ(TerminalJobs::jobName(p), c.name);
    }
}

// SigIgn is a hexadecimal mask in which signal n is bit n - 1, so SIGHUP, signal 1, is the lowest
// bit. 384005 ends in 5, binary 0101, and has it; a final e, 1110, does not. The mask must come
// from the SigIgn line, not from SigBlk before it. A missing, empty or malformed mask counts as
// not ignoring, so such a process can still hold its terminal.
TEST(StateProcessTree, StatusSigIgnTellsWhetherHangupIsIgnored) {
    const struct {
        const char* status;
        bool        ignored;
    } cases[] = {
        {"Name:\tx\nSigIgn:\t0000000000000001\n", true},
        {"SigIgn:\t0000000000384005", true},
        {"SigIgn:\t0000000000000002\n", false},
        {"SigIgn:\t000000000000000f\n", true},
        {"SigIgn:\t000000000000000e\n", false},
        {"SigBlk:\t0000000000000001\nSigIgn:\t0000000000000000\n", false},
        {"SigIgn:\t\n", false},
        {"SigIgn:\t00000000000000zz\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(ProcessTree::CReader::statusIgnoresHangup(c.status), c.ignored);
    }
}

// The same subtrees and CPU time whether the system keeps children files or the reader scans everything.
TEST(StateProcessTree, SubtreesAndTheirCpuTime) {
    // Below 10 are 11 and 13, below 11 is 12, and below 12 is 30; 20 with its child 21 is a tree
    // apart. The pid 30 is listed last and lies three levels down, so the walk has to go all the
    // way.
    const std::vector<SProc> procs = {
        {.pid = 10, .ppid = 1, .cpuTicks = 7},  {.pid = 11, .ppid = 10, .cpuTicks = 100}, {.pid = 12, .ppid = 11, .cpuTicks = 5},
        {.pid = 13, .ppid = 10, .cpuTicks = 0}, {.pid = 20, .ppid = 1, .cpuTicks = 1000}, {.pid = 21, .ppid = 20, .cpuTicks = 1},
        {.pid = 30, .ppid = 12, .cpuTicks = 3},
    };
    for (const bool childrenFiles : {true, false}) {
        SCOPED_TRACE(childrenFiles ? "children files" : "one scan");
        ProcFixture::CProcDir dir(childrenFiles);
        dir.addAll(procs);
        const ProcessTree::CReader reader(dir.root());
        // No process has pid 99: a root that is gone must add nothing and must not spoil the
        // reading of the other.
        const int64_t              roots[] = {10, 99};
        const auto                 tree    = reader.readSubtrees(roots, ProcessTree::DETAIL_STAT);
        std::vector<int64_t>       pids;
        for (const auto& [pid, p] : tree.processes)
            pids.push_back(pid);
        // Sorted first, so that the comparison does not depend on the order in which the tree
        // holds its processes.
        std::ranges::sort(pids);
        EXPECT_EQ(pids, (std::vector<int64_t>{10, 11, 12, 13, 30}));
        // The root's own time is included: 7 + 100 + 5 + 0 + 3 = 115 for 10, and 100 + 5 + 3 = 108
        // for 11.
        EXPECT_EQ(ProcessTree::cpuTicksBelow(tree, 10), 115u);
        EXPECT_EQ(ProcessTree::cpuTicksBelow(tree, 11), 108u);
        EXPECT_EQ(ProcessTree::cpuTicksBelow(tree, 20), 0u) << "not read";
        // With the whole table read, the other tree is there: 1000 + 1 = 1001.
        EXPECT_EQ(ProcessTree::cpuTicksBelow(reader.readAll(ProcessTree::DETAIL_STAT), 20), 1001u);
    }
}

// The real table: a shell of ours with a child, read through the children files (or the scan).
TEST(StateProcessTree, ReadsRealProcessesBelowOne) {
    const pid_t shell = fork();
    ASSERT_GE(shell, 0);
    if (shell == 0) {
        // The final wait keeps the shell alive as the parent of both sleeps, which makes three
        // processes to find.
        execl("/bin/sh", "sh", "-c", "sleep 100 & sleep 101; wait", static_cast<char*>(nullptr));
        _exit(127);
    }
    const ProcessTree::CReader reader;
    const int64_t              roots[] = {shell};
    ProcessTree::STree         tree;
    // The shell starts its children some time after the fork, so the tree is read again every 10
    // ms, for up to 500 rounds or about 5 seconds of sleeping. subtree() includes the shell
    // itself, hence 3.
    for (int i = 0; i < 500 && tree.subtree(shell).size() < 3; ++i) {
        usleep(10000);
        tree = reader.readSubtrees(roots, ProcessTree::DETAIL_FULL);
    }
    std::vector<std::string> args;
    // The second argument tells the two sleeps apart. A process without one adds an empty string,
    // so that it fails the comparison instead of going unnoticed.
    for (const auto* p : tree.subtree(shell))
        if (p->pid != shell) args.push_back(p->commandLine.size() > 1 ? p->commandLine[1] : "");
    std::ranges::sort(args);
    EXPECT_EQ(args, (std::vector<std::string>{"100", "101"}));
    ASSERT_NE(tree.find(shell), nullptr);
    EXPECT_EQ(tree.find(shell)->stat.ppid, getpid());
    // The name comes from the executable, not from the "sh" it was started as, so this line holds
    // only where /bin/sh is dash.
    EXPECT_EQ(tree.find(shell)->executable, "dash");
    EXPECT_FALSE(tree.find(shell)->ignoresHangup);
    // The subtree includes the shell, so this ends all three. Only the shell is our own child, and
    // so the only one we can wait for.
    for (const auto* p : tree.subtree(shell))
        kill(static_cast<pid_t>(p->pid), SIGKILL);
    waitpid(shell, nullptr, 0);
}

// A refresh reads only stat and children of what it read before: the rest is kept while the pid keeps its
// name, and read again for a process that ran another program meanwhile (exec changes the name).
TEST(StateTerminalJobs, ALookAgainKeepsWhatItKnowsOfAProcessUnderTheSameName) {
    ProcFixture::CProcDir dir;
    // vim is the foreground job and make a stopped one, so both are reported and either can show
    // whether it was read again.
    dir.addAll(bashWith(102, {job(102, {"vim", "notes.txt"}), job(103, {"make"}, 'T')}));
    const ProcessTree::CReader reader(dir.root());
    const int64_t              pids[] = {TERM};
    const auto                 known  = TerminalJobs::readTerminals(reader, pids);
    // Their arguments can no longer be read; 103 now runs another program.
    std::filesystem::remove(std::filesystem::path(dir.root()) / "102" / "cmdline");
    // The same pid under a new name, as after an exec: what was known of make must not be kept for
    // it.
    dir.add(job(103, {"ninja"}, 'T'));
    // With the earlier result passed in, 102 still has its name and keeps "notes.txt" although its
    // cmdline is gone, while 103 is read again and becomes "ninja".
    const auto again = TerminalJobs::readTerminals(reader, pids, &known);
    EXPECT_EQ(names(TerminalJobs::jobsOf(again, TERM, DEFAULT_LIST)), (std::vector<std::string>{"vim notes.txt", "ninja"}));
    // The counter-check: without the earlier result the arguments of 102 cannot be had, and its
    // name falls back to plain "vim". So the full name above did come from what was known.
    const auto fresh = TerminalJobs::readTerminals(reader, pids);
    EXPECT_EQ(names(TerminalJobs::jobsOf(fresh, TERM, DEFAULT_LIST)), (std::vector<std::string>{"vim", "ninja"}));
}
