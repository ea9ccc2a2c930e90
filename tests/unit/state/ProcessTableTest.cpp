// SPDX-License-Identifier: MIT
// The process table: the stat-line parser, and real processes with awkward command names, also as the
// snapshot of the whole table.

#include "state/ProcessTable.hpp"
#include "state/ProcessTree.hpp"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
    // For a rejected text only the missing ppid is checked, so the comm of those rows is never
    // compared. A startTime of 0 also stands for a line that ends before field 22.
    struct SStatCase {
        std::string_view       text;
        std::optional<int64_t> ppid; // nullopt: the text is rejected
        std::string_view       comm;
        uint64_t               startTime = 0; // field 22
    };

    // A process of ours named `name` (as the kernel keeps it); it waits until killed.
    class CNamedChild {
    public:
        // Returns once the child has renamed itself: the child writes a byte after prctl and the
        // parent blocks until it arrives, so a test can't read the name inherited through fork. If
        // the pipe can't be made, the pid stays -1, which the test asserts against.
        explicit CNamedChild(const char* name) {
            int fds[2];
            if (pipe2(fds, O_CLOEXEC) != 0) return;
            m_pid = fork();
            if (m_pid == 0) {
                prctl(PR_SET_NAME, name, 0, 0, 0);
                (void)!write(fds[1], "x", 1);
                // The child must never leave this loop, or it would return into the test and run
                // it a second time.
                for (;;)
                    pause();
            }
            // With the parent's own write end closed, a child that dies before writing makes the
            // read below return 0 instead of blocking forever.
            close(fds[1]);
            char ready = 0;
            while (read(fds[0], &ready, 1) < 0 && errno == EINTR) {
            }
            close(fds[0]);
        }
        ~CNamedChild() { end(); }

        pid_t pid() const { return m_pid; }
        void  end() {
             // Makes a second call, such as the destructor's after an explicit end, do nothing. It
             // also matters for kill itself, which takes -1 as every process it may signal and 0
             // as the caller's own group.
             if (m_pid <= 0) return;
            kill(m_pid, SIGKILL);
             // Until it is reaped, a killed child stays a zombie that still has its /proc entry,
             // so the lookups after end() would still find it.
             while (waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
            }
             m_pid = -1;
        }

    private:
        pid_t m_pid = -1;
    };
} // namespace

TEST(StateProcessTable, ParseStatFindsNameAndParent) {
    using namespace std::string_view_literals;
    // The name runs from the first "(" to the last ")", since it may hold brackets, spaces and
    // newlines itself. "7 (a) (b c) S 9 7" thus gives "a) (b c" and parent 9, while "123 (a) (b)
    // S" is rejected because no parent follows the last bracket. Runs of spaces separate like one,
    // and a line too short for the start time is still accepted.
    const SStatCase cases[] = {
        {"123 (bash) S 1 123 123 34816 0", 1, "bash"},
        // A whole line as the kernel writes it: the start time is the 22nd field, counted after the name.
        {"4242 (a) 1 2) S 17 4242 4242 0 -1 4194560 120 0 0 0 1 0 0 0 20 0 1 0 9911 1000 1 18446744073709551615\n", 17, "a) 1 2", 9911},
        {"9 (t) S 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20  77", 3, "t", 77},
        {"9 (t) S 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20", 3, "t", 0},
        {"7 (a b c) R 42 7 7", 42, "a b c"},
        {"7 (a) (b c) S 9 7", 9, "a) (b c"},
        {"7 (x)y) S 3", 3, "x)y"},
        {"7 ((()) S 5 1", 5, "(()"},
        {"7 (new\nline) S 11 1", 11, "new\nline"},
        {"7 () Z 2 0", 2, ""},
        {"2 (kthreadd) S 0 0 0", 0, "kthreadd"},
        {"7 (t)  S   8 1", 8, "t"},
        {"", std::nullopt, ""},
        {"123 bash S 1", std::nullopt, ""},
        {"123 (bash S 1", std::nullopt, ""},
        {"123 )bash( S 1", std::nullopt, ""},
        {"123 (bash)", std::nullopt, ""},
        {"123 (bash) S", std::nullopt, ""},
        {"123 (bash) S ", std::nullopt, ""},
        {"123 (bash) S x 1", std::nullopt, ""},
        {"123 (bash) S -4 1", std::nullopt, ""},
        {"123 (a) (b) S", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        const auto stat = ProcessTable::parseStat(c.text);
        ASSERT_EQ(stat.has_value(), c.ppid.has_value());
        if (!stat) continue;
        EXPECT_EQ(stat->ppid, *c.ppid);
        EXPECT_EQ(stat->comm, c.comm);
        EXPECT_EQ(stat->startTime, c.startTime);
    }
}

TEST(StateProcessTable, ReadsParentAndNameOfRealProcesses) {
    const struct {
        const char* set;
        const char* kept;
    } names[] = {
        {"a) (b c", "a) (b c"},
        {"x)", "x)"},
        {"new\nline", "new\nline"},
        {"sixteen-or-more-bytes", "sixteen-or-more"}, // the kernel keeps 15
    };
    for (const auto& n : names) {
        SCOPED_TRACE(n.set);
        CNamedChild child(n.set);
        ASSERT_GT(child.pid(), 0);

        EXPECT_EQ(ProcessTable::parentPid(child.pid()), getpid());
        EXPECT_EQ(ProcessTable::processName(child.pid()), n.kept);
        const auto ids = ProcessTable::allProcessIds();
        EXPECT_NE(std::ranges::find(ids, child.pid()), ids.end());
        EXPECT_NE(std::ranges::find(ids, getpid()), ids.end());
        // The snapshot init's rules take: the child under its parent, by the same name.
        const auto table = ProcessTree::readSystemTable();
        const auto kids  = table.children.find(getpid());
        ASSERT_NE(kids, table.children.end());
        EXPECT_NE(std::ranges::find(kids->second, child.pid()), kids->second.end());
        ASSERT_TRUE(table.find(child.pid()));
        EXPECT_EQ(table.find(child.pid())->stat.comm, n.kept);

        // Copied first because end() resets the child's pid to -1, and asking about -1 would pass
        // without testing the ended process.
        const pid_t gone = child.pid();
        child.end();
        EXPECT_EQ(ProcessTable::parentPid(gone), -1);
        EXPECT_EQ(ProcessTable::processName(gone), "");
    }
}

TEST(StateProcessTable, IdsThatNameNoProcessGiveNothing) {
    // The large values catch a cast to a 32-bit pid: 4294967297 is 2^32 + 1 and would become 1, a
    // real process, and INT64_MIN would become 0.
    for (const int64_t id : {int64_t{-1}, int64_t{0}, int64_t{INT32_MAX} + 1, int64_t{4294967297}, INT64_MIN}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(ProcessTable::parentPid(id), -1);
        EXPECT_EQ(ProcessTable::processName(id), "");
    }
}

// What the terminal and work rules read beyond the parent: groups, session, terminal, and CPU time.
TEST(StateProcessTable, ParseStatReadsGroupsTerminalAndCpuTime) {
    // The CPU time is the sum of fields 14 to 17: 30 + 12 + 5 + 1 = 48 in the first row. A
    // negative part counts as nothing, so 1, 2, -3 and 4 give 7. A line that stops early leaves
    // tpgid at -1 and the rest at 0, but a field that is not wholly a number, such as "1z",
    // rejects the whole line.
    const struct {
        std::string_view text;
        bool             ok;
        int64_t          pgrp, session, tty, tpgid;
        uint64_t         cpu;
    } cases[] = {
        {"9 (vim) T 8 9 8 34816 8 4194304 10 0 0 0 30 12 5 1 20 0 1 0 99 1000 7\n", true, 9, 8, 34816, 8, 48},
        {"9 (x) S 1 9 9 0 -1 0 0 0 0 0 1 2 -3 4", true, 9, 9, 0, -1, 7},
        {"9 (x) S 1 9 9", true, 9, 9, 0, -1, 0},
        {"9 (x) S 1 9 x 0 -1", false, 0, 0, 0, 0, 0},
        {"9 (x) S 1 9 9 0 -1 0 0 0 0 0 1z 2", false, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        const auto stat = ProcessTable::parseStat(c.text);
        ASSERT_EQ(stat.has_value(), c.ok);
        if (!stat) continue;
        EXPECT_EQ(stat->pgrp, c.pgrp);
        EXPECT_EQ(stat->session, c.session);
        EXPECT_EQ(stat->ttyNr, c.tty);
        EXPECT_EQ(stat->tpgid, c.tpgid);
        EXPECT_EQ(stat->cpuTicks, c.cpu);
    }
}
