// SPDX-License-Identifier: MIT
#include <zorbutils/Logger.hpp>
#include <zorbutils/Text.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Zorbutils::CLI {
    std::string_view levelTag(eLogLevel level) {
        switch (level) {
        case LOG_TRACE:
            return "TRACE";
        case LOG_DEBUG:
            return "DEBUG";
        case LOG_WARN:
            return "WARN";
        case LOG_ERR:
            return "ERR";
        case LOG_CRIT:
            return "CRIT";
        }
        return "?";
    }

    namespace {
        // Whether a write to `fd` goes through now. The descriptor is shared with whoever started us, so
        // it stays blocking; poll without a timeout asks instead. A failure (a closed descriptor, a
        // reader that went away) is left to the write, which then fails at once.
        bool writableNow(int fd) {
            pollfd probe{.fd = fd, .events = POLLOUT, .revents = 0};
            int    ready;
            do {
                ready = poll(&probe, 1, 0);
            } while (ready < 0 && errno == EINTR);
            return ready != 0;
        }
    }

    void CLogger::log(eLogLevel level, std::string_view text) {
        if (shouldLog(level)) write({}, level, text);
    }

    void CLogger::logFrom(std::string_view connectionName, eLogLevel level, std::string_view text) {
        if (shouldLog(level)) write(connectionName, level, text);
    }

    void CLogger::write(std::string_view name, eLogLevel level, std::string_view text) {
        std::string line;
        line.reserve(text.size() + name.size() + 16);
        line += '[';
        line += levelTag(level);
        line += "] ";
        if (!name.empty()) {
            line += '[';
            Text::appendEscapedLine(line, name);
            line += "] ";
        }
        Text::appendEscapedLine(line, text);
        line += '\n';

        // Lines that could not be written are said first, once the log takes lines again. A line that was
        // cut short is ended first, so that the notice starts a line of its own.
        if (m_dropped > 0 || m_cut) {
            std::string notice = m_cut ? "\n" : "";
            notice += '[';
            notice += levelTag(LOG_WARN);
            notice += "] CLogger: the log took nothing for a while, lines dropped: " + std::to_string(m_dropped) + "\n";
            if (!writeLine(notice)) {
                ++m_dropped;
                return;
            }
            m_dropped = 0;
        }
        if (!writeLine(line)) ++m_dropped;
    }

    bool CLogger::writeLine(std::string_view line) {
        const size_t sent = writeNow(line);
        if (sent == line.size()) {
            m_cut = false;
            return true;
        }
        if (sent > 0) m_cut = true;
        return false;
    }

    size_t CLogger::writeNow(std::string_view text) {
        if (!m_kindKnown) {
            struct stat info {};
            const bool  known = fstat(m_fd, &info) == 0;
            m_socket          = known && S_ISSOCK(info.st_mode);
            m_regular         = known && S_ISREG(info.st_mode);
            m_kindKnown       = true;
        }
        size_t done = 0;
        while (done < text.size()) {
            // At most PIPE_BUF at once: a pipe that has room for a write takes that much without waiting.
            const size_t chunk = std::min<size_t>(text.size() - done, PIPE_BUF);
            ssize_t      n;
            if (m_socket) n = ::send(m_fd, text.data() + done, chunk, MSG_DONTWAIT | MSG_NOSIGNAL);
            // A file never makes a writer wait for a reader: asking first would only cost a call.
            else if (m_regular || writableNow(m_fd))
                n = ::write(m_fd, text.data() + done, chunk);
            else
                return done;
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return done;
            done += static_cast<size_t>(n);
        }
        return done;
    }

    void CLoggerConnection::log(eLogLevel level, std::string_view text) {
        if (shouldLog(level)) m_logger->logFrom(m_name, level, text);
    }
}
