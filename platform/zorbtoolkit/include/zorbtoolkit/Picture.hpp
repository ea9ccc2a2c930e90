// SPDX-License-Identifier: MIT
#pragma once

#include "Element.hpp"
#include "Elements.hpp"
#include "Types.hpp"

#include <zorbutils/Memory.hpp>

#include <cairo.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Zorbtoolkit {
    // A picture read from a PNG or SVG file, held decoded at the pixel size it is mostly drawn at.
    class CPicture {
    public:
        // Files larger than this are not read.
        static constexpr size_t MAX_FILE_BYTES = 8u << 20;
        // A PNG wider or higher than this is refused before it is decoded: an icon needs far less, and the
        // decoded pixels of a huge one would cost more memory than the whole overlay.
        static constexpr int MAX_PNG_SIDE = 1024;
        // What `pixelSize` is held to.
        static constexpr int MAX_PIXEL_SIZE = 512;

        // Reads `path` (PNG by its signature, anything else as SVG) and fits it into a square of `pixelSize`
        // device px, keeping its proportions. The error says what was wrong with the file.
        static std::expected<Zorbutils::Memory::CSharedPointer<CPicture>, std::string> load(const std::string& path, int pixelSize);
        // The same from a file's bytes.
        static std::expected<Zorbutils::Memory::CSharedPointer<CPicture>, std::string> fromData(std::string_view data, int pixelSize);
        // A square of `side` px from its premultiplied ARGB pixels, row after row. Empty when the count is not
        // side x side, the side is out of range, or a colour exceeds its pixel's alpha (not premultiplied).
        static Zorbutils::Memory::CSharedPointer<CPicture> fromPixels(int side, std::span<const uint32_t> argb);

        explicit CPicture(cairo_surface_t* surface);
        ~CPicture();
        CPicture(const CPicture&)            = delete;
        CPicture& operator=(const CPicture&) = delete;

        int              width() const;
        int              height() const;
        cairo_surface_t* surface() const { return m_surface; }
        // Never the same for two pictures of one process, even one made after the other went: its pixels
        // never change, so pictures of one id look the same.
        uint64_t id() const { return m_id; }
        // The picture centred in a square of `side` px (the rest transparent), as fromPixels takes it.
        std::vector<uint32_t> squarePixels(int side) const;

    private:
        cairo_surface_t* m_surface;
        uint64_t         m_id;
    };

    // ---- image: a picture fitted into its box, centred, its proportions kept

    struct SImageData {
        CDynamicSize                                size;
        Zorbutils::Memory::CSharedPointer<CPicture> picture;
    };

    class CImageElement : public IElement {
    public:
        explicit CImageElement(SImageData data);

        // The image's own pixels (an automatic size shows it at one pixel per logical px).
        Zorbutils::Math::Vector2D intrinsicSize(double maxWidth) const override;
        void                      paint(cairo_t* cr, const SPaintContext& ctx, const SLayoutEntry& entry) const override;
        bool                      describeLooks(std::string& out, const SPaintContext& ctx) const override;

    private:
        SImageData m_data;
    };

    class CImageBuilder : public CElementBuilderBase<CImageBuilder, SImageData> {
    public:
        static Zorbutils::Memory::CSharedPointer<CImageBuilder> begin();
        Zorbutils::Memory::CSharedPointer<CImageBuilder>        picture(Zorbutils::Memory::CSharedPointer<CPicture> picture);
        Zorbutils::Memory::CSharedPointer<CImageElement>        commence();
    };
} // namespace Zorbtoolkit
