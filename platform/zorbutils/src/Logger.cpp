// SPDX-License-Identifier: MIT
#include <zorbutils/Logger.hpp>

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

    // Appends text with control characters escaped, so one message is always one line.
    static void appendEscaped(std::string& out, std::string_view text) {
        static constexpr char HEX[] = "0123456789abcdef";
        for (unsigned char c : text) {
            if (c == '\n')
                out += "\\n";
            else if (c == '\r')
                out += "\\r";
            else if (c < 0x20 || c == 0x7f) {
                out += "\\x";
                out += HEX[c >> 4];
                out += HEX[c & 0xf];
            } else
                out += static_cast<char>(c);
        }
    }

    void CLogger::write(std::string_view name, eLogLevel level, std::string_view text) {
        std::string line;
        line.reserve(text.size() + name.size() + 16);
        line += '[';
        line += levelTag(level);
        line += "] ";
        if (!name.empty()) {
            line += '[';
            appendEscaped(line, name);
            line += "] ";
        }
        appendEscaped(line, text);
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
