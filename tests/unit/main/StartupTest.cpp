// SPDX-License-Identifier: MIT
// Runs the real program and checks what start-up prints and returns.
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Spawns the program as a child process and compares its exit status, standard output and standard
// error with expected texts. One helper does the work for every test: it copies this process's
// environment with some changes, starts the program with both outputs on pipes, drains them to
// their end and only then collects the status. Overrides go into the copy and never into the test
// process itself, so one case leaves no variable behind for the next. The last test also builds a
// runtime directory on disk for the program to inspect.
extern char** environ;

namespace {
    // The status is the exit code, or -1 when the program did not exit normally, for example when
    // a signal ended it.
    struct SRun {
        int         status = -1;
        std::string out, err;
    };

    // Runs the program with the given arguments and environment overrides (value nullptr: unset).
    SRun run(std::vector<std::string> args, std::vector<std::pair<std::string, const char*>> env = {}) {
        std::vector<std::string> envStore;
        for (char** e = environ; *e; ++e) {
            std::string_view kv         = *e;
            bool             overridden = false;
            // The "=" belongs to the match, so overriding a name does not also drop a longer
            // variable that merely begins with it.
            for (auto& [k, v] : env)
                overridden |= kv.starts_with(k + "=");
            if (!overridden) envStore.emplace_back(kv);
        }
        for (auto& [k, v] : env)
            if (v) envStore.push_back(k + "=" + v);
        // These pointers lead into the strings of envStore, so they are taken only once it is
        // complete: a later push_back could move the strings and leave the pointers dangling. The
        // argument list below follows the same order.
        std::vector<char*> envp;
        for (auto& s : envStore)
            envp.push_back(s.data());
        envp.push_back(nullptr);

        args.insert(args.begin(), ZORBSHUTDOWN_BIN);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        // Close-on-exec keeps the original pipe ends out of the program; the copies that dup2
        // makes on descriptors 1 and 2 do not carry the flag and stay open.
        int outPipe[2], errPipe[2];
        EXPECT_EQ(pipe2(outPipe, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(errPipe, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
        posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        // The parent must give up its write ends, or the reads below would never see the end of
        // the output.
        close(outPipe[1]);
        close(errPipe[1]);

        SRun                  r;
        std::array<pollfd, 2> fds  = {pollfd{outPipe[0], POLLIN, 0}, pollfd{errPipe[0], POLLIN, 0}};
        int                   open = 2;
        // Both pipes are drained together, since a program blocked on one full pipe would never
        // finish the other. The 10 second limit applies to each wait for output, not to the whole
        // run.
        while (open > 0 && poll(fds.data(), fds.size(), 10000) > 0) {
            for (size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].fd < 0 || !fds[i].revents) continue;
                char    buf[4096];
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    close(fds[i].fd);
                    // poll skips negative descriptors, so a finished pipe stays in its slot
                    // without waking the loop again.
                    fds[i].fd = -1;
                    --open;
                } else
                    (i == 0 ? r.out : r.err).append(buf, n);
            }
        }
        waitpid(pid, &r.status, 0);
        r.status = WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
        return r;
    }
}

TEST(Startup, HelpWorksOutsideASessionAndListsTheOptionsInOrder) {
    const auto r = run({"--help"}, {{"KORVANE_INSTANCE_SIGNATURE", nullptr}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(r.out.starts_with("zorbshutdown v0.1.1\n")) << r.out;
    ASSERT_TRUE(r.out.ends_with("\n"));
    // Each search starts at the previous hit, so an option that is listed only before its
    // predecessor counts as missing.
    size_t at = 0;
    for (const char* opt : {"--dry-run", "--no-exit", "-t, --top-label", "-p, --post-cmd", "--verbose", "--no-fork", "--vt", "-h, --help",
                            "--version", "--config", "--force-after", "--session-file"}) {
        const auto found = r.out.find(opt, at);
        ASSERT_NE(found, std::string::npos) << opt << " missing or out of order in\n" << r.out;
        at = found;
    }
    EXPECT_NE(r.out.find("Switch to VT N after Korvane exits (fixes NVIDIA+SDDM black screen)"), std::string::npos);
    EXPECT_EQ(run({"-h"}).out, r.out);
}

TEST(Startup, ExitStatusesAndMessages) {
    // A null signature unsets the variable and "" sets it empty; the program words its message
    // differently for the two.
    struct SCase {
        std::vector<std::string> args;
        const char*              signature;
        int                      status;
        std::string              err;
    };
    // Several cases fix which check wins: an unknown option beats a later --help, and a bad
    // --force-after is reported even with the signature unset. /proc/self/cmdline serves as a
    // config with NUL bytes, because the kernel separates a process's arguments with them.
    const std::vector<SCase> cases = {
        {{"--bogus", "--help"}, "sig", 1, "[ERR] Failed parsing arguments: unknown option --bogus\n"},
        {{"--verbose", "--vt", "x"}, "sig", 1, "[ERR] Failed parsing arguments: option --vt needs a whole number, got \"x\"\n"},
        {{"stray"}, "sig", 1, "[ERR] Failed parsing arguments: unexpected argument \"stray\"\n"},
        {{},
         nullptr,
         1,
         "[ERR] Cannot run under a non-korvane environment\n[ERR] KORVANE_INSTANCE_SIGNATURE is not set: start zorbshutdown from "
         "inside the Korvane session (a key binding, or a terminal opened in it)\n"},
        {{"--no-fork"},
         "",
         1,
         "[ERR] Cannot run under a non-korvane environment\n[ERR] KORVANE_INSTANCE_SIGNATURE is empty: start zorbshutdown from "
         "inside the Korvane session (a key binding, or a terminal opened in it)\n"},
        {{"--version"}, nullptr, 0, ""},
        // Settings are checked before the environment and before detaching, so the caller sees the error.
        {{"--config", "/nonexistent/zs.conf"}, "sig", 1, "[ERR] Failed reading config /nonexistent/zs.conf: No such file or directory\n"},
        {{"--config", "/dev/null", "--force-after", "0"},
         nullptr,
         1,
         "[ERR] Failed parsing arguments: option --force-after needs a number from 1 to 86400, got 0\n"},
        {{"--config", "/proc/self/cmdline"}, "sig", 1, "[ERR] Failed reading config /proc/self/cmdline:1: the line holds a NUL byte\n"},
    };
    for (const auto& c : cases) {
        const auto r = run(c.args, {{"KORVANE_INSTANCE_SIGNATURE", c.signature}});
        EXPECT_EQ(r.status, c.status) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, c.args == std::vector<std::string>{"--version"} ? "zorbshutdown v0.1.1\n" : "");
    }
}

// A signature that names no instance directory: said before anything else is tried, with the instances that
// do run (by their directories; one whose compositor has gone is not among them), and before detaching.
TEST(Startup, AWrongSignatureNamesTheRunningInstances) {
    char pattern[] = "/tmp/zorbstartup.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string runtime = pattern, dir = runtime + "/zorb";
    // The lock file holds the pid on its first line and a display name on its second. EEXIST is
    // accepted because the calls after the first find the parent directory already there.
    const auto        instance = [&](const std::string& signature, pid_t pid) {
        ASSERT_EQ(mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST, true);
        ASSERT_EQ(mkdir((dir + "/" + signature).c_str(), 0700), 0);
        const std::string lock = fmt::format("{}\nwayland-1\n", pid);
        const int         fd   = open((dir + "/" + signature + "/korvane.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, lock.data(), lock.size()), static_cast<ssize_t>(lock.size()));
        close(fd);
    };
    const auto noInstance =
        "[ERR] No running Korvane instance has the signature typo_1_1 (KORVANE_INSTANCE_SIGNATURE): there is no " + dir + "/typo_1_1\n";
    // At this point even the zorb directory does not exist, and the empty string stands for a run
    // without arguments.
    for (const auto* args : {"", "--no-fork"}) {
        const std::vector<std::string> argv = *args ? std::vector<std::string>{args} : std::vector<std::string>{};
        auto                           r    = run(argv, {{"KORVANE_INSTANCE_SIGNATURE", "typo_1_1"}, {"XDG_RUNTIME_DIR", runtime.c_str()}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, noInstance + "[ERR] No Korvane instance runs in " + dir + "\n");
    }

    // A pid that has just ended stands for a compositor that is gone. It has to be reaped first,
    // since a zombie still holds its pid.
    const pid_t gone = fork();
    ASSERT_GE(gone, 0);
    // _exit skips the exit handlers and stdio buffers inherited from the test runner.
    if (gone == 0) _exit(0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    // The test and its parent lend their pids as the two live instances.
    instance("first_1_5", getpid());
    instance("gone_2_6", gone);
    instance("second_3_7", getppid());
    // The name ".." does resolve to an existing directory, yet it must be refused just like a
    // misspelt signature.
    for (const auto* signature : {"typo_1_1", ".."}) {
        const auto r = run({}, {{"KORVANE_INSTANCE_SIGNATURE", signature}, {"XDG_RUNTIME_DIR", runtime.c_str()}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  fmt::format("[ERR] No running Korvane instance has the signature {} (KORVANE_INSTANCE_SIGNATURE): there is no {}/{}\n"
                              "[ERR] Running Korvane instances: {}/first_1_5, {}/second_3_7\n",
                              signature, dir, signature, dir, dir));
    }
    std::filesystem::remove_all(runtime);
}
