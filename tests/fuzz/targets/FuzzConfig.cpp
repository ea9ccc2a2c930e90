// SPDX-License-Identifier: MIT
// The config file: any bytes are either settings within their ranges or one error naming a line that
// exists in the text.

#include "FuzzCheck.hpp"
#include "config/Config.hpp"
#include "config/Options.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto             parsed = Config::parseConfig(text, "f");
    if (!parsed) {
        const std::string& error = parsed.error();
        FUZZ_CHECK(error.starts_with("f:"));
        size_t line          = 0;
        const auto [end, ec] = std::from_chars(error.data() + 2, error.data() + error.size(), line);
        FUZZ_CHECK(ec == std::errc{} && std::string_view(end, 2) == ": ");
        FUZZ_CHECK(line >= 1 && line <= static_cast<size_t>(std::ranges::count(text, '\n')) + 1);
        return 0;
    }
    if (parsed->forceAfter) FUZZ_CHECK(*parsed->forceAfter >= Config::FORCE_AFTER_MIN && *parsed->forceAfter <= Config::FORCE_AFTER_MAX);
    if (parsed->theme.font) FUZZ_CHECK(!parsed->theme.font->empty());
    if (parsed->sessionFile) FUZZ_CHECK(!parsed->sessionFile->empty());
    // No value keeps the line's end or a NUL.
    for (const auto* value : {&parsed->topLabel, &parsed->postCmd, &parsed->sessionFile, &parsed->theme.font})
        if (*value) FUZZ_CHECK((*value)->find_first_of(std::string_view("\n\0", 2)) == std::string::npos);
    return 0;
}
