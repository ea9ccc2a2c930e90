// SPDX-License-Identifier: MIT
// The UTF-8 repair that runs before a reply reaches the JSON parser.

#include "FuzzCheck.hpp"

#include <string>
#include <string_view>

#include <zorbutils/Utf8.hpp>

namespace {
    std::string asciiOf(std::string_view text) {
        std::string ascii;
        for (const char c : text)
            if (static_cast<unsigned char>(c) < 0x80) ascii += c;
        return ascii;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string      output = Zorbutils::Text::sanitizeUtf8(input);

    FUZZ_CHECK(FuzzSupport::isValidUtf8(output));
    if (FuzzSupport::isValidUtf8(input)) FUZZ_CHECK(output == input);
    FUZZ_CHECK(Zorbutils::Text::sanitizeUtf8(output) == output);
    // ASCII (all of JSON's structure) passes through untouched and in order.
    FUZZ_CHECK(asciiOf(output) == asciiOf(input));
    // Each replaced subpart is at least one byte and becomes the three bytes of U+FFFD.
    FUZZ_CHECK(output.size() <= 3 * input.size());

    // Repair is local: cutting the input at an ASCII byte repairs the two halves independently.
    const size_t cut = input.find_first_of("\"{}[],:");
    if (cut != std::string_view::npos)
        FUZZ_CHECK(output == Zorbutils::Text::sanitizeUtf8(input.substr(0, cut)) + Zorbutils::Text::sanitizeUtf8(input.substr(cut)));
    return 0;
}
