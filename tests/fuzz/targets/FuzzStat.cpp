// SPDX-License-Identifier: MIT
// /proc/PID/stat lines. The input is parsed as a whole line, and also placed as the command name
// inside an otherwise ordinary line, where blanks, parentheses and newlines must all survive.

#include "FuzzCheck.hpp"

#include <string>
#include <string_view>

#include "state/ProcessTable.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    if (const auto stat = ProcessTable::parseStat(input)) {
        const size_t open  = input.find('(');
        const size_t close = input.rfind(')');
        FUZZ_CHECK(open != std::string_view::npos && close != std::string_view::npos && open < close);
        FUZZ_CHECK(stat->comm == input.substr(open + 1, close - open - 1));
        FUZZ_CHECK(stat->ppid >= 0);
        // The parent pid is a field of its own after the state, never digits taken from the name.
        const std::string_view fields = input.substr(close + 1);
        FUZZ_CHECK(fields.find(std::to_string(stat->ppid)) != std::string_view::npos);
    }

    const std::string line =
        "4242 (" + std::string(input) + ") S 17 4242 4242 0 -1 4194560 120 0 0 0 1 0 0 0 20 0 1 0 99 1000 1 18446744073709551615\n";
    const auto named = ProcessTable::parseStat(line);
    FUZZ_CHECK(named.has_value());
    FUZZ_CHECK(named->comm == input);
    FUZZ_CHECK(named->ppid == 17);
    FUZZ_CHECK(named->startTime == 99);
    return 0;
}
