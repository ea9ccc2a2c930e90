// SPDX-License-Identifier: MIT
#pragma once

// A process that takes over a given pid, as a stranger does once the pid's owner has ended and been
// reaped: clone3(2) with set_tid, which needs root (CAP_SYS_ADMIN over the pid namespace).

#include <cerrno>
#include <chrono>
#include <csignal>
#include <linux/sched.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace FakeKorvane {
    // Like fork(): 0 in the new process, its pid (== `pid`) in the caller, -1 with errno on failure.
    // While the old owner is not yet reaped (EEXIST) it tries again until `patience` has passed.
    inline pid_t forkWithPid(pid_t pid, std::chrono::milliseconds patience = std::chrono::seconds{2}) {
        const auto limit = std::chrono::steady_clock::now() + patience;
        while (true) {
            pid_t      wanted[1] = {pid};
            clone_args args{};
            args.exit_signal  = SIGCHLD;
            args.set_tid      = reinterpret_cast<uintptr_t>(wanted);
            args.set_tid_size = 1;
            const long got    = syscall(SYS_clone3, &args, sizeof args);
            if (got >= 0) return static_cast<pid_t>(got);
            if (errno != EEXIST || std::chrono::steady_clock::now() >= limit) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds{5});
        }
    }
}
