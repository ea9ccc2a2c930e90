// SPDX-License-Identifier: MIT
#include "core/Assert.hpp"
#include "core/Log.hpp"

#include <cstdlib>

namespace Assert {
    std::string_view fileText(std::string_view path) {
        const auto at = path.find("/src/");
        // The + 1 drops the leading slash: "/build/src/core/Log.cpp" gives "src/core/Log.cpp",
        // while "src/main.cpp" has no match and comes back whole.
        return at == std::string_view::npos ? path : path.substr(at + 1);
    }

    void fail(int line, std::string_view file, std::string_view expression) {
        Log::log(LOG_CRIT, "Failed assertion at line {} in {}: {} was false", line, fileText(file), expression);
        std::abort();
    }
}
