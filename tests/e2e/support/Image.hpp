// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ZorbTest {
    struct SPixel {
        uint8_t r = 0, g = 0, b = 0;
        bool    operator==(const SPixel&) const = default;
    };

    // An RGB screenshot as grim writes it with `-t ppm` (binary P6, maxval 255).
    struct SImage {
        int                  width  = 0;
        int                  height = 0;
        std::vector<uint8_t> rgb;

        SPixel at(int x, int y) const;
        // Average colour of a rectangle (clipped to the image).
        SPixel average(int x, int y, int w, int h) const;
        // Pixels of the rectangle whose every channel is within `tolerance` of `colour`.
        size_t countNear(int x, int y, int w, int h, SPixel colour, int tolerance) const;
        // Pixels of the rectangle that differ from `other` (same size) by more than `tolerance` in any channel.
        size_t countDifferent(const SImage& other, int x, int y, int w, int h, int tolerance) const;
    };

    std::expected<SImage, std::string> parsePpm(std::string_view data);
}
