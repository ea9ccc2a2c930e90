// SPDX-License-Identifier: MIT
#pragma once

#include <string_view>

namespace Assert {
    // The part of a compiler-recorded source path from its first "src/" on, or the whole path.
    std::string_view fileText(std::string_view path);

    [[noreturn]] void fail(int line, std::string_view file, std::string_view expression);
}

// Start-up guard: the expression is evaluated exactly once, for its effect as well as its value.
#define ASSERT(expr)                                                                                                                       \
    do {                                                                                                                                   \
        if (!(expr)) ::Assert::fail(__LINE__, __FILE__, #expr);                                                                            \
    } while (0)
