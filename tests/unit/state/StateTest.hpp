// SPDX-License-Identifier: MIT
#pragma once

// Shared ground for the state tests: a fresh state and a captured log per test, the stand-in
// compositor under one fixed signature, and small real processes to signal.

#include "ChildProcess.hpp"
#include "FakeCompositor.hpp"
#include "core/Log.hpp"
#include "state/AppState.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// A failing comparison names the activity.
inline void PrintTo(eAppActivity activity, std::ostream* out) {
    static constexpr const char* NAMES[] = {"untouched", "closing", "asked again", "SIGTERM sent", "asking", "kept open", "held"};
    *out << (activity < std::size(NAMES) ? NAMES[activity] : "?");
}

namespace StateTest {
    using namespace std::chrono_literals;

    // The IPC client latches the signature once per process, so every stand-in of a test binary uses this one.
    inline constexpr std::string_view SIGNATURE = "statetest_1_1";

    // A whole scenario from its members, e.g. R"("apps": [...])".
    inline std::string scenario(std::string_view members) {
        return members.empty() ? fmt::format(R"({{"signature": "{}"}})", SIGNATURE)
                               : fmt::format(R"({{"signature": "{}", {}}})", SIGNATURE, members);
    }

    inline void sleepFor(std::chrono::milliseconds time) {
        std::this_thread::sleep_for(time);
    }

    // Gone for kill(2), not merely a zombie that the stand-in has yet to reap.
    inline bool waitGone(pid_t pid, std::chrono::milliseconds timeout = 5s) {
        const auto limit = std::chrono::steady_clock::now() + timeout;
        while (::kill(pid, 0) == 0 || errno != ESRCH) {
            if (std::chrono::steady_clock::now() >= limit) return false;
            sleepFor(2ms);
        }
        return true;
    }

    // A process of our own that only waits for signals; reaped by waitStatus or on destruction. It runs
    // another executable (from the moment it exists): the state never tracks a process that runs this one.
    class CIdleChild {
    public:
        CIdleChild() {
            ZorbTest::SSpawnOptions spawn;
            spawn.argv        = {"/bin/sleep", "100000"};
            spawn.environment = ZorbTest::environmentWith({});
            if (auto child = ZorbTest::CChildProcess::spawn(spawn)) m_child = std::move(*child);
        }

        pid_t pid() const { return m_child ? m_child->pid() : -1; }

        // The exit status (128 + the signal when killed) once it has ended, or nullopt while it still runs
        // after `timeout`.
        std::optional<int> waitStatus(std::chrono::milliseconds timeout = 5s) { return m_child ? m_child->wait(timeout) : std::nullopt; }

        // The signal that ended it, 0 when it did not end by a signal within `timeout`.
        int terminatingSignal(std::chrono::milliseconds timeout = 5s) {
            const auto status = waitStatus(timeout);
            return status && *status > 128 ? *status - 128 : 0;
        }

    private:
        std::unique_ptr<ZorbTest::CChildProcess> m_child;
    };

    // A process of our own that outlives SIGTERM and says each time it gets one, so that a test can count
    // them. It is ready (its trap set) once made.
    class CSigtermCounter {
    public:
        CSigtermCounter() {
            char      path[] = "/tmp/zorb-sigterms.XXXXXX";
            const int fd     = mkstemp(path);
            if (fd < 0) return;
            close(fd);
            m_output = path;
            ZorbTest::SSpawnOptions spawn;
            // It waits reading its input, a pipe from us, which each trapped signal interrupts; it ends at the
            // pipe's end, a read that failed with no signal. No child of its own is left behind when it is killed.
            spawn.argv        = {"/bin/sh", "-c",
                                 "trap 't=1; echo SIGTERM >&2' TERM; echo ready >&2; while :; do t=; read -r x || [ -n \"$t\" ] || exit; done"};
            spawn.environment = ZorbTest::environmentWith({});
            spawn.outputFile  = m_output;
            spawn.pipes       = true;
            if (auto child = ZorbTest::CChildProcess::spawn(spawn)) m_child = std::move(*child);
            if (m_child && !m_child->waitForOutput("ready", 5s)) m_child.reset();
        }
        ~CSigtermCounter() {
            // Past its trap at once.
            if (m_child) m_child->signal(SIGKILL);
            m_child.reset();
            if (!m_output.empty()) unlink(m_output.c_str());
        }
        CSigtermCounter(const CSigtermCounter&)            = delete;
        CSigtermCounter& operator=(const CSigtermCounter&) = delete;

        pid_t pid() const { return m_child ? m_child->pid() : -1; }
        // How many SIGTERMs it has said it got; a SIGTERM sent before is said within milliseconds.
        size_t sigterms() const { return m_child ? m_child->countInOutput("SIGTERM") : 0; }
        bool   waitForSigterms(size_t count, std::chrono::milliseconds timeout = 5s) {
              return m_child && m_child->waitForOutputCount("SIGTERM", count, timeout);
        }
        // It has ended (by whatever signal), within `timeout`.
        bool waitEnded(std::chrono::milliseconds timeout = 5s) { return m_child && m_child->wait(timeout).has_value(); }
        void end() {
            if (!m_child) return;
            m_child->signal(SIGKILL);
            m_child->wait(5s);
        }

    private:
        std::string                              m_output;
        std::unique_ptr<ZorbTest::CChildProcess> m_child;
    };

    // A pid that belonged to a process which has ended and been reaped.
    inline pid_t deadPid() {
        CIdleChild  child;
        const pid_t pid = child.pid();
        ::kill(pid, SIGKILL);
        child.waitStatus();
        return pid;
    }

    class CStateTest : public ::testing::Test {
    protected:
        void SetUp() override {
            resetState();
            m_logFd = memfd_create("state-test-log", MFD_CLOEXEC);
            ASSERT_GE(m_logFd, 0);
            g_logger->setOutputFd(m_logFd);
            g_logger->setLogLevel(LOG_TRACE);
            // Until a test starts its stand-in, requests go nowhere, never to a session we may run under.
            setenv("XDG_RUNTIME_DIR", "/nonexistent/state-test", 1);
            setenv("KORVANE_INSTANCE_SIGNATURE", std::string(SIGNATURE).c_str(), 1);
        }

        void TearDown() override {
            m_fake.reset();
            resetState();
            g_logger->setOutputFd(2);
            g_logger->setLogLevel(LOG_DEBUG);
            if (m_logFd >= 0) close(m_logFd);
        }

        static void resetState() {
            // A fresh object: nothing of the last test, a private cache included, is left.
            auto state = getState();
            *state     = CAppState();
            // The refresh's grace runs on a clock only the test moves.
            state->clock = [] { return s_now; };
        }

        // Starts the stand-in from scenario members; use as ASSERT_TRUE(startFake(...)).
        ::testing::AssertionResult startFake(std::string_view members) {
            m_fake.reset();
            auto fake = FakeKorvane::CFakeCompositor::start(scenario(members));
            if (!fake) return ::testing::AssertionFailure() << fake.error();
            m_fake = std::move(*fake);
            return ::testing::AssertionSuccess();
        }

        FakeKorvane::CFakeCompositor& fake() const { return *m_fake; }

        static void advanceClock(std::chrono::milliseconds by) { s_now += by; }

        // Everything logged so far, one entry per line, as "[LEVEL] text".
        std::vector<std::string> logLines() const {
            std::string text;
            char        buffer[4096];
            for (off_t offset = 0;;) {
                const ssize_t got = pread(m_logFd, buffer, sizeof buffer, offset);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) break;
                text.append(buffer, static_cast<size_t>(got));
                offset += got;
            }
            std::vector<std::string> lines;
            for (size_t start = 0; start < text.size();) {
                const size_t end = text.find('\n', start);
                lines.push_back(text.substr(start, end - start));
                start = end == std::string::npos ? text.size() : end + 1;
            }
            return lines;
        }

        void clearLog() {
            ASSERT_EQ(ftruncate(m_logFd, 0), 0);
            ASSERT_EQ(lseek(m_logFd, 0, SEEK_SET), 0);
        }

        static std::string line(eLogLevel level, std::string_view text) {
            return fmt::format("[{}] {}", Zorbutils::CLI::levelTag(level), text);
        }

        size_t countLog(eLogLevel level, std::string_view text) const { return std::ranges::count(logLines(), line(level, text)); }

        // Lines that contain `part`, whatever their level.
        size_t countLogContaining(std::string_view part) const {
            return std::ranges::count_if(logLines(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
        }

        // How often the app's processes recorded `event` (e.g. "SIGTERM").
        size_t countEvents(std::string_view label, std::string_view event) const {
            return std::ranges::count_if(m_fake->signals(), [&](const auto& e) { return e.label == label && e.event == event; });
        }

        // Waits until the app has recorded `event` `count` times.
        bool waitForEvents(std::string_view label, std::string_view event, size_t count, std::chrono::milliseconds timeout = 5s) const {
            const auto limit = std::chrono::steady_clock::now() + timeout;
            while (countEvents(label, event) < count) {
                if (std::chrono::steady_clock::now() >= limit) return false;
                sleepFor(5ms);
            }
            return true;
        }

        std::vector<std::string> requestsStartingWith(std::string_view prefix) const {
            std::vector<std::string> out;
            for (auto& r : m_fake->requests())
                if (r.starts_with(prefix)) out.push_back(std::move(r));
            return out;
        }

        // The tracked apps of this class, in list order.
        static std::vector<Zorbutils::Memory::CSharedPointer<CApp>> appsOf(std::string_view appClass) {
            std::vector<Zorbutils::Memory::CSharedPointer<CApp>> out;
            for (const auto& app : getState()->apps)
                if (app->appClass == appClass) out.push_back(app);
            return out;
        }

        std::unique_ptr<FakeKorvane::CFakeCompositor> m_fake;
        int                                           m_logFd = -1;

        static inline std::chrono::steady_clock::time_point s_now{};
    };
} // namespace StateTest
