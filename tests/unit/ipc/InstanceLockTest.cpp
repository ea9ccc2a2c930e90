// SPDX-License-Identifier: MIT
// One program per compositor instance: the lock in the instance directory.
#include "TestSupport.hpp"
#include "ipc/KorvaneIPC.hpp"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace IpcTest;

namespace {
    constexpr std::string_view SIG = "lock_1_1";

    // Members are initialised in the order they are declared: root has to exist before the paths
    // and the variable are made from it. It is also destroyed last.
    class CInstanceLockTest : public ::testing::Test {
    protected:
        CTempDir     root;
        fs::path     instanceDir = root.path() / "zorb" / std::string(SIG);
        fs::path     lockPath    = instanceDir / "zorbshutdown.lock";
        CEnvOverride xdg{"XDG_RUNTIME_DIR", root.path().string()};

        void SetUp() override { fs::create_directories(instanceDir); }
    };
} // namespace

// The lock lasts as long as the returned object, which is why the first one is kept in a variable
// and the block's end is enough to free it.
TEST_F(CInstanceLockTest, OneHolderAtATimeAndNoneOnceItHasEnded) {
    EXPECT_EQ(KorvaneIPC::instanceLockPath(SIG), lockPath.string());
    {
        auto first = KorvaneIPC::lockInstance(SIG);
        ASSERT_TRUE(first.has_value()) << strerror(first.error().error);
        EXPECT_EQ(fs::status(lockPath).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        const auto second = KorvaneIPC::lockInstance(SIG);
        ASSERT_FALSE(second.has_value());
        // held tells a lock that someone else has from any other failure.
        EXPECT_TRUE(second.error().held);
    }
    EXPECT_TRUE(KorvaneIPC::lockInstance(SIG).has_value()) << "released with its owner";

    // A holder that is killed leaves no stale lock behind.
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        // The child ends by SIGKILL, so no destructor runs and the lock has to go with the process
        // itself.
        const auto lock = KorvaneIPC::lockInstance(SIG);
        (void)!write(ready[1], lock ? "y" : "n", 1);
        for (;;)
            pause();
    }
    // With the parent's write end closed, read returns 0 if the child dies before it answers;
    // otherwise it would wait for ever.
    close(ready[1]);
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    close(ready[0]);
    EXPECT_EQ(answer, 'y');
    EXPECT_TRUE(KorvaneIPC::lockInstance(SIG).error().held);
    kill(holder, SIGKILL);
    // Waiting for the child makes sure it is gone before the lock is tried again.
    waitpid(holder, nullptr, 0);
    EXPECT_TRUE(KorvaneIPC::lockInstance(SIG).has_value());
}

// Whatever sits at the file's path, one holder at a time: the instance directory holds the lock
// then. Taking it never waits and never writes through a link.
TEST_F(CInstanceLockTest, WhateverSitsAtThePathOneHolderAtATime) {
    // Nothing is made at this path, so the link dangles, and a lock file created through it would
    // show up here.
    const fs::path target = root.path() / "elsewhere";
    // The first case makes nothing, so lockInstance finds the path free and creates the file
    // itself.
    const struct {
        const char*           name;
        std::function<void()> make;
    } cases[] = {
        {"regular file", [] {}},
        {"fifo", [&] { ASSERT_EQ(mkfifo(lockPath.c_str(), 0600), 0); }},
        {"link", [&] { fs::create_symlink(target, lockPath); }},
        {"directory", [&] { fs::create_directory(lockPath); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(instanceDir);
        fs::create_directories(instanceDir);
        c.make();
        {
            const auto first = KorvaneIPC::lockInstance(SIG);
            ASSERT_TRUE(first.has_value()) << strerror(first.error().error);
            const auto second = KorvaneIPC::lockInstance(SIG);
            ASSERT_FALSE(second.has_value());
            EXPECT_TRUE(second.error().held);
        }
        EXPECT_TRUE(KorvaneIPC::lockInstance(SIG).has_value()) << "released with its owner";
        EXPECT_FALSE(fs::exists(target));
    }

    // The file was fine for the first program and is a directory for the second.
    fs::remove_all(instanceDir);
    fs::create_directories(instanceDir);
    // first keeps its lock although the file's name is removed. The next attempt finds a directory
    // at the path and must still see the holder, so locking by file and locking by directory have
    // to exclude each other.
    const auto first = KorvaneIPC::lockInstance(SIG);
    ASSERT_TRUE(first.has_value());
    fs::remove(lockPath);
    fs::create_directory(lockPath);
    EXPECT_TRUE(KorvaneIPC::lockInstance(SIG).error().held);
}

// A missing directory is reported through errno and must not pass for a lock that is held.
TEST_F(CInstanceLockTest, NoInstanceDirectoryIsAnError) {
    fs::remove_all(instanceDir);
    const auto lock = KorvaneIPC::lockInstance(SIG);
    ASSERT_FALSE(lock.has_value());
    EXPECT_FALSE(lock.error().held);
    EXPECT_EQ(lock.error().error, ENOENT) << strerror(lock.error().error);
}
