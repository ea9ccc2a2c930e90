// SPDX-License-Identifier: MIT
#pragma once

// Test support: runs the stand-in compositor (fake-korvane) for one test and reads what it recorded.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace FakeKorvane {
    using namespace std::chrono_literals;

    // One line of signals.log: "<label> <pid> <event> [detail]".
    // Events: START, EXIT (detail close, sigterm, eof, control, fork), SIGTERM, SIGHUP, SIGINT, SIGUSR1, SIGUSR2, SIGQUIT.
    struct SAppEvent {
        std::string label;
        pid_t       pid = -1;
        std::string event;
        std::string detail;
    };

    struct SRecordedRequest {
        double      time = 0; // CLOCK_MONOTONIC seconds, the clock of std::chrono::steady_clock
        std::string text;     // the request's bytes exactly as received
    };

    struct SFakeOptions {
        // Export XDG_RUNTIME_DIR and KORVANE_INSTANCE_SIGNATURE into this process.
        bool setEnvironment = true;
        // Keep the temporary directory after the test (for looking at the records by hand).
        bool        keepFiles = false;
        std::string binary; // default: the fake-korvane of this build
    };

    class CFakeCompositor {
    public:
        // Starts fake-korvane with this scenario text in a fresh temporary XDG_RUNTIME_DIR and
        // returns once it serves its socket (or the error if it did not come up within 60 s).
        static std::expected<std::unique_ptr<CFakeCompositor>, std::string> start(std::string_view scenarioJson, SFakeOptions options = {});

        // Stops the stand-in and kills every process it started.
        ~CFakeCompositor();
        CFakeCompositor(const CFakeCompositor&)            = delete;
        CFakeCompositor& operator=(const CFakeCompositor&) = delete;

        const std::string& runtimeDir() const { return m_runtimeDir; } // the XDG_RUNTIME_DIR value
        const std::string& signature() const { return m_signature; }
        const std::string& recordDir() const { return m_recordDir; }
        std::string        instanceDir() const { return m_runtimeDir + "/zorb/" + m_signature; }
        std::string        socketPath() const { return instanceDir() + "/.socket.sock"; }
        // The compositor process: the pid in korvane.lock and the parent of every "child" app.
        pid_t pidOfStandIn() const { return m_standInPid; }
        // The process this object started (a reaper above the compositor).
        pid_t pidOfSupervisor() const { return m_supervisorPid; }

        std::vector<std::string>      requests() const;
        std::vector<SRecordedRequest> requestRecords() const;
        // The recorded requests that begin with `prefix`, in order; when each of them came.
        std::vector<std::string> requestsStartingWith(std::string_view prefix) const;
        std::vector<double>      requestTimes(std::string_view prefix) const;
        // True once `count` recorded requests begin with `prefix`.
        bool waitForRequest(std::string_view prefix, std::chrono::milliseconds timeout = 5s, size_t count = 1) const;

        std::vector<SAppEvent> signals() const;
        bool                   waitForEvent(std::string_view label, std::string_view event, std::chrono::milliseconds timeout = 5s) const;
        // How many `event` lines `label` has written so far.
        size_t eventCount(std::string_view label, std::string_view event) const;
        // The pid of the app's latest START (for forkAndExit, the process that lives on); -1 if unknown.
        pid_t appPid(std::string_view label) const;
        // Exists and is not a zombie.
        bool isAlive(std::string_view label) const;
        bool waitForAppExit(std::string_view label, std::chrono::milliseconds timeout = 5s) const;

        // Run-time control; each returns the stand-in's answer ("ok" or "error: ...") or why it could not ask.
        std::expected<std::string, std::string> control(std::string_view command) const;
        // The window (by address, or every window of an app label) closes by itself now, as onClose says.
        bool closeWindow(std::string_view labelOrAddress) const;
        // The app's process ends on its own, as when the user quits it.
        bool exitApp(std::string_view label) const;
        // Answers the question (dialog) a window with onClose "ask"/"ask-stack" opened, by label or address:
        // closeApp true closes its dialogs and the window (the app exits once it has no window left), false
        // closes only the newest dialog and the app stays. False when no question is open.
        bool answerQuestion(std::string_view labelOrAddress, bool closeApp) const;
        // Adds one fault (same JSON as a "faults" element); occurrences count from now.
        bool addFault(std::string_view faultJson) const;

        // The stand-in has ended (exit request, signal, scripted death); its reason, e.g. "exit-request".
        bool        hasExited() const;
        std::string exitReason() const;
        bool        waitForExit(std::chrono::milliseconds timeout = 5s) const;

        // Ends the stand-in (SIGTERM, then SIGKILL for everything left) and waits for it.
        void stop();

    private:
        CFakeCompositor() = default;

        std::string m_baseDir, m_runtimeDir, m_recordDir, m_signature;
        pid_t       m_supervisorPid = -1;
        pid_t       m_standInPid    = -1;
        bool        m_keepFiles     = false;
    };

    // One raw exchange with a Unix socket: writes `request`, then reads until the peer closes or
    // `timeout` passes with nothing new. The reply so far is returned either way, with `closed` telling which.
    struct SRawReply {
        std::string bytes;
        bool        closed = false;
    };
    std::expected<SRawReply, std::string> rawExchange(const std::string& socketPath, std::string_view request,
                                                      std::chrono::milliseconds timeout = 2s);

    // Fields of /proc/PID/stat after the command name; empty when the process does not exist.
    struct SProcStat {
        char        state = 0;
        pid_t       ppid  = -1;
        std::string comm;
    };
    std::expected<SProcStat, std::string> procStat(pid_t pid);
}
