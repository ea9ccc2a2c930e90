// SPDX-License-Identifier: MIT
#include "core/Log.hpp"
#include "core/Assert.hpp"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {
    // Checks that messages below the logger's level skip formatting, and that an assertion
    // evaluates its condition once, shortens its file path and aborts on failure. SCapture points
    // the global logger at a pipe for the length of a test, while a formatter specialisation
    // counts in formatCalls how often its argument is really formatted. That counter outlives a
    // test, so it is reset before use.
    int formatCalls = 0;
    struct SCounted {};

    struct SCapture {
        int fds[2] = {-1, -1};
        SCapture() {
            // Non-blocking because the write end stays open: text() stops on the failed read of a
            // drained pipe, where a blocking read would hang.
            EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
            g_logger->setOutputFd(fds[1]);
        }
        ~SCapture() {
            // Restoring stderr comes before the closes, so the global logger isn't left pointing
            // at a closed descriptor.
            g_logger->setOutputFd(2);
            g_logger->setLogLevel(LOG_DEBUG);
            close(fds[0]);
            close(fds[1]);
        }
        std::string text() {
            std::string out;
            char        buf[4096];
            for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
                out.append(buf, n);
            return out;
        }
    };
}

template <> struct fmt::formatter<SCounted> : fmt::formatter<std::string_view> {
    auto format(const SCounted&, format_context& ctx) const {
        ++formatCalls;
        return fmt::formatter<std::string_view>::format("counted", ctx);
    }
};

TEST(Log, FilteredMessagesAreNeverFormatted) {
    SCapture cap;
    formatCalls = 0;
    g_logger->setLogLevel(LOG_DEBUG);
    Log::log(LOG_TRACE, "trace {}", SCounted{});
    EXPECT_EQ(formatCalls, 0);
    Log::log(LOG_DEBUG, "at threshold {} {} {}", SCounted{}, -12, std::string_view("txt"));
    EXPECT_EQ(formatCalls, 1);
    g_logger->setLogLevel(LOG_TRACE);
    Log::log(LOG_TRACE, "verbose {}", uint64_t{18446744073709551615ULL});
    EXPECT_EQ(cap.text(), "[DEBUG] at threshold counted -12 txt\n[TRACE] verbose 18446744073709551615\n");
}

TEST(Assert, FileTextStartsAtTheFirstSrc) {
    EXPECT_EQ(Assert::fileText("/home/u/proj/src/main/main.cpp"), "src/main/main.cpp");
    EXPECT_EQ(Assert::fileText("/a/src/b/src/c.cpp"), "src/b/src/c.cpp");
    EXPECT_EQ(Assert::fileText("/tmp/elsewhere/x.cpp"), "/tmp/elsewhere/x.cpp");
    EXPECT_EQ(Assert::fileText("src/relative.cpp"), "src/relative.cpp");
}

TEST(Assert, EvaluatesOnceAndPassesQuietly) {
    int effects = 0;
    ASSERT(++effects == 1);
    EXPECT_EQ(effects, 1);
}

TEST(AssertDeathTest, FailureLogsOneCriticalLineAndAborts) {
    // This style starts the binary afresh for the death test, and a condition that passed would
    // reach exit(0) and fail the expectation.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            int effects = 0;
            ASSERT(++effects > 1);
            std::exit(0);
        },
        testing::KilledBySignal(SIGABRT),
        "^\\[CRIT\\] Failed assertion at line [0-9]+ in .*tests/unit/main/LogTest.cpp: \\+\\+effects > 1 was false\n$");
}
