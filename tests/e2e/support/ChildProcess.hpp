// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace ZorbTest {
    struct SSpawnOptions {
        std::vector<std::string> argv;                 // argv[0] is looked up in PATH when it has no slash
        std::vector<std::string> environment;          // the whole environment, "NAME=value"
        std::string              outputFile;           // stdout and stderr go here (appended); /dev/null when empty
        bool                     pipes        = false; // stdin and stdout become pipes to us instead (stderr still to outputFile)
        bool                     dropToNobody = false; // run as nobody:nogroup without supplementary groups (we are root)
        // Keeps our stdin, stdout, stderr and process group, so a command run from a terminal gets its keys
        // and signals; it gets SIGTERM rather than SIGKILL if we die, so a shell's traps still clean up.
        bool foreground = false;
        // Standard error a pipe whose reader is already gone (instead of outputFile).
        bool stderrWithoutReader = false;
    };

    // A child process in its own process group (unless `foreground`), running its program once spawn returns.
    // It is killed with SIGKILL if the test process dies, and stopped (SIGTERM, then SIGKILL) when this object
    // goes, so a failing test leaves nothing behind.
    class CChildProcess {
    public:
        static std::expected<std::unique_ptr<CChildProcess>, std::string> spawn(const SSpawnOptions& options);
        ~CChildProcess();
        CChildProcess(const CChildProcess&)            = delete;
        CChildProcess& operator=(const CChildProcess&) = delete;

        pid_t pid() const { return m_pid; }
        bool  running();
        // Exit status, 128 + signal number when killed, empty on time-out.
        std::optional<int> wait(std::chrono::milliseconds timeout);
        void               signal(int sig);
        // SIGTERM to the whole group (to the child alone when `foreground`), SIGKILL after `grace`; returns the exit status.
        int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

        // What the child wrote to its output file so far.
        std::string output() const;
        // Waits until the output file holds `needle` after offset `from`; returns the offset just past it.
        std::optional<size_t> waitForOutput(std::string_view needle, std::chrono::milliseconds timeout, size_t from = 0);
        // How often the output so far holds `needle`; waits until it holds it `count` times.
        size_t countInOutput(std::string_view needle) const;
        bool   waitForOutputCount(std::string_view needle, size_t count, std::chrono::milliseconds timeout);

        // With `pipes`: write to the child's stdin, read one line from its stdout.
        bool                       writeLine(std::string_view line);
        std::optional<std::string> readLine(std::chrono::milliseconds timeout);

    private:
        CChildProcess() = default;

        pid_t              m_pid = -1;
        std::optional<int> m_status;
        std::string        m_outputFile;
        bool               m_ownGroup = true;
        int                m_stdin    = -1;
        int                m_stdout   = -1;
        std::string        m_readBuffer;
    };

    // Runs a program to completion and returns its standard output; an error text (with its stderr)
    // when it fails to start, exits non-zero or overruns `timeout`.
    std::expected<std::string, std::string> runCapture(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                                                       std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

    // The words of ZORB_WRAPPER (valgrind and friends), to put before every program of ours a test starts.
    std::vector<std::string> wrapperWords();
    // Such a wrapper makes everything about ten times slower: every wait grows with it.
    std::chrono::milliseconds scaled(std::chrono::milliseconds base);
    // Polls `done` until it holds (true) or `timeout` has passed (false).
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

    // The environment of this process with `overrides` ("NAME=value") replacing or adding entries.
    std::vector<std::string> environmentWith(const std::vector<std::string>& overrides, bool inherit = true);
}
