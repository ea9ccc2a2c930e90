// SPDX-License-Identifier: MIT
// The real zorbshutdown where processes misbehave: a zombie, a pid taken over by a stranger, a second
// program, a FIFO where a lock file should be, numbers beyond 64 bits in the replies. One run per row,
// on the same machinery as the main fault table, with the same check that nobody outside the
// tracked set got a signal: our sentinel, the stand-in's bystander and its "Xwayland" child, and
// every label a row names as untracked record nothing but their start (and their end at hang-up).
//
// | row              | fault                                                  | ends   | exit request |
// |------------------|--------------------------------------------------------|--------|--------------|
// | P_Zombie         | the app ends once closed, its parent never reaps it    | itself | yes          |
// | P_ReusedPid      | while refreshes fail, the app ends, a stranger takes   | itself | yes          |
// |                  | its pid: the stranger gets nothing, the app has ended  |        |              |
// | P_ReusedPid-     | the same with the app tracked by number (no descriptor | itself | yes          |
// |   ByNumber       | left for a pidfd): told apart by when each started     |        |              |
// | P_TwoPrograms    | a second program 50 ms after the first: it sends       | itself | yes, once    |
// |                  | nothing and exits 1                                    |        |              |
// | P_LockIsDir      | a directory at zorbshutdown.lock, then two programs:   | itself | yes, once    |
// | P_LockIsLink     | a symbolic link there: the same, nothing written       | itself | yes, once    |
// |                  | through the link                                       |        |              |
// | P_FifoLock       | another instance's korvane.lock is a FIFO              | itself | yes          |
// | P_HugeNumbers    | 2^64, 1e400 in pids and ignored members of the replies | itself | yes          |
#include "FaultRun.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace FaultTest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {
    using FStep = std::function<void(CFaultRun&)>;

    const std::string ANOTHER     = "Another zorbshutdown is already running";
    const std::string NO_PIDFDS   = "pidfds are unavailable";
    const std::string WINDOW_GONE = "window was closed, but pid is alive";

    bool pidfdsHere() {
        const int fd = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0u));
        if (fd < 0) return false;
        close(fd);
        return true;
    }

    struct SProcessCase {
        std::string              name{};
        std::vector<std::string> apps{};
        std::string              extra{};
        FStep                    before{};
        FStep                    during{}; // once the overlay is up
        std::vector<std::string> logs{};
        std::vector<std::string> absent{};
        std::set<std::string>    untracked{};
        bool                     secondProgram = false;
        FStep                    check{};
    };

    std::vector<SProcessCase> cases() {
        std::vector<SProcessCase> c;
        c.push_back({.name   = "P_Zombie",
                     .apps   = {R"({"label": "zomb", "child": false, "zombie": true, "windows": [{"class": "zombie"}]})"},
                     .absent = {"window was closed, but pid is alive"},
                     .check  = [](CFaultRun& run) {
                         const auto stat = FakeKorvane::procStat(run.fake().appPid("zomb"));
                         ASSERT_TRUE(stat) << "the app's process is gone: nobody kept it a zombie";
                         EXPECT_EQ(stat->state, 'Z');
                     }});
        // While refreshes fail, the app ends and a stranger takes its pid; then the refreshes come back.
        const FStep reuseVictimPid = [](CFaultRun& run) {
            ASSERT_TRUE(run.fake().addFault(R"({"match": "j/clients", "closeAfterRead": true})"));
            ASSERT_TRUE(run.waitForLog("Socket returned bad data", scaled(10s)));
            ASSERT_TRUE(run.fake().exitApp("victim"));
            ASSERT_TRUE(run.fake().waitForAppExit("victim", scaled(5s)));
            const auto answer = run.fake().control("reusePid victim stranger");
            ASSERT_TRUE(answer) << answer.error();
            if (answer->starts_with("error: cannot take pid")) GTEST_SKIP() << *answer;
            ASSERT_EQ(*answer, fmt::format("ok {}", run.fake().appPid("victim")));
            ASSERT_TRUE(run.fake().waitForEvent("stranger", "START", scaled(5s)));
            ASSERT_EQ(run.fake().control("clearFaults").value_or(""), "ok");
        };
        const std::string victim = R"({"label": "victim", "child": false, "windows": [{"class": "victim", "onClose": "ignore"}]})";
        c.push_back({.name      = "P_ReusedPid",
                     .apps      = {victim},
                     .during    = reuseVictimPid,
                     .absent    = {WINDOW_GONE, "signal failed"},
                     .untracked = {"stranger"}});
        // The same with no descriptor to spare for pidfds: the app is tracked by number, and the stranger,
        // which started later, is still not taken for it.
        c.push_back({.name = "P_ReusedPidByNumber",
                     .apps = {victim},
                     .before =
                         [](CFaultRun& run) {
                             run.programPrefix = {"prlimit", "--nofile=130"};
                         },
                     .during    = reuseVictimPid,
                     .logs      = {"tracked by pid"},
                     .absent    = {WINDOW_GONE, "signal failed"},
                     .untracked = {"stranger"}});
        c.push_back({.name          = "P_TwoPrograms",
                     .apps          = {R"({"label": "ed", "windows": [{"class": "editor", "title": "notes"}]})",
                                       R"({"label": "bar", "child": false, "layers": [{"namespace": "bar", "output": "HEADLESS-1"}]})"},
                     .secondProgram = true,
                     .check         = [](CFaultRun& run) {
                         EXPECT_EQ(run.fake().requestsStartingWith("/dispatch closewindow").size(), 1u);
                         EXPECT_EQ(run.fake().requestsStartingWith("/dispatch exit").size(), 1u);
                         EXPECT_EQ(run.fake().eventCount("bar", "SIGTERM"), 1u);
                     }});
        // Whatever sits at the lock path, the instance directory's own lock keeps the second program out.
        for (const bool link : {false, true}) {
            c.push_back({.name = link ? "P_LockIsLink" : "P_LockIsDir",
                         .apps = {R"({"label": "ed", "windows": [{"class": "editor", "title": "notes"}]})",
                                  R"({"label": "bar", "child": false, "layers": [{"namespace": "bar", "output": "HEADLESS-1"}]})"},
                         .before =
                             [link](CFaultRun& run) {
                                 const fs::path lock =
                                     fs::path(run.fake().runtimeDir()) / "zorb" / run.fake().signature() / "zorbshutdown.lock";
                                 if (link)
                                     fs::create_symlink(fs::path(run.fake().runtimeDir()) / "link-target", lock);
                                 else
                                     fs::create_directory(lock);
                             },
                         .secondProgram = true,
                         .check =
                             [](CFaultRun& run) {
                                 EXPECT_EQ(run.fake().requestsStartingWith("/dispatch closewindow").size(), 1u);
                                 EXPECT_EQ(run.fake().requestsStartingWith("/dispatch exit").size(), 1u);
                                 EXPECT_EQ(run.fake().eventCount("bar", "SIGTERM"), 1u);
                                 EXPECT_FALSE(fs::exists(fs::path(run.fake().runtimeDir()) / "link-target"));
                             }});
        }
        c.push_back({.name = "P_FifoLock",
                     .apps = {R"({"label": "ed", "windows": [{"class": "editor"}]})", R"({"label": "kid", "child": true})"},
                     .before =
                         [](CFaultRun& run) {
                             const fs::path dir = fs::path(run.fake().runtimeDir()) / "zorb" / "piped_2_2";
                             fs::create_directories(dir);
                             ASSERT_EQ(mkfifo((dir / "korvane.lock").c_str(), 0600), 0);
                         },
                     .logs   = {"Parsed 1 apps from socket", "CApp::quit: using SIGTERM for kid"},
                     .absent = {"Can't get children"}});
        c.push_back({.name   = "P_HugeNumbers",
                     .apps   = {R"({"label": "big", "child": false,
                                  "windows": [{"address": "0xhuge", "raw": "{\"address\": \"0xhuge\", \"class\": \"big\", \"title\": \"t\", \"pid\": 18446744073709551616, \"size\": [1e400, 2], \"at\": [-1e400, 123456789012345678901234567890]}"}],
                                  "layers": [{"namespace": "hugebar", "raw": "{\"address\": \"0xl\", \"namespace\": \"hugebar\", \"pid\": 1e400, \"w\": 18446744073709551616}"}]})",
                                R"({"label": "ed", "windows": [{"class": "editor"}]})"},
                     .logs   = {"Parsed 3 apps from socket", "CApp::quit: using close for big",
                                "CApp::quit: app hugebar has invalid pid -1, skipping SIGTERM"},
                     .absent = {"Socket returned bad data"},
                     .check  = [](CFaultRun& run) {
                         EXPECT_EQ(run.fake().requestsStartingWith("/dispatch closewindow address:0xhuge").size(), 1u);
                     }});
        return c;
    }

    void PrintTo(const SProcessCase& c, std::ostream* os) {
        *os << c.name;
    }

    class CProcessFaults : public ::testing::TestWithParam<SProcessCase> {};

    TEST_P(CProcessFaults, Outcome) {
        const SProcessCase& c = GetParam();
        CFaultRun           run;
        auto                started = run.start(c.apps, c.extra);
        ASSERT_TRUE(started) << started.error();
        if (c.before) {
            c.before(run);
            ASSERT_FALSE(HasFatalFailure());
        }
        auto program = run.startProgram(false);
        ASSERT_TRUE(program) << program.error();

        std::unique_ptr<ZorbTest::CChildProcess> second;
        if (c.secondProgram) {
            std::this_thread::sleep_for(50ms);
            // Under the same wrapper as the first: a slow checker in front of only one of them would let
            // the other finish the whole shutdown before the slow one reached the lock.
            std::vector<std::string> argv = wrapperWords();
            argv.insert(argv.end(), {ZORB_SHUTDOWN_BINARY, "--no-fork", "--verbose"});
            auto spawned = run.sway().spawnClient(
                argv, {"XDG_RUNTIME_DIR=" + run.fake().runtimeDir(), "KORVANE_INSTANCE_SIGNATURE=" + run.fake().signature()});
            ASSERT_TRUE(spawned) << spawned.error();
            second = std::move(*spawned);
        }
        if (c.during) {
            ASSERT_TRUE(run.waitForOverlay()) << run.log();
            c.during(run);
            if (IsSkipped() || HasFatalFailure()) return;
        }

        const auto status = run.waitForExit(scaled(30s));
        ASSERT_TRUE(status) << "still running\n" << run.log();

        std::string log = run.log();
        if (!second) {
            EXPECT_EQ(*status, 0);
        }
        if (second) {
            // Whichever came second found the lock taken: it logs that and nothing else of its own work.
            const auto secondStatus = second->wait(scaled(10s));
            ASSERT_TRUE(secondStatus) << second->output();
            const std::string other   = second->output();
            const bool        firstIn = other.find(ANOTHER) != std::string::npos;
            // The one that stood back did not end the session: 1, so that `--no-fork && poweroff` waits for nothing.
            EXPECT_EQ(firstIn ? *status : *secondStatus, 0);
            EXPECT_EQ(firstIn ? *secondStatus : *status, 1);
            EXPECT_NE(firstIn, log.find(ANOTHER) != std::string::npos) << "exactly one of the two must stand back\nfirst:\n"
                                                                       << log << "second:\n"
                                                                       << other;
            const std::string& loser = firstIn ? other : log;
            for (const auto* part : {"Parsed", "CApp::", "Sending SIGTERM"})
                EXPECT_EQ(loser.find(part), std::string::npos) << part << "\n" << loser;
            if (!firstIn) log = other;
        }
        for (const auto& needle : c.logs)
            EXPECT_NE(log.find(needle), std::string::npos) << "missing: " << needle;
        // A memory checker may hide pidfds from the program (they are there for us); nothing else may.
        const bool pidfds  = log.find(NO_PIDFDS) == std::string::npos;
        const bool wrapped = scaled(1ms) != 1ms;
        EXPECT_TRUE(pidfds || wrapped || !pidfdsHere()) << "the program went without pidfds the system has";
        for (const auto& needle : c.absent)
            EXPECT_EQ(log.find(needle), std::string::npos) << "unexpected: " << needle;
        EXPECT_GE(run.fake().requestsStartingWith("/dispatch exit").size(), 1u);

        // Nobody outside the tracked set was signalled.
        std::set<std::string> untracked = c.untracked;
        untracked.insert(std::string(CFaultRun::BYSTANDER));
        untracked.insert(std::string(CFaultRun::XWAYLAND));
        EXPECT_TRUE(run.sentinelSignals().empty());
        EXPECT_TRUE(run.sentinelAlive());
        expectUntouched(run, untracked);

        if (c.check) c.check(run);
        if (HasFailure()) ADD_FAILURE() << "program log:\n" << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
    }

    INSTANTIATE_TEST_SUITE_P(Processes, CProcessFaults, ::testing::ValuesIn(cases()), [](const auto& info) { return info.param.name; });
} // namespace
