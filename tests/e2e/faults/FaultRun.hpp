// SPDX-License-Identifier: MIT
#pragma once

// One run of the real zorbshutdown under a fault: a headless sway for its overlay, the stand-in
// compositor serving a scenario, a virtual pointer for its buttons, and two processes that belong to
// no scenario record (a sentinel of ours and a "bystander" app of the stand-in) to catch stray signals.

#include <FakeCompositor.hpp>
#include <SwaySession.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace FaultTest {
    using namespace std::chrono_literals;

    using ZorbTest::scaled;
    using ZorbTest::wrapperWords;

    class CFaultRun {
    public:
        // Labels of the scenario apps every run adds: tracked by nobody, so never to be signalled.
        static constexpr std::string_view BYSTANDER = "bystander";
        static constexpr std::string_view XWAYLAND  = "xw";

        CFaultRun();
        ~CFaultRun();

        // Sway, the sentinel, then the stand-in. The apps fragments are joined into the scenario's
        // "apps" (the two untracked apps appended), `extraMembers` are further top-level members.
        // In both, {sentinel} and {dead} become the sentinel's pid and the pid of a process that has ended,
        // {-sentinel} and {sentinel+2^32} its negation and the pid plus 2^32. With `programFirst` the
        // program's process exists (held before it starts the program) before the stand-in, and {self} is its pid.
        // "{compositor}" as a record's pid is the stand-in's own (its log lines expand it too).
        std::expected<void, std::string> start(const std::vector<std::string>& apps, const std::string& extraMembers,
                                               bool programFirst = false);
        std::expected<void, std::string> startProgram(bool brokenStderr);
        // Set before startProgram: words run before the program (a shell that changes its descriptors, say),
        // options after the usual ones, environment entries on top of the session's.
        std::vector<std::string> programPrefix, programOptions, programEnvironment;
        // The started program's pid (-1 before), for signalling it.
        pid_t programPid() const;

        std::string expand(std::string text) const;

        FakeKorvane::CFakeCompositor& fake() { return *m_fake; }
        ZorbTest::CSwaySession&       sway() { return *m_sway; }
        pid_t                         sentinelPid() const { return m_sentinelPid; }

        // The program's log so far (empty with a broken standard error).
        std::string log() const;
        size_t      countInLog(std::string_view needle) const;
        bool        waitForLog(std::string_view needle, std::chrono::milliseconds timeout, size_t count = 1) const;

        // The overlay shows on the output.
        bool waitForOverlay();
        bool clickForceQuit();
        bool clickCancel();

        // Exit status (128 + signal when killed), empty when it has not ended in time.
        std::optional<int>        waitForExit(std::chrono::milliseconds timeout);
        std::chrono::milliseconds wallTime() const { return m_wall; }

        // The signals our sentinel recorded, in order; whether it still runs.
        std::vector<int> sentinelSignals() const;
        bool             sentinelAlive();

        // Pids that stand-in apps started with (by label), for judging whom the program signalled.
        std::set<pid_t> appPids(const std::set<std::string>& labels) const;

        // Ends the stand-in's runtime directory under it (its socket goes with it).
        bool removeRuntimeDir() const;

    private:
        std::unique_ptr<ZorbTest::CSwaySession>       m_sway;
        std::unique_ptr<ZorbTest::CChildProcess>      m_sentinel;
        std::unique_ptr<FakeKorvane::CFakeCompositor> m_fake;
        std::unique_ptr<ZorbTest::CVirtualPointer>    m_pointer;
        std::unique_ptr<ZorbTest::CChildProcess>      m_program;
        bool                                          m_programHeld = false;
        std::string                                   m_dir;
        std::string                                   m_sentinelRecord;
        pid_t                                         m_sentinelPid = -1;
        pid_t                                         m_deadPid     = -1;
        std::chrono::steady_clock::time_point         m_programStart;
        std::chrono::milliseconds                     m_wall{0};
        std::optional<int>                            m_exitStatus;
    };

    // Untracked apps got no signal, and each one that has gone wrote its EXIT line first: none was killed.
    void expectUntouched(CFaultRun& run, const std::set<std::string>& untracked);
    // Nobody outside the tracked set got a signal: the sentinel (unless tracked), the bystander, the ignored
    // child and `untracked` recorded none. A signal to 0, -1 or a process group would reach the program
    // itself (its exit status) or these.
    void expectNoStraySignals(CFaultRun& run, std::set<std::string> untracked = {}, bool sentinelTracked = false);
} // namespace FaultTest
