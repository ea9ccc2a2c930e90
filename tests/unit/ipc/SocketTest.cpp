// SPDX-License-Identifier: MIT
#include "TestSupport.hpp"
#include "ipc/KorvaneIPC.hpp"

#include <chrono>
#include <csignal>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/time.h>

using namespace IpcTest;
using namespace std::chrono_literals;

namespace {
    std::string patterned(size_t size) {
        std::string text(size, '\0');
        for (size_t i = 0; i < size; ++i)
            text[i] = static_cast<char>('a' + i % 23);
        return text;
    }

    class CSocketTest : public ::testing::Test {
    protected:
        CTempDir    dir;
        std::string path = (dir.path() / ".socket.sock").string();
    };

    // Short waits, so that the tests of a silent or stalled peer take a fraction of a second; the program
    // itself uses the defaults.
    constexpr KorvaneIPC::SExchangeLimits SHORT{.readTimeout = 300ms, .deadline = 1000ms};

    template <typename F> std::chrono::duration<double> timed(F&& f) {
        const auto start = std::chrono::steady_clock::now();
        f();
        return std::chrono::steady_clock::now() - start;
    }
} // namespace

// Sizes around the 8192-byte read: empty (closed without a word), short, one byte less, exactly
// one buffer (needs the second read to see the end), one more, several buffers, several MiB; then shorter
// ones again, read into the room the long one left.
TEST_F(CSocketTest, RepliesOfEverySizeComeBackWhole) {
    for (const size_t size : {0UL, 2UL, 8191UL, 8192UL, 8193UL, 3UL * 8192, 5UL * 1024 * 1024 + 17, 8193UL, 2UL, 0UL}) {
        SCOPED_TRACE(size);
        const std::string reply = patterned(size);
        std::string       received;
        {
            CTestServer server(path, [&](int fd) {
                received = readBytes(fd, 9);
                writeAll(fd, reply);
            });
            const auto  result = KorvaneIPC::exchange(path, "j/clients");
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(result->size(), reply.size());
            EXPECT_TRUE(*result == reply);
        }
        EXPECT_EQ(received, "j/clients"); // sent unchanged: no terminator, no newline
    }
}

// A writer that pauses between pieces leaves short reads in the middle of the reply.
TEST_F(CSocketTest, ReplyWrittenInPiecesIsJoined) {
    const std::string reply = patterned(12 * 1500);
    CTestServer       server(path, [&](int fd) {
        for (size_t offset = 0; offset < reply.size(); offset += 1500) {
            writeAll(fd, std::string_view{reply}.substr(offset, 1500));
            std::this_thread::sleep_for(10ms);
        }
    });
    const auto        result = KorvaneIPC::exchange(path, "j/clients");
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(*result == reply);
}

// A compositor that answers but keeps the connection open: the reply ends once it settles.
TEST_F(CSocketTest, ShortReplyOnAnOpenConnectionEndsWhenTheWriterSettles) {
    CTestServer                             server(path, [](int fd) {
        writeAll(fd, "ok");
        waitForPeerClose(fd);
    });
    std::expected<std::string, std::string> result;
    const auto                              elapsed = timed([&] { result = KorvaneIPC::exchange(path, "/dispatch exit"); });
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, "ok");
    EXPECT_LT(elapsed, 1s);
}

TEST_F(CSocketTest, SilentServerTimesOut) {
    CTestServer                             server(path, waitForPeerClose);
    std::expected<std::string, std::string> result;
    const auto                              elapsed = timed([&] { result = KorvaneIPC::exchange(path, "j/clients", SHORT); });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Korvane IPC didn't respond in time");
    EXPECT_GE(elapsed, 270ms);
    EXPECT_LT(elapsed, 3s);
}

TEST_F(CSocketTest, FullBufferThenStallDropsThePartialReply) {
    CTestServer                             server(path, [](int fd) {
        writeAll(fd, patterned(8192));
        waitForPeerClose(fd);
    });
    std::expected<std::string, std::string> result;
    const auto                              elapsed = timed([&] { result = KorvaneIPC::exchange(path, "j/clients", SHORT); });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "couldn't read (5)");
    EXPECT_GE(elapsed, 270ms);
}

// A peer that sends a full chunk now and then and never ends, each pause shorter than a read waits:
// the whole exchange still ends at its deadline, and what came is no reply.
TEST_F(CSocketTest, EndlessReplyEndsAtTheDeadline) {
    // It gives up after a while, so that an exchange without a deadline fails here instead of hanging.
    CTestServer                             server(path, [&](int fd) {
        readBytes(fd, 9);
        const auto giveUp = std::chrono::steady_clock::now() + 4s;
        while (std::chrono::steady_clock::now() < giveUp && writeAll(fd, patterned(8192)))
            std::this_thread::sleep_for(100ms);
    });
    std::expected<std::string, std::string> result;
    const auto                              elapsed = timed([&] { result = KorvaneIPC::exchange(path, "j/clients", SHORT); });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Korvane IPC didn't respond in time");
    EXPECT_GE(elapsed, 950ms);
    EXPECT_LT(elapsed, 3s);
}

// The default bound: 64 MiB is a reply, one byte more is refused before it is held.
TEST_F(CSocketTest, RepliesBeyond64MiBAreRefused) {
    constexpr size_t LIMIT = size_t{64} << 20;
    for (const size_t size : {LIMIT, LIMIT + 1}) {
        SCOPED_TRACE(size);
        CTestServer server(path, [&](int fd) {
            readBytes(fd, 9);
            writeAll(fd, std::string(size, ' '));
        });
        const auto  result = KorvaneIPC::exchange(path, "j/clients");
        if (size == LIMIT) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(result->size(), LIMIT);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), "reply too large");
        }
    }
}

TEST_F(CSocketTest, MissingSocketNamesTheFullPath) {
    const auto result = KorvaneIPC::exchange(path, "j/status");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), fmt::format("couldn't connect to the korvane socket at {}: No such file or directory", path));
}

// The address holds at most 103 bytes of the path; the error text still quotes all of it.
TEST_F(CSocketTest, LongPathIsCutInTheAddressButQuotedWhole) {
    const std::string prefix   = (dir.path() / "").string();
    const std::string longPath = prefix + std::string(140 - prefix.size(), 's');
    const std::string cutPath  = longPath.substr(0, 103);

    const auto missing = KorvaneIPC::exchange(longPath, "j/status");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), fmt::format("couldn't connect to the korvane socket at {}: No such file or directory", longPath));

    // The server reads the request first: a peer that closes with our request unread resets the connection.
    CTestServer server(cutPath, [](int fd) {
        readBytes(fd, 8);
        writeAll(fd, "ok");
    });
    const auto  result = KorvaneIPC::exchange(longPath, "j/status");
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, "ok");
}

// A compositor that is stuck and never accepts: once its backlog is full, connect blocks;
// it must give up after the time-out with the connect error rather than hang the program.
TEST_F(CSocketTest, ConnectToFullBacklogIsBounded) {
    const int   listenFd = listenAt(path, 0);
    const int   filler   = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(connect(filler, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);

    std::expected<std::string, std::string> result;
    const auto                              elapsed = timed([&] { result = KorvaneIPC::exchange(path, "j/clients", SHORT); });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), fmt::format("couldn't connect to the korvane socket at {}: Resource temporarily unavailable", path));
    EXPECT_GE(elapsed, 270ms);
    EXPECT_LT(elapsed, 3s);
    close(filler);
    close(listenFd);
}

// The request is far larger than the socket buffer, so the client is still writing when the
// peer goes away: that is a write error, and never a SIGPIPE that ends the process.
TEST_F(CSocketTest, PeerClosingBeforeReadingIsAWriteError) {
    CTestServer server(path, [](int) {});
    const auto  result = KorvaneIPC::exchange(path, patterned(4 * 1024 * 1024));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "couldn't write (4)");
}

// A compositor that accepts but never reads: once the socket buffer is full the write gives up.
TEST_F(CSocketTest, WriteToAPeerThatNeverReadsIsBounded) {
    CTestServer                             server(path, waitForPeerCloseWithoutReading);
    std::expected<std::string, std::string> result;
    const auto elapsed = timed([&] { result = KorvaneIPC::exchange(path, patterned(16 * 1024 * 1024), SHORT); });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "couldn't write (4)");
    EXPECT_GE(elapsed, 270ms);
    EXPECT_LT(elapsed, 3s);
}

// A timer signal every millisecond, without SA_RESTART, interrupts connect, send and read over
// and over; the exchange must still send the whole request and read the whole reply.
TEST_F(CSocketTest, SignalsDoNotBreakTheExchange) {
    const std::string request = patterned(3 * 1024 * 1024);
    const std::string reply   = patterned(2 * 1024 * 1024 + 5);
    std::string       received;

    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    struct sigaction oldAction {};
    ASSERT_EQ(sigaction(SIGALRM, &action, &oldAction), 0);

    // The server thread inherits a blocked SIGALRM, so only the client sees the interruptions.
    sigset_t alarmSet;
    sigemptyset(&alarmSet);
    sigaddset(&alarmSet, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarmSet, nullptr);
    {
        CTestServer server(path, [&](int fd) {
            std::this_thread::sleep_for(50ms);
            received = readBytes(fd, request.size());
            std::this_thread::sleep_for(50ms);
            writeAll(fd, reply);
        });
        pthread_sigmask(SIG_UNBLOCK, &alarmSet, nullptr);

        itimerval timer{.it_interval = {0, 1000}, .it_value = {0, 1000}};
        setitimer(ITIMER_REAL, &timer, nullptr);
        const auto result = KorvaneIPC::exchange(path, request);
        timer             = {};
        setitimer(ITIMER_REAL, &timer, nullptr);

        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_TRUE(*result == reply);
    }
    sigaction(SIGALRM, &oldAction, nullptr);
    EXPECT_TRUE(received == request);
}

// The instance signature is read once per process, so each case runs in a fresh child.
TEST(GetFromSocket, UsesTheSignatureDirectoryOfTheRuntimeDir) {
    CTempDir          dir;
    const std::string failure = runInChild([&]() -> std::string {
        setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
        setenv("KORVANE_INSTANCE_SIGNATURE", "sig_1_x", 1);
        const auto instanceDir = dir.path() / "zorb" / "sig_1_x";
        fs::create_directories(instanceDir);
        if (KorvaneIPC::socketPath("sig_1_x") != (instanceDir / ".socket.sock").string())
            return "wrong socket path " + KorvaneIPC::socketPath("sig_1_x");

        std::string request;
        CTestServer server((instanceDir / ".socket.sock").string(), [&](int fd) {
            request = readBytes(fd, 14);
            writeAll(fd, "ok");
        });
        const auto  result = KorvaneIPC::getFromSocket("/dispatch exit");
        if (!result) return "exchange failed: " + result.error();
        if (*result != "ok" || request != "/dispatch exit") return "unexpected exchange: " + request + " -> " + *result;
        return "";
    });
    EXPECT_EQ(failure, "");
}

TEST(GetFromSocket, SignatureMissingAtFirstCallStaysMissing) {
    for (const std::optional<std::string>& firstValue : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        SCOPED_TRACE(firstValue ? "empty" : "unset");
        CTempDir          dir;
        const std::string failure = runInChild([&]() -> std::string {
            setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
            if (firstValue)
                setenv("KORVANE_INSTANCE_SIGNATURE", firstValue->c_str(), 1);
            else
                unsetenv("KORVANE_INSTANCE_SIGNATURE");
            const auto first = KorvaneIPC::getFromSocket("j/status");

            // A server that would answer, and the variable set now: the first reading still counts.
            fs::create_directories(dir.path() / "zorb" / "late_1_x");
            CTestServer server((dir.path() / "zorb" / "late_1_x" / ".socket.sock").string(), [](int fd) { writeAll(fd, "{}"); });
            setenv("KORVANE_INSTANCE_SIGNATURE", "late_1_x", 1);
            const auto second = KorvaneIPC::getFromSocket("j/status");

            const std::string expected = "KORVANE_INSTANCE_SIGNATURE empty: are we under korvane?";
            for (const auto& result : {first, second}) {
                if (result.has_value() || result.error() != expected) return "got " + (result ? "value " + *result : result.error());
            }
            if (server.connections() != 0) return "a connection was made";
            return "";
        });
        EXPECT_EQ(failure, "");
    }
}
