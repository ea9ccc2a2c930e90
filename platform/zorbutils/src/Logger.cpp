// SPDX-License-Identifier: MIT
#include <zorbutils/Logger.hpp>
#include <zorbutils/Text.hpp>

#include <cerrno>
#include <string>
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

        // One write per line keeps lines whole; a reader that went away must not end or block us.
        size_t done = 0;
        while (done < line.size()) {
            ssize_t n = ::write(m_fd, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }

    void CLoggerConnection::log(eLogLevel level, std::string_view text) {
        if (shouldLog(level)) m_logger->logFrom(m_name, level, text);
    }
}
