// SPDX-License-Identifier: MIT
// Pids that name no single process are never signalled, fractions are truncated, and we never track ourselves.

#include "PidNamespace.hpp"
#include "RulesFixture.hpp"

#include <fcntl.h>

using namespace StateTest;

namespace {
    class StatePid : public CRulesTest {};

    // Exit codes of the guard processes.
    enum eGuardExit : int {
        // Also used when the pipe or a fork fails, so that the caller skips the test instead of
        // reporting a stray signal.
        GUARD_NO_NAMESPACE = 70,
        GUARD_INIT_HIT     = 71,  // a signal reached the namespace's pid 1
        GUARD_SENTINEL_HIT = 72,  // the sentinel in the worker's process group died
        // A worker ended by SIGTERM (15), for example, gives 115.
        GUARD_WORKER_DIED  = 100, // + the signal that ended the worker
    };

    // Reads until end of file, which comes only when every copy of the write end is closed. The
    // sentinel inherits one, so the read lasts until the sentinel is dead, whether the worker
    // killed it or the namespace ended with its pid 1.
    std::string readAll(int fd) {
        std::string text;
        char        buffer[4096];
        while (true) {
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return text;
            text.append(buffer, static_cast<size_t>(got));
        }
    }

    int waitExitCode(pid_t pid) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFSIGNALED(status)) return GUARD_WORKER_DIED + WTERMSIG(status);
        return WEXITSTATUS(status);
    }

    // A signal handler may portably write only such a type. The flag is set in the forked init's
    // copy, never in the test process.
    volatile sig_atomic_t g_initHit = 0;

    [[noreturn]] void runWorker(int reportFd, const std::function<std::string()>& body) {
        // The handlers of the namespace's init are inherited through fork. Back at the default, a
        // stray signal ends the worker or the sentinel, where it would otherwise go unnoticed.
        for (const int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2})
            signal(sig, SIG_DFL);
        // Comes before the fork so that the sentinel joins the new group, while init stays outside
        // it. Init is pid 1, the worker 2 and the sentinel 3, so 4294967297 to 4294967299 would
        // narrow to exactly these, and 4294967294 to -2, the worker's group.
        setpgid(0, 0);
        const pid_t sentinel = fork();
        if (sentinel == 0)
            for (;;)
                pause();
        const std::string report = body();
        (void)!write(reportFd, report.data(), report.size());
        int        status = 0;
        // With WNOHANG the result is 0 while the sentinel still runs. This has to be asked before
        // the deliberate SIGKILL below, which would look like a hit.
        const bool hit    = waitpid(sentinel, &status, WNOHANG) != 0;
        ::kill(sentinel, SIGKILL);
        waitpid(sentinel, &status, 0);
        // _exit skips the exit handlers and stream flushing that this forked copy of the test
        // program would otherwise repeat.
        _exit(hit ? GUARD_SENTINEL_HIT : 0);
    }

    [[noreturn]] void runNamespaceInit(int reportFd, const std::function<std::string()>& body) {
        // The kernel discards signals sent to a namespace's pid 1 from inside when it has no
        // handler for them, so without these handlers a hit on pid 1 would leave no trace.
        struct sigaction action = {};
        action.sa_handler       = [](int) { g_initHit = 1; };
        for (const int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2})
            sigaction(sig, &action, nullptr);
        const pid_t worker = fork();
        if (worker == 0) runWorker(reportFd, body);
        const int code = worker < 0 ? GUARD_NO_NAMESPACE : waitExitCode(worker);
        // A hit on init outranks the worker's own code, which may well be 0 in that case.
        _exit(g_initHit ? GUARD_INIT_HIT : code);
    }

    struct SGuarded {
        int         exitCode = 0;
        std::string report;
    };

    // Runs `body` in a new pid namespace whose only other processes are its init and a sentinel in
    // the body's process group: a signal sent to 0, -1, a negative group or a small wrapped value
    // ends one of them and shows in the exit code, and can reach nothing outside.
    SGuarded runInPidNamespace(const std::function<std::string()>& body) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return {GUARD_NO_NAMESPACE, "pipe"};
        // enterPidNamespace never returns in its caller once the namespace exists; it waits and
        // exits. The caller must therefore be a process made for this, not the test itself.
        const pid_t outer = fork();
        if (outer == 0) {
            close(fds[0]);
            if (!enterPidNamespace(false)) _exit(GUARD_NO_NAMESPACE);
            runNamespaceInit(fds[1], body);
        }
        // The parent's own write end must be closed first, or readAll would never see the end of
        // the file.
        close(fds[1]);
        SGuarded result;
        // Drains the pipe before waiting, so a child with a long report cannot block on a full
        // pipe while we wait for it to exit.
        result.report = readAll(fds[0]);
        close(fds[0]);
        result.exitCode = outer < 0 ? GUARD_NO_NAMESPACE : waitExitCode(outer);
        return result;
    }

    // "pid" values that must all end up as -1; several narrow to 0, -1, -2 or the guard's own pids.
    const std::vector<std::string> BAD_PIDS = {
        "-5",           "-1",         "0",          "0.5",        "-0.7",       "0.999",      "2147483648",
        "2147483648.5", "4294967294", "4294967295", "4294967296", "4294967297", "4294967298", "4294967299",
        "1e300",        "-1e300",     R"("7")",     "true",       "null",       "[3]",        R"({"pid": 3})"};
} // namespace

TEST_F(StatePid, UnusablePidsAreNeverSignalled) {
    // Each bad pid on a window, on a record without an address and on a layer.
    std::vector<std::string> windows, surfaces;
    for (size_t i = 0; i < BAD_PIDS.size(); ++i) {
        const auto& pid = BAD_PIDS[i];
        windows.push_back(windowOf(fmt::format("0xb{}", i), pid, "doc", fmt::format("win{}", i)));
        windows.push_back(fmt::format(R"({{"class": "raw{}", "pid": {}}})", i, pid));
        surfaces.push_back(fmt::format(R"({{"address": "0xl{}", "namespace": "layer{}", "pid": {}}})", i, i, pid));
    }
    const auto listed = clients(windows);
    ASSERT_TRUE(buildQuietly(listed, layers(surfaces)));
    ASSERT_EQ(m_state.apps.size(), 3 * BAD_PIDS.size());
    for (const auto& app : m_state.apps) {
        EXPECT_EQ(app->pid, -1) << app->appClass;
        EXPECT_FALSE(app->hasPid()) << app->appClass;
    }
    clearLog();

    const auto guarded = runInPidNamespace([&] {
        m_state.reexitApps();
        m_state.killAllApps();
        const bool changed = refresh(listed);
        return fmt::format("{} {} {}", changed, m_state.apps.size(), closeCount());
    });
    if (guarded.exitCode == GUARD_NO_NAMESPACE)
        GTEST_SKIP() << "no pid namespace here; this test would otherwise risk signalling the whole machine";
    ASSERT_EQ(guarded.exitCode, 0) << "a signal went astray (71: pid 1, 72: process group, 100+n: signal n ended the worker)";

    // Only the windows with an address are still listed; each of them was asked to close.
    EXPECT_EQ(guarded.report, fmt::format("true {} {}", BAD_PIDS.size(), BAD_PIDS.size()));
    for (size_t i = 0; i < BAD_PIDS.size(); ++i) {
        SCOPED_TRACE(BAD_PIDS[i]);
        EXPECT_EQ(countLog(LOG_WARN, fmt::format("CApp::quit: app raw{} has no address and no valid pid, skipping", i)), 1u);
        EXPECT_EQ(countLog(LOG_WARN, fmt::format("CApp::quit: app layer{} has invalid pid -1, skipping SIGTERM", i)), 1u);
        for (const auto* kind : {"win", "raw", "layer"})
            EXPECT_EQ(countLog(LOG_TRACE, fmt::format("Can't kill {}{}: no pid", kind, i)), 1u) << kind;
    }
    for (const auto* part : {"using SIGTERM", "killing", "signal failed", "Sending SIGTERM", "Failed"})
        EXPECT_EQ(countLogContaining(part), 0u) << part;
}

TEST_F(StatePid, AppKeepsOnlyPidsThatNameOneProcess) {
    // The reply reader already refuses these; an app made any other way must hold to the same rule.
    const struct {
        // The given value is 64 bits wide because the range must be checked before narrowing: 2^32
        // + 1 would otherwise become 1, a perfectly valid pid.
        int64_t given, kept;
    } cases[] = {{12345, 12345},         {INT32_MAX, INT32_MAX},       {0, -1},        {-1, -1}, {-5, -1}, {int64_t{INT32_MAX} + 1, -1},
                 {int64_t{1} << 32, -1}, {(int64_t{1} << 32) + 1, -1}, {INT64_MIN, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        const CApp window(KorvaneIPC::SClientRecord{.address = "0x1", .title = {}, .appClass = "w", .pid = c.given, .signalOnly = false});
        const CApp child("c", c.given);
        EXPECT_EQ(window.pid, c.kept);
        EXPECT_EQ(child.pid, c.kept);
        EXPECT_EQ(child.hasPid(), c.kept > 0);
    }
}

TEST_F(StatePid, FractionalPidIsTruncatedTowardZero) {
    CIdleChild process;
    const auto pid = fmt::format("{}.7", process.pid());

    ASSERT_TRUE(build(clients({windowOf("0xt", pid, "doc", "twin")}),
                      layers({fmt::format(R"({{"address": "0xl", "namespace": "tlayer", "pid": {}}})", pid)})));

    ASSERT_EQ(m_state.apps.size(), 2u);
    for (const auto& app : m_state.apps)
        EXPECT_EQ(app->pid, process.pid()) << app->appClass;
    EXPECT_EQ(process.terminatingSignal(), SIGTERM) << "the layer is signalled at the truncated pid";
    EXPECT_EQ(activities(), (std::vector<eAppActivity>{APP_CLOSING, APP_SIGTERM_SENT}));
}

TEST_F(StatePid, RecordsWithOurOwnPidAreNotTracked) {
    // Were the layer tracked, init's SIGTERM would end this very test.
    CIdleChild other;
    ASSERT_TRUE(build(clients({window("0xself", getpid(), "doc", "selfwin"), window("0xother", other.pid(), "doc", "other")}),
                      layers({layer("0xl", "selflayer", getpid())})));

    EXPECT_EQ(classes(), std::vector<std::string>{"other"});
    EXPECT_EQ(closed(), std::vector<std::string>{"0xother"});
}

// Among the compositor's children, neither this process nor another copy of the program running the same
// file is tracked; anything else is.
TEST_F(StatePid, ChildScanSkipsOurOwnProgram) {
    CIdleChild  daemon;
    const pid_t copy = fork();
    ASSERT_GE(copy, 0);
    if (copy == 0) {
        for (;;)
            pause();
    }
    child(getpid(), "ourselves");
    child(copy, "copy");
    child(daemon.pid(), "daemon");

    m_state.dryRun = true;
    const bool ok  = build("[]");
    ::kill(copy, SIGKILL);
    waitExitCode(copy);

    EXPECT_TRUE(ok);
    EXPECT_EQ(classes(), std::vector<std::string>{"daemon"});
}
