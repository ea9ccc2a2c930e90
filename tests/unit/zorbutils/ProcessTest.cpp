// SPDX-License-Identifier: MIT
#include <zorbutils/Process.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using Zorbutils::OS::CProcess;

namespace {
    std::string waitForFile(const std::filesystem::path& p) {
        for (int i = 0; i < 500; ++i) {
            std::ifstream in(p);
            std::string   s((std::istreambuf_iterator<char>(in)), {});
            if (!s.empty() && s.back() == '\n') return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return {};
    }
}

TEST(Process, StartsDetachedWithDefaultSignalsTheChosenMaskAndFileLimit) {
    const auto dir = std::filesystem::temp_directory_path() / ("zorbutils-proc-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto out = dir / "out";

    // What a detached caller has: SIGPIPE and SIGHUP ignored, the stop signals blocked.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    sigset_t stop, before;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, &before);
    const mode_t old = umask(0);
    CProcess::setChildUmask(0027);
    // A program that raised its own soft limit hands on the one it was given.
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    const rlim_t given = files.rlim_cur > 64 ? files.rlim_cur - 1 : files.rlim_cur;
    CProcess::setChildFileLimit(given);
    // Report our parent, our umask, the ignored and the blocked signals (bit N-1 for signal N in /proc/self/status),
    // the soft and the hard limit of open files.
    CProcess proc("/bin/sh", {"-c", "ign=$(sed -n 's/^SigIgn:\\s*//p' /proc/$$/status); blk=$(sed -n 's/^SigBlk:\\s*//p' /proc/$$/status); "
                                    "echo \"$PPID $(umask) $ign $blk $(ulimit -Sn) $(ulimit -Hn)\" > '" +
                                        out.string() + "'"});
    EXPECT_TRUE(proc.runAsync());
    CProcess::setChildUmask(std::nullopt);
    CProcess::setChildFileLimit(std::nullopt);
    umask(old);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    signal(SIGHUP, SIG_DFL);

    const auto line = waitForFile(out);
    ASSERT_FALSE(line.empty());
    unsigned long ppid = 0, ign = 0, blk = 0, soft = 0;
    char          mask[16] = {}, hard[32] = {};
    ASSERT_EQ(sscanf(line.c_str(), "%lu %15s %lx %lx %lu %31s", &ppid, mask, &ign, &blk, &soft, hard), 6) << line;
    EXPECT_EQ(soft, given);
    EXPECT_EQ(hard, files.rlim_max == RLIM_INFINITY ? std::string("unlimited") : std::to_string(files.rlim_max));
    EXPECT_NE(ppid, static_cast<unsigned long>(getpid())); // not our child
    EXPECT_STREQ(mask, "0027");
    EXPECT_EQ(ign & (1UL << (SIGPIPE - 1)), 0UL);
    EXPECT_EQ(ign & (1UL << (SIGHUP - 1)), 0UL);
    EXPECT_EQ(blk & ((1UL << (SIGTERM - 1)) | (1UL << (SIGINT - 1))), 0UL);
    // No zombie or child left behind.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    std::filesystem::remove_all(dir);
}

TEST(Process, MissingProgramDoesNotHurtTheCaller) {
    CProcess proc("/nonexistent/program", {});
    proc.runAsync();
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

// Waited for: its status once it has ended; nothing when it outlives the limit, and it is left running.
TEST(Process, RunAndWaitGivesTheStatusOrLeavesALongRunAlone) {
    using namespace std::chrono_literals;
    const auto status = CProcess("/bin/sh", {"-c", "exit 3"}).runAndWait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 3);

    char dir[] = "/tmp/processtest.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string mark = std::string(dir) + "/late";
    EXPECT_FALSE(CProcess("/bin/sh", {"-c", "sleep 0.5; touch " + mark}).runAndWait(50ms));
    EXPECT_FALSE(std::filesystem::exists(mark)) << "the limit was not kept";
    // Left running, it finishes its work.
    for (int i = 0; i < 200 && !std::filesystem::exists(mark); ++i)
        std::this_thread::sleep_for(25ms);
    EXPECT_TRUE(std::filesystem::exists(mark));
    std::filesystem::remove_all(dir);
}
