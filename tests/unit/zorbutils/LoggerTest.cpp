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
    // Still writing afterwards: a failed write leaves the logger as it was.
    SPipe again;
    logger.setOutputFd(again.fds[1]);
    logger.log(LOG_CRIT, "after");
    EXPECT_EQ(again.drain(), "[CRIT] after\n");
}
