// SPDX-License-Identifier: MIT
#include "core/StopSignals.hpp"

#include <cerrno>
#include <csignal>
#include <sys/signalfd.h>
#include <unistd.h>

namespace StopSignals {
    namespace {
        // The one set behind block, unblock and open, so the signals blocked and the signals read
        // cannot drift apart.
        sigset_t stopSet() {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGTERM);
            sigaddset(&set, SIGINT);
            return set;
        }
    }

    bool block() {
        const sigset_t set = stopSet();
        return sigprocmask(SIG_BLOCK, &set, nullptr) == 0;
    }

    void unblock() {
        const sigset_t set = stopSet();
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
    }

    int open() {
        const sigset_t set = stopSet();
        // A signalfd delivers only signals that are blocked, so block() has to come first;
        // otherwise their usual action still ends the process.
        return signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    }

    int take(int fd) {
        int first = 0;
        for (;;) {
            signalfd_siginfo info{};
            const ssize_t    n = read(fd, &info, sizeof(info));
            if (n < 0 && errno == EINTR) continue;
            // A drained descriptor fails with EAGAIN and ends the loop here, as does any other
            // error or a short read.
            if (n != static_cast<ssize_t>(sizeof(info))) return first;
            // Later signals are still consumed, but only the first is reported.
            if (!first) first = static_cast<int>(info.ssi_signo);
        }
    }

    std::string_view name(int sig) {
        switch (sig) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        default:
            return "another signal";
        }
    }
}
