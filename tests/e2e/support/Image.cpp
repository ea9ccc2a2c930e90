// SPDX-License-Identifier: MIT
#include "Image.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdlib>

namespace ZorbTest {
    namespace {
        // Reads binary PPM images into packed RGB bytes and measures regions of them, by average
        // colour, by pixels close to a colour or by pixels that differ between two images. The
        // parser makes sure that the pixel buffer matches the width and height, and the
        // bounds-checked pixel access relies on that. Each measurement first cuts its rectangle
        // down to the image, then visits the remaining pixels one by one.
        struct SClip {
            int x0, y0, x1, y1;
        };

        SClip clip(const SImage& img, int x, int y, int w, int h) {
            // The right and bottom edges are exclusive. In an image 10 wide, x = -2 with w = 5
            // gives columns 0 to 2. A rectangle outside the image, or one with a negative size,
            // ends up empty and the loops do not run.
            return {std::clamp(x, 0, img.width), std::clamp(y, 0, img.height), std::clamp(x + w, 0, img.width),
                    std::clamp(y + h, 0, img.height)};
        }

        // Header tokens are separated by whitespace; '#' starts a comment up to the end of the line.
        bool nextNumber(std::string_view data, size_t& pos, long& out) {
            while (pos < data.size()) {
                if (std::isspace(static_cast<unsigned char>(data[pos])))
                    ++pos;
                else if (data[pos] == '#')
                    while (pos < data.size() && data[pos] != '\n')
                        ++pos;
                else
                    break;
            }
            const size_t start = pos;
            while (pos < data.size() && std::isdigit(static_cast<unsigned char>(data[pos])))
                ++pos;
            // At most nine digits, so the value fits a 32-bit long and the later cast to int.
            if (pos == start || pos - start > 9) return false;
            out = std::strtol(std::string(data.substr(start, pos - start)).c_str(), nullptr, 10);
            return true;
        }
    }

    SPixel SImage::at(int x, int y) const {
        if (x < 0 || y < 0 || x >= width || y >= height) return {};
        // Rows follow each other without padding, three bytes per pixel: with width 10, pixel (2,
        // 1) starts at (10 + 2) * 3 = 36.
        const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }

    SPixel SImage::average(int x, int y, int w, int h) const {
        const auto c      = clip(*this, x, y, w, h);
        uint64_t   sum[3] = {0, 0, 0};
        uint64_t   n      = 0;
        for (int yy = c.y0; yy < c.y1; ++yy)
            for (int xx = c.x0; xx < c.x1; ++xx) {
                const auto p = at(xx, yy);
                sum[0] += p.r;
                sum[1] += p.g;
                sum[2] += p.b;
                ++n;
            }
        // An empty region has no average, and this avoids dividing by zero. The division below
        // rounds down: 0 and 255 average to 127.
        if (n == 0) return {};
        return {static_cast<uint8_t>(sum[0] / n), static_cast<uint8_t>(sum[1] / n), static_cast<uint8_t>(sum[2] / n)};
    }

    size_t SImage::countNear(int x, int y, int w, int h, SPixel colour, int tolerance) const {
        const auto c = clip(*this, x, y, w, h);
        size_t     n = 0;
        for (int yy = c.y0; yy < c.y1; ++yy)
            for (int xx = c.x0; xx < c.x1; ++xx) {
                const auto p = at(xx, yy);
                // Each channel must be within the tolerance on its own, limits included: with
                // tolerance 5, a difference of 5 still counts as near.
                if (std::abs(p.r - colour.r) <= tolerance && std::abs(p.g - colour.g) <= tolerance && std::abs(p.b - colour.b) <= tolerance)
                    ++n;
            }
        return n;
    }

    size_t SImage::countDifferent(const SImage& other, int x, int y, int w, int h, int tolerance) const {
        // Images of different size cannot be compared pixel by pixel, so the whole requested area
        // counts as different, without clipping: 20 by 10 gives 200.
        if (other.width != width || other.height != height)
            return static_cast<size_t>(std::max(w, 0)) * static_cast<size_t>(std::max(h, 0));
        const auto c = clip(*this, x, y, w, h);
        size_t     n = 0;
        for (int yy = c.y0; yy < c.y1; ++yy)
            for (int xx = c.x0; xx < c.x1; ++xx) {
                const auto p = at(xx, yy);
                const auto q = other.at(xx, yy);
                // One channel beyond the tolerance is enough, and the pixel counts once however
                // many channels differ.
                if (std::abs(p.r - q.r) > tolerance || std::abs(p.g - q.g) > tolerance || std::abs(p.b - q.b) > tolerance) ++n;
            }
        return n;
    }

    std::expected<SImage, std::string> parsePpm(std::string_view data) {
        if (data.size() < 2 || data.substr(0, 2) != "P6") return std::unexpected("not a binary PPM (P6)");
        size_t pos = 2;
        long   w = 0, h = 0, maxval = 0;
        if (!nextNumber(data, pos, w) || !nextNumber(data, pos, h) || !nextNumber(data, pos, maxval))
            return std::unexpected("truncated PPM header");
        // A maximum of 255 means one byte per channel, which the size calculation below depends
        // on.
        if (w <= 0 || h <= 0 || maxval != 255) return std::unexpected("unsupported PPM geometry or depth");
        // Exactly one whitespace byte separates the header from the pixels.
        if (pos >= data.size() || !std::isspace(static_cast<unsigned char>(data[pos]))) return std::unexpected("bad PPM header end");
        // Further whitespace must not be skipped, since a first pixel byte of 10 or 32 would look
        // like a newline or a space.
        ++pos;
        const size_t bytes = static_cast<size_t>(w) * static_cast<size_t>(h) * 3;
        // pos is at most data.size() here, so the subtraction cannot wrap. Bytes after the pixels
        // are ignored.
        if (data.size() - pos < bytes) return std::unexpected("PPM pixel data too short");
        SImage img;
        img.width  = static_cast<int>(w);
        img.height = static_cast<int>(h);
        img.rgb.assign(data.begin() + static_cast<ptrdiff_t>(pos), data.begin() + static_cast<ptrdiff_t>(pos + bytes));
        return img;
    }
}
