// SPDX-License-Identifier: MIT
#pragma once

#include <string_view>

// SIGTERM and SIGINT while the shutdown runs: blocked from start-up on and read from a signalfd by the
// event loop, so that they cancel the shutdown instead of ending the process halfway. Nothing runs in a
// signal handler.
namespace StopSignals {
    // Blocks both for this thread (and what it forks); one sent before the loop watches stays pending.
    bool block();
    // Lets both act as usual again (when the loop cannot watch them).
    void unblock();
    // A non-blocking, close-on-exec signalfd over both; -1 on failure (errno set).
    int open();
    // Takes every pending one from `fd`: the first taken, 0 when none was pending.
    int take(int fd);
    // "SIGTERM" or "SIGINT" (a name for anything else).
    std::string_view name(int sig);
}
