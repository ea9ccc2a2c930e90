// SPDX-License-Identifier: MIT
// Pids that name no single process are never signalled, fractions are truncated, and we never track ourselves.

#include "PidNamespace.hpp"
#include "StateTest.hpp"

#include <fcntl.h>

using namespace StateTest;

namespace {
    // Feeds unusual pid values through the replies and the CApp constructors, and checks which
    // survive and who gets signalled. The dangerous part runs in a chain of forks:
    // runInPidNamespace starts a disposable process, which enters a new namespace, where
    // runNamespaceInit is pid 1 and forks the worker that runs the body beside a sentinel. The
    // body's text comes back through a pipe, and the verdict travels up the chain as an exit code.
    // The other tests signal an idle child at most, or look for the test's own pid in the list.
    class StatePid : public CStateTest {};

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

    // Escapes quotes and backslashes only, which is enough for the one-line records passed here:
    // {"a"} becomes {\"a\"}.
    std::string jsonEscaped(std::string_view text) {
        std::string out;
        for (const char c : text) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out;
    }

    // "pid" values that must all end up as -1; several narrow to 0, -1, -2 or the guard's own pids.
    const std::vector<std::string> BAD_PIDS = {
        "-5",           "-1",         "0",          "0.5",        "-0.7",       "0.999",      "2147483648",
        "2147483648.5", "4294967294", "4294967295", "4294967296", "4294967297", "4294967298", "4294967299",
        "1e300",        "-1e300",     R"("7")",     "true",       "null",       "[3]",        R"({"pid": 3})"};
} // namespace

TEST_F(StatePid, UnusablePidsAreNeverSignalled) {
    std::vector<std::string> windows, layers;
    // Each value is tried as a window with an address, a raw client record without one, and a
    // layer, because the three take different paths through quit.
    for (size_t i = 0; i < BAD_PIDS.size(); ++i) {
        const auto& pid = BAD_PIDS[i];
        windows.push_back(fmt::format(R"({{"address": "0xb{}", "class": "win{}", "pid": {}, "onClose": "ignore"}})", i, i, pid));
        windows.push_back(fmt::format(R"({{"raw": "{}"}})", jsonEscaped(fmt::format(R"({{"class": "raw{}", "pid": {}}})", i, pid))));
        layers.push_back(fmt::format(R"({{"namespace": "layer{}", "pid": {}}})", i, pid));
    }
    ASSERT_TRUE(startFake(fmt::format(R"("apps": [{{"label": "host", "child": false, "onSigterm": "ignore",
        "windows": [{}], "layers": [{}]}}])",
                                      fmt::join(windows, ", "), fmt::join(layers, ", "))));
    // The list is built outside the namespace, so nothing may be sent yet; dryRun is lifted only
    // inside the guarded body.
    getState()->dryRun = true;
    ASSERT_TRUE(getState()->init());
    ASSERT_EQ(getState()->apps.size(), 3 * BAD_PIDS.size());
    for (const auto& app : getState()->apps) {
        EXPECT_EQ(app->pid, -1) << app->appClass;
        EXPECT_FALSE(app->hasPid()) << app->appClass;
    }
    clearLog();

    // The body works on a forked copy of the state. Its changes do not come back to this process,
    // so it returns what it saw as text.
    const auto guarded = runInPidNamespace([] {
        auto& state  = *getState();
        state.dryRun = false;
        state.reexitApps();
        state.killAllApps();
        const bool changed = state.update();
        return fmt::format("{} {}", changed, state.apps.size());
    });
    if (guarded.exitCode == GUARD_NO_NAMESPACE)
        GTEST_SKIP() << "no pid namespace here; this test would otherwise risk signalling the whole machine";
    ASSERT_EQ(guarded.exitCode, 0) << "a signal went astray (71: pid 1, 72: process group, 100+n: signal n ended the worker)";

    // Only the windows with an address are still listed.
    EXPECT_EQ(guarded.report, fmt::format("true {}", BAD_PIDS.size()));
    for (size_t i = 0; i < BAD_PIDS.size(); ++i) {
        SCOPED_TRACE(BAD_PIDS[i]);
        EXPECT_EQ(countLog(LOG_WARN, fmt::format("CApp::quit: app raw{} has no address and no valid pid, skipping", i)), 1u);
        EXPECT_EQ(countLog(LOG_WARN, fmt::format("CApp::quit: app layer{} has invalid pid -1, skipping SIGTERM", i)), 1u);
        for (const auto* kind : {"win", "raw", "layer"})
            EXPECT_EQ(countLog(LOG_TRACE, fmt::format("Can't kill {}{}: no pid", kind, i)), 1u) << kind;
    }
    // All of these come from reexitApps in the worker, since init ran dry.
    EXPECT_EQ(requestsStartingWith("/dispatch closewindow").size(), BAD_PIDS.size());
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
    // If the child's pid is 4242, the records say 4242.7 and both must end up as 4242.
    CIdleChild process;
    ASSERT_TRUE(startFake(fmt::format(R"("apps": [{{"label": "host", "child": false,
        "windows": [{{"address": "0xt", "class": "twin", "pid": {0}.7, "onClose": "keep"}}],
        "layers": [{{"namespace": "tlayer", "pid": {0}.7}}]}}])",
                                      process.pid())));

    ASSERT_TRUE(getState()->init());

    ASSERT_EQ(getState()->apps.size(), 2u);
    for (const auto& app : getState()->apps)
        EXPECT_EQ(app->pid, process.pid()) << app->appClass;
    EXPECT_EQ(process.terminatingSignal(), SIGTERM) << "the layer is signalled at the truncated pid";
    EXPECT_EQ(countLog(LOG_TRACE, fmt::format("CApp::quit: using SIGTERM for tlayer, pid {}", process.pid())), 1u);
}

TEST_F(StatePid, RecordsWithOurOwnPidAreNotTracked) {
    // Were the layer tracked, init's SIGTERM would end this very test.
    ASSERT_TRUE(startFake(fmt::format(R"("apps": [{{"label": "host", "child": false, "onSigterm": "ignore",
        "windows": [{{"address": "0xself", "class": "selfwin", "pid": {0}}}, {{"address": "0xother", "class": "other", "onClose": "keep"}}],
        "layers": [{{"namespace": "selflayer", "pid": {0}}}]}}])",
                                      getpid())));

    ASSERT_TRUE(getState()->init());

    // Both records with our pid are dropped, the window too, although closing it would send no
    // signal.
    ASSERT_EQ(getState()->apps.size(), 1u);
    EXPECT_EQ(getState()->apps[0]->appClass, "other");
    EXPECT_EQ(requestsStartingWith("/dispatch"), std::vector<std::string>{"/dispatch closewindow address:0xother"});
}

TEST_F(StatePid, ChildScanSkipsOurOwnProcess) {
    // The lock names this test process as the compositor: its children are the stand-in's supervisor
    // and the forked process below, which runs init and so must not find itself.
    ASSERT_TRUE(startFake(fmt::format(R"("lock": "{}\nwayland-1\n")", getpid())));
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        getState()->dryRun   = true;
        const bool        ok = getState()->init();
        // The supervisor's count of 1 shows that the scan really ran, so the 0 for our own pid
        // means it was skipped and not that nothing was scanned.
        const std::string report =
            fmt::format("{} {} {}", ok, std::ranges::count_if(getState()->apps, [](const auto& app) { return app->pid == getpid(); }),
                        std::ranges::count_if(getState()->apps, [&](const auto& app) { return app->appClass == "fake-supervisor"; }));
        (void)!write(fds[1], report.data(), report.size());
        _exit(0);
    }
    close(fds[1]);
    const std::string report = readAll(fds[0]);
    close(fds[0]);
    EXPECT_EQ(waitExitCode(child), 0);
    EXPECT_EQ(report, "true 0 1") << "init result, apps with the scanning process's pid, apps for the supervisor";
}
