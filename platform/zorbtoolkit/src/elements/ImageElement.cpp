// SPDX-License-Identifier: MIT
#include "Looks.hpp"

#include <zorbtoolkit/Layout.hpp>
#include <zorbtoolkit/Picture.hpp>

#include <algorithm>
#include <cmath>

namespace Zorbtoolkit {
    using namespace Zorbutils;

    // Shows a picture fitted whole into its layout box, keeping its proportions. Layout takes the
    // pixel size as the natural size, and painting scales to whatever box results. The builder
    // collects the data that the element is constructed from.
    CImageElement::CImageElement(SImageData data) : IElement(data.size), m_data(std::move(data)) {}

    Math::Vector2D CImageElement::intrinsicSize(double) const {
        if (!m_data.picture) return {0, 0};
        return {static_cast<double>(m_data.picture->width()), static_cast<double>(m_data.picture->height())};
    }

    void CImageElement::paint(cairo_t* cr, const SPaintContext&, const SLayoutEntry& entry) const {
        const SBox& b = entry.box;
        // A zero scale would put the cairo context into an error state that cairo_restore does not
        // clear.
        if (!m_data.picture || b.w <= 0 || b.h <= 0) return;
        const double w = m_data.picture->width(), h = m_data.picture->height();
        // The tighter axis decides: a 200x100 picture in a 100x100 box gets scale 0.5, is drawn
        // 100x50 and starts 25 below the top.
        const double scale = std::min(b.w / w, b.h / h);
        // On whole device pixels: a picture made for this scale is then copied pixel for pixel.
        double x = b.x + (b.w - w * scale) / 2, y = b.y + (b.h - h * scale) / 2;
        cairo_user_to_device(cr, &x, &y);
        x = std::round(x);
        y = std::round(y);
        cairo_device_to_user(cr, &x, &y);
        cairo_save(cr);
        cairo_translate(cr, x, y);
        cairo_scale(cr, scale, scale);
        // Must follow the translate and scale, since cairo fixes a source to the matrix current
        // when it is set.
        cairo_set_source_surface(cr, m_data.picture->surface(), 0, 0);
        // Drawn 1:1 on an output of the scale it was made for; smoothly resampled on any other.
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
        cairo_paint(cr);
        cairo_restore(cr);
    }

    bool CImageElement::describeLooks(std::string& out, const SPaintContext&) const {
        out += 'I';
        Looks::put(out, m_data.picture ? m_data.picture->id() : 0);
        return true;
    }

    Memory::CSharedPointer<CImageBuilder> CImageBuilder::begin() {
        return Memory::makeShared<CImageBuilder>();
    }

    Memory::CSharedPointer<CImageBuilder> CImageBuilder::picture(Memory::CSharedPointer<CPicture> picture) {
        m_data.picture = std::move(picture);
        return shared_from_this();
    }

    Memory::CSharedPointer<CImageElement> CImageBuilder::commence() {
        // Passes m_data without moving it, so the builder keeps its picture.
        return Memory::makeShared<CImageElement>(m_data);
    }
} // namespace Zorbtoolkit
