// SPDX-License-Identifier: MIT
#pragma once

#include <zorbutils/Logger.hpp>
#include <zorbutils/Memory.hpp>

#include <fmt/format.h>

#include <utility>

namespace Zorbtoolkit {
    // The toolkit's way into the program's logger: filters before it formats, silent without a connection.
    class CLog {
    public:
        // Leaves the connection empty, so enabled is false for every level and all calls are
        // dropped.
        CLog() = default;
        explicit CLog(Zorbutils::Memory::CSharedPointer<Zorbutils::CLI::CLoggerConnection> connection)
            : m_connection(std::move(connection)) {}

        // The connection is tested first, so shouldLog is not called on an empty pointer.
        bool enabled(Zorbutils::CLI::eLogLevel level) const { return m_connection && m_connection->shouldLog(level); }

        template <typename... Args>
        void operator()(Zorbutils::CLI::eLogLevel level, fmt::format_string<Args...> format, Args&&... args) const {
            // Skips the formatting, but the caller has already evaluated the arguments, so costly
            // ones are worth guarding with enabled.
            if (!enabled(level)) return;
            m_connection->log(level, fmt::format(format, std::forward<Args>(args)...));
        }

    private:
        Zorbutils::Memory::CSharedPointer<Zorbutils::CLI::CLoggerConnection> m_connection;
    };
}
