// SPDX-License-Identifier: MIT
#pragma once

// The one way our tests enter a pid namespace of their own: a signal sent by a fault to 0, -1 or a
// wrapped pid then reaches only the test's own processes, never the rest of the machine.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace StateTest {
    // For a process that exists only to do this: forks the first process of a new pid namespace and
    // returns true there; the caller itself waits for it and exits with its status (128 + the signal
    // that ended it). False, with nothing changed, where namespaces are not allowed. With `ownProc` the
    // new process also gets its own /proc, so the pids read there are the ones kill(2) understands.
    inline bool enterPidNamespace(bool ownProc) {
        if (unshare(ownProc ? CLONE_NEWPID | CLONE_NEWNS : CLONE_NEWPID) != 0) return false;
        const pid_t child = fork();
        if (child < 0) return false;
        if (child == 0) {
            // Killing the caller (a time-out of ctest, say) must not leave the namespace running.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (ownProc && (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                            mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)) {
                perror("mounting /proc for the test namespace");
                _exit(1);
            }
            return true;
        }
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
} // namespace StateTest
