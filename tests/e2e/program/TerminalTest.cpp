// SPDX-License-Identifier: MIT
// Real terminals (foot running bash) on a headless sway, listed through the stand-in's sway mirror: the
// ones whose work would be lost are held past the re-close and closed within a tick of their job ending;
// the others are closed at once.
#include "ProgramHarness.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace ZorbTest;
using namespace std::chrono_literals;

namespace {
    struct SProc {
        int64_t     ppid = -1, pgrp = -1, tpgid = -1;
        char        state = 0;
        std::string cmdline; // arguments joined by blanks
    };

    // The whole of a /proc file; empty when the process has gone, even between the open and the read
    // (where a stream's read would throw on ESRCH).
    std::string readProcFile(const std::string& path) {
        std::string text;
        const int   fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
            if (n > 0)
                text.append(buffer, static_cast<size_t>(n));
            else if (errno != EINTR) {
                text.clear();
                break;
            }
        }
        ::close(fd);
        return text;
    }

    std::optional<SProc> readProc(int64_t pid) {
        const std::string text  = readProcFile(fmt::format("/proc/{}/stat", pid));
        const auto        close = text.rfind(')');
        if (close == std::string::npos) return std::nullopt;
        std::istringstream rest(text.substr(close + 2));
        SProc              p;
        int64_t            session = 0, tty = 0;
        rest >> p.state >> p.ppid >> p.pgrp >> session >> tty >> p.tpgid;
        std::string args = readProcFile(fmt::format("/proc/{}/cmdline", pid));
        std::ranges::replace(args, '\0', ' ');
        while (!args.empty() && args.back() == ' ')
            args.pop_back();
        p.cmdline = args;
        return p;
    }

    // The process below `ancestor` that runs `cmdline`; -1 when there is none.
    int64_t findBelow(int64_t ancestor, std::string_view cmdline) {
        std::map<int64_t, SProc> all;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            int64_t pid = 0;
            if (std::sscanf(entry.path().filename().c_str(), "%ld", &pid) != 1) continue;
            if (auto p = readProc(pid)) all[pid] = *p;
        }
        for (const auto& [pid, p] : all) {
            if (p.cmdline != cmdline) continue;
            for (int64_t up = p.ppid; up > 1 && all.contains(up); up = all[up].ppid)
                if (up == ancestor) return pid;
        }
        return -1;
    }

    bool gone(int64_t pid) {
        const auto p = readProc(pid);
        return !p || p->state == 'Z';
    }

    struct STerminal {
        const char*                    name;
        const char*                    rc;  // what its shell runs first, job control on as at a prompt
        const char*                    job; // the job's command line to look for below it; empty: none
        bool                           held;
        std::unique_ptr<CChildProcess> foot;
        int64_t                        jobPid = -1;
        std::string                    address;
    };

    using CTerminalTest = CProgramTest;

    TEST_F(CTerminalTest, TerminalsWithWorkAreHeldUntilItEndsTheOthersClosedAtOnce) {
        startSway();
        ASSERT_TRUE(session);
        STerminal terminals[] = {
            {"idle", "", "", false, {}, -1, {}},
            {"pager", "less /etc/os-release\n", "less /etc/os-release", false, {}, -1, {}},
            {"nohup", "nohup sleep 302 >/dev/null 2>&1 &\n", "sleep 302", false, {}, -1, {}},
            {"background", "sleep 301 &\n", "sleep 301", false, {}, -1, {}},
            {"foreground", "sleep 300\n", "sleep 300", true, {}, -1, {}},
            {"stopped", "sleep 303\n", "sleep 303", true, {}, -1, {}},
        };
        for (auto& t : terminals) {
            const std::string rc = tempPath(fmt::format("{}.rc", t.name));
            std::ofstream(rc) << "PS1='$ '\nset -m\n" << t.rc;
            auto foot = session->spawnClient({"/usr/bin/foot", "--app-id=foot", "/bin/bash", "--rcfile", rc, "-i"});
            ASSERT_TRUE(foot) << foot.error();
            t.foot = std::move(*foot);
        }
        for (auto& t : terminals) {
            if (!*t.job) continue;
            ASSERT_TRUE(waitUntil([&] { return (t.jobPid = findBelow(t.foot->pid(), t.job)) > 0; }, scaled(20s)))
                << t.name << ": " << t.foot->output();
        }
        // Ctrl+Z, as the terminal's line discipline sends it: the shell takes the terminal back.
        auto& stopped = terminals[5];
        ASSERT_EQ(::kill(static_cast<pid_t>(stopped.jobPid), SIGTSTP), 0);
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto job   = readProc(stopped.jobPid);
                const auto shell = job ? readProc(job->ppid) : std::nullopt;
                return job && shell && job->state == 'T' && shell->tpgid == shell->pgrp;
            },
            scaled(10s)));

        startFake(fmt::format(R"({{"mirrorSway": "{}"}})", session->swaySocket()));
        ASSERT_TRUE(fake);
        // Each foot's window, by its pid.
        ASSERT_TRUE(waitUntil(
            [&] {
                auto reply = FakeKorvane::rawExchange(fake->socketPath(), "j/clients");
                if (!reply) return false;
                simdjson::dom::parser         parser;
                const simdjson::padded_string text{reply->bytes};
                simdjson::dom::array          windows;
                if (parser.parse(text).get(windows) != simdjson::SUCCESS) return false;
                for (auto w : windows) {
                    int64_t          pid = 0;
                    std::string_view address;
                    if (w["pid"].get_int64().get(pid) || w["address"].get_string().get(address)) continue;
                    for (auto& t : terminals)
                        if (t.foot->pid() == pid) t.address = address;
                }
                return std::ranges::all_of(terminals, [](const auto& t) { return !t.address.empty(); });
            },
            scaled(20s)));

        const std::string sessionFile = tempPath("session.json");
        const size_t      ours        = fake->requestsStartingWith("j/clients").size(); // this test's own
        startProgram({"--session-file", sessionFile});
        const auto closes = [&](const STerminal& t) { return fake->requestTimes("/dispatch closewindow address:" + t.address); };

        // The others at once: in the first close pass, before the first refresh.
        ASSERT_TRUE(fake->waitForRequest("j/clients", scaled(20s), ours + 2)) << log();
        const double firstRefresh = fake->requestTimes("j/clients").at(ours + 1);
        for (const auto& t : terminals) {
            if (t.held) continue;
            ASSERT_EQ(closes(t).size(), 1u) << t.name << log();
            EXPECT_LT(closes(t).front(), firstRefresh) << t.name;
            // Its shell got SIGHUP, so foot ends with status 1.
            EXPECT_TRUE(t.foot->wait(scaled(10s))) << t.name << ": " << t.foot->output();
        }
        EXPECT_TRUE(waitUntil([&] { return gone(terminals[3].jobPid); }, scaled(5s))) << "the background job went with its shell";
        EXPECT_FALSE(gone(terminals[2].jobPid)) << "the nohup job lives on";
        ::kill(static_cast<pid_t>(terminals[2].jobPid), SIGKILL);

        // Held past the first re-close: once its round has gone out, and a refresh after it.
        ASSERT_TRUE(waitForLog("Re-closing apps", scaled(20s))) << log();
        const size_t refreshes = fake->requestsStartingWith("j/clients").size();
        ASSERT_TRUE(fake->waitForRequest("j/clients", scaled(5s), refreshes + 1));
        for (const auto& t : terminals)
            if (t.held) {
                EXPECT_TRUE(closes(t).empty()) << t.name;
            }
        std::stringstream recorded;
        recorded << std::ifstream(sessionFile).rdbuf();
        EXPECT_NE(recorded.str().find(R"("jobs": [["sleep", "300"]])"), std::string::npos) << recorded.str();
        EXPECT_NE(recorded.str().find(R"("jobs": [["sleep", "303"]])"), std::string::npos) << recorded.str();

        // Each is closed within a tick of its job ending, and the session then ends.
        for (auto* t : {&terminals[4], &terminals[5]}) {
            SCOPED_TRACE(t->name);
            const double ended = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
            ASSERT_EQ(::kill(static_cast<pid_t>(t->jobPid), SIGKILL), 0);
            ASSERT_TRUE(waitUntil([&] { return !closes(*t).empty(); }, scaled(10s))) << log();
            EXPECT_LT(closes(*t).front() - ended, std::chrono::duration<double>(scaled(450ms)).count()) << "one tick is 150 ms";
            EXPECT_TRUE(t->foot->wait(scaled(10s))) << t->foot->output();
        }
        ASSERT_TRUE(fake->waitForRequest("/dispatch exit", scaled(10s))) << log();
        EXPECT_EQ(program->wait(scaled(10s)), 0) << log();
    }
} // namespace
