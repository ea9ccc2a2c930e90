// SPDX-License-Identifier: MIT
#include <zorbutils/Process.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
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

TEST(Process, StartsDetachedWithDefaultSignalsAndTheChosenMask) {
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
    // Report our parent, our umask, the ignored and the blocked signals (bit N-1 for signal N in /proc/self/status).
    CProcess proc("/bin/sh", {"-c", "ign=$(sed -n 's/^SigIgn:\\s*//p' /proc/$$/status); blk=$(sed -n 's/^SigBlk:\\s*//p' /proc/$$/status); "
                                    "echo \"$PPID $(umask) $ign $blk\" > '" +
                                        out.string() + "'"});
    EXPECT_TRUE(proc.runAsync());
    CProcess::setChildUmask(std::nullopt);
    umask(old);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    signal(SIGHUP, SIG_DFL);

    const auto line = waitForFile(out);
    ASSERT_FALSE(line.empty());
    unsigned long ppid = 0, ign = 0, blk = 0;
    char          mask[16] = {};
    ASSERT_EQ(sscanf(line.c_str(), "%lu %15s %lx %lx", &ppid, mask, &ign, &blk), 4) << line;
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
