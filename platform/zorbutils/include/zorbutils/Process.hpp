// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

namespace Zorbutils::OS {
    // For a child between fork and exec (async-signal-safe): every signal back at its default disposition,
    // since ignored ones would stay ignored across exec, and an empty signal mask.
    void resetSignalsForExec();

    // Starts a program detached: it is not our child (no zombie is left), survives our exit,
    // and gets SIGPIPE back at its default disposition and an empty signal mask.
    class CProcess {
    public:
        CProcess(std::string binary, std::vector<std::string> args);

        // Returns once the program has been started (or failed to start); never waits for it.
        bool runAsync();
        // Starts the program as our child and waits at most `limit` for it to end: its wait status, or
        // nothing when it could not be started or still runs then (it is left running).
        std::optional<int> runAndWait(std::chrono::milliseconds limit);

        // The file mode mask started programs get; by default they inherit ours.
        static void setChildUmask(std::optional<mode_t> mask);
        // The soft limit of open files started programs get; by default they inherit ours. A program
        // that raised its own for itself hands on the one it was given.
        static void setChildFileLimit(std::optional<rlim_t> soft);

    private:
        // Forks; the child (or, when `detach`, a grandchild that is not ours) runs the program. The pid of the
        // child, or -1.
        pid_t spawn(bool detach);

        std::string              m_binary;
        std::vector<std::string> m_args;
    };
}
