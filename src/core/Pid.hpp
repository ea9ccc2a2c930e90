// SPDX-License-Identifier: MIT
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <sys/types.h>

// The one rule for numbers that claim to be process ids, wherever they come from (a reply, a lock
// file, the process table): only 1..INT32_MAX names exactly one process. kill() reads 0 as our own
// process group, -1 as every process and a negative value as a group, and a value beyond pid_t
// would wrap into one of those, so no such value may ever become a pid_t.
namespace Pid {
    inline constexpr int64_t MAX = INT32_MAX;

    constexpr std::optional<pid_t> usable(int64_t pid) {
        if (pid < 1 || pid > MAX) return std::nullopt;
        return static_cast<pid_t>(pid);
    }

    constexpr std::optional<pid_t> usable(uint64_t pid) {
        if (pid > static_cast<uint64_t>(MAX)) return std::nullopt;
        return usable(static_cast<int64_t>(pid));
    }

    // A JSON number, truncated toward zero; NaN and the infinities name nothing.
    inline std::optional<pid_t> usable(double pid) {
        // Only the conversion is guarded here (beyond int64_t it is undefined); the rule is the one above.
        constexpr double INT64_BOUND = 9223372036854775808.0; // 2^63
        const double     whole       = std::trunc(pid);
        if (!(whole > -INT64_BOUND && whole < INT64_BOUND)) return std::nullopt;
        return usable(static_cast<int64_t>(whole));
    }
}
