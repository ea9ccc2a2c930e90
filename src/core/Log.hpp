// SPDX-License-Identifier: MIT
#pragma once

#include <fmt/format.h>
#include <zorbutils/Logger.hpp>
#include <zorbutils/Memory.hpp>

using Zorbutils::CLI::eLogLevel;
using enum Zorbutils::CLI::eLogLevel;

// The program's one logger; made before main and destroyed after every other process-wide object.
extern Zorbutils::Memory::CSharedPointer<Zorbutils::CLI::CLogger> g_logger;

namespace Log {
    // The filter is tested before anything is formatted: a rejected message costs no formatting and no allocation.
    template <typename... Args> void log(eLogLevel level, fmt::format_string<Args...> fmt, Args&&... args) {
        if (!g_logger || !g_logger->shouldLog(level)) return;
        g_logger->log(level, fmt::format(fmt, std::forward<Args>(args)...));
    }

    inline void log(eLogLevel level, std::string_view text) {
        if (g_logger) g_logger->log(level, text);
    }
}
