// SPDX-License-Identifier: MIT
#pragma once

#include "Memory.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace Zorbutils::CLI {
    enum eLogLevel : uint8_t {
        LOG_TRACE = 0,
        LOG_DEBUG = 1,
        LOG_WARN  = 2,
        LOG_ERR   = 3,
        LOG_CRIT  = 4,
    };

    std::string_view levelTag(eLogLevel level);

    // Writes one line per message to standard error (or another descriptor), with a level tag.
    // Control characters in a message are escaped so that a message can never span lines.
    // A write never waits: a line that the output cannot take now (a pipe nobody reads, a stopped
    // terminal) is dropped and counted, and the count is told in one line once lines go through again.
    // A failed write is ignored: logging never ends the program on a closed reader.
    class CLogger {
    public:
        CLogger() = default;

        void      setLogLevel(eLogLevel level) { m_level = level; }
        eLogLevel logLevel() const { return m_level; }
        void      setEnabled(bool on) { m_enabled = on; }
        bool      enabled() const { return m_enabled; }
        bool      shouldLog(eLogLevel level) const { return m_enabled && level >= m_level; }

        void log(eLogLevel level, std::string_view text);
        // Same filter; the line names the connection the message came through.
        void logFrom(std::string_view connectionName, eLogLevel level, std::string_view text);

        // Where lines go; standard error by default. Not owned.
        void setOutputFd(int fd) {
            m_fd        = fd;
            m_kindKnown = false;
        }

    private:
        void write(std::string_view name, eLogLevel level, std::string_view text);
        // Whole, or counted as cut when only a part went.
        bool writeLine(std::string_view line);
        // What went without waiting.
        size_t writeNow(std::string_view text);

        eLogLevel m_level     = LOG_DEBUG;
        bool      m_enabled   = true;
        int       m_fd        = 2;
        bool      m_kindKnown = false, m_socket = false, m_regular = false; // a socket is written with send(MSG_DONTWAIT)
        uint64_t  m_dropped = 0;                                            // lines dropped since the last one written
        bool      m_cut     = false;                                        // the last line written was cut short
    };

    // A named way into a logger, for a library that logs on the program's behalf.
    // A message passes when it is at or above both the connection's and the logger's threshold.
    class CLoggerConnection {
    public:
        explicit CLoggerConnection(Memory::CSharedPointer<CLogger> logger) : m_logger(std::move(logger)) {}

        void               setName(std::string_view name) { m_name = name; }
        const std::string& name() const { return m_name; }
        void               setLogLevel(eLogLevel level) { m_level = level; }
        eLogLevel          logLevel() const { return m_level; }
        bool               shouldLog(eLogLevel level) const { return m_logger && level >= m_level && m_logger->shouldLog(level); }
        void               log(eLogLevel level, std::string_view text);

    private:
        Memory::CSharedPointer<CLogger> m_logger;
        std::string                     m_name;
        eLogLevel                       m_level = LOG_DEBUG;
    };
}
