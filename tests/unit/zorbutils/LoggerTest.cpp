// SPDX-License-Identifier: MIT
#include <zorbutils/Logger.hpp>

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

using namespace Zorbutils::CLI;

namespace {
    struct SPipe {
        int fds[2] = {-1, -1};
        SPipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
        ~SPipe() {
            for (int fd : fds)
                if (fd >= 0) close(fd);
        }
        std::string drain() {
            std::string out;
            char        buf[4096];
            ssize_t     n;
            while ((n = read(fds[0], buf, sizeof buf)) > 0)
                out.append(buf, n);
            return out;
        }
    };
}

TEST(Logger, ThresholdAndTags) {
    SPipe   p;
    CLogger logger;
    logger.setOutputFd(p.fds[1]);
    EXPECT_GT(logger.logLevel(), LOG_TRACE);
    logger.log(LOG_TRACE, "hidden");
    logger.setLogLevel(LOG_WARN);
    logger.log(LOG_DEBUG, "hidden too");
    logger.log(LOG_WARN, "at threshold");
    logger.log(LOG_CRIT, "above");
    logger.setEnabled(false);
    logger.log(LOG_CRIT, "switched off");
    EXPECT_EQ(p.drain(), "[WARN] at threshold\n[CRIT] above\n");
}

TEST(Logger, OneLinePerMessageAndConnectionName) {
    SPipe p;
    auto  logger = std::make_shared<CLogger>();
    logger->setOutputFd(p.fds[1]);
    logger->log(LOG_ERR, "two\nlines\x01");
    CLoggerConnection conn(logger);
    conn.setName("zorbtoolkit");
    conn.setLogLevel(LOG_WARN);
    conn.log(LOG_DEBUG, "below the connection's threshold");
    conn.log(LOG_WARN, "from the toolkit");
    logger->setLogLevel(LOG_ERR);
    EXPECT_FALSE(conn.shouldLog(LOG_WARN));
    EXPECT_EQ(p.drain(), "[ERR] two\\nlines\\x01\n[WARN] [zorbtoolkit] from the toolkit\n");
}

TEST(Logger, WritesToAGoneReaderAreIgnored) {
    signal(SIGPIPE, SIG_IGN); // as the program does
    SPipe p;
    close(p.fds[0]);
    p.fds[0] = -1;
    CLogger logger;
    logger.setOutputFd(p.fds[1]);
    logger.log(LOG_CRIT, "nobody listens"); // must return, not die
    logger.setOutputFd(-1);
    logger.log(LOG_CRIT, "bad descriptor");
    // Still writing afterwards: a failed write costs its own line and no later one.
    SPipe again;
    logger.setOutputFd(again.fds[1]);
    logger.log(LOG_CRIT, "after");
    EXPECT_TRUE(again.drain().ends_with("[CRIT] after\n"));
}

// The output is a pipe nobody reads, shared with whoever started us: it stays blocking, and no line may
// wait for it. What cannot go is dropped and counted, and said once lines go through again.
TEST(Logger, AFullOutputNeverBlocksAndDroppedLinesAreToldOnceItTakesLinesAgain) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // Two pages: poll reports room while one is free.
    ASSERT_EQ(fcntl(fds[1], F_SETPIPE_SZ, 8192), 8192);
    const auto fill = [&] {
        // Through a description of our own: only it does not wait.
        const int filler = open(("/proc/self/fd/" + std::to_string(fds[1])).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(filler, 0);
        const std::string block(4096, 'x');
        while (write(filler, block.data(), block.size()) > 0) {
        }
        close(filler);
    };
    const auto take = [&](size_t n) {
        // Exactly n bytes: more would wait for ever.
        std::string got(n, '\0');
        size_t      done = 0;
        while (done < n) {
            const ssize_t r = read(fds[0], got.data() + done, n - done);
            if (r <= 0) break;
            done += static_cast<size_t>(r);
        }
        got.resize(done);
        return got;
    };
    CLogger logger;
    logger.setOutputFd(fds[1]);
    // A write that waits would end the test here.
    alarm(10);

    fill();
    logger.log(LOG_WARN, "a");
    logger.log(LOG_WARN, std::string(10000, 'b'));
    logger.log(LOG_ERR, "c");
    EXPECT_EQ(take(8192), std::string(8192, 'x'));
    logger.log(LOG_WARN, "d");
    const std::string told = "[WARN] CLogger: the log took nothing for a while, lines dropped: 3\n[WARN] d\n";
    EXPECT_EQ(take(told.size()), told);

    // A line longer than the room left goes in part; the notice ends it before its own line.
    // (The notice and "d" were read: the pipe is empty.)
    logger.log(LOG_WARN, std::string(10000, 'e'));
    EXPECT_EQ(take(8192), "[WARN] " + std::string(8185, 'e'));
    logger.log(LOG_WARN, "f");
    const std::string ended = "\n[WARN] CLogger: the log took nothing for a while, lines dropped: 1\n[WARN] f\n";
    EXPECT_EQ(take(ended.size()), ended);
    alarm(0);
    // Nothing more than that was written.
    const int flags = fcntl(fds[0], F_GETFL);
    ASSERT_EQ(fcntl(fds[0], F_SETFL, flags | O_NONBLOCK), 0);
    char extra;
    EXPECT_EQ(read(fds[0], &extra, 1), -1);
    close(fds[0]);
    close(fds[1]);
}
