// SPDX-License-Identifier: MIT
// An icon file's bytes, as a desktop entry or an icon theme may point at anything: read as PNG or SVG, it
// either fails with a reason or gives a picture that fits the square asked for, touching at least one side.

#include "FuzzCheck.hpp"

#include <cstdint>
#include <string_view>

#include <zorbtoolkit/Picture.hpp>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr int SIDE    = 32;
    const auto    picture = Zorbtoolkit::CPicture::fromData(std::string_view(reinterpret_cast<const char*>(data), size), SIDE);
    if (!picture) {
        FUZZ_CHECK(!picture.error().empty());
        return 0;
    }
    const int w = (*picture)->width(), h = (*picture)->height();
    FUZZ_CHECK(w >= 1 && h >= 1 && w <= SIDE && h <= SIDE);
    FUZZ_CHECK(w == SIDE || h == SIDE);
    return 0;
}
