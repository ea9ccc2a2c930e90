// SPDX-License-Identifier: MIT
#pragma once

#include <zorbtoolkit/ElementTree.hpp>

#include <cairo.h>

#include <cstdint>
#include <cstring>

namespace ToolkitTest {
    // An ARGB32 image to paint a tree into, read back pixel by pixel (premultiplied 0xAARRGGBB).
    class CImage {
    public:
        // The initialisers run in declaration order, surface before context, which matters because
        // the context is created on `m_surface`.
        CImage(int w, int h) : m_surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h)), m_cr(cairo_create(m_surface)) {}
        // cairo_create takes its own reference on the surface, so the pixels are freed only once
        // the context and the image have both let go.
        ~CImage() {
            cairo_destroy(m_cr);
            cairo_surface_destroy(m_surface);
        }
        CImage(const CImage&)            = delete;
        CImage& operator=(const CImage&) = delete;

        cairo_t* cr() const { return m_cr; }

        void paint(Zorbtoolkit::CElementTree& tree) {
            tree.paint(m_cr);
            // Direct reads of the surface's memory are valid only after a flush.
            cairo_surface_flush(m_surface);
        }

        // There is no bounds check, so x and y must lie inside the image. Rows are `stride` bytes
        // apart, which cairo may make wider than 4 * width.
        uint32_t pixel(int x, int y) const {
            const unsigned char* row =
                cairo_image_surface_get_data(m_surface) + static_cast<ptrdiff_t>(y) * cairo_image_surface_get_stride(m_surface);
            uint32_t v = 0;
            std::memcpy(&v, row + static_cast<ptrdiff_t>(x) * 4, 4);
            return v;
        }

        // How many pixels in [x0,x1)×[y0,y1) differ from `background`.
        int countDiffering(int x0, int y0, int x1, int y1, uint32_t background) const {
            int n = 0;
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x)
                    n += pixel(x, y) != background ? 1 : 0;
            return n;
        }

    private:
        cairo_surface_t* m_surface;
        cairo_t*         m_cr;
    };
} // namespace ToolkitTest
