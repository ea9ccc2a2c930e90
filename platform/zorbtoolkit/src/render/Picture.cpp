// SPDX-License-Identifier: MIT
#include <zorbtoolkit/Picture.hpp>

#include <librsvg/rsvg.h>

#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zorbutils/ScopeGuard.hpp>

namespace Zorbtoolkit {
    using namespace Zorbutils;

    namespace {
        // Turns image files, image bytes or raw pixels into a CPicture that owns a cairo surface.
        // load reads the file under a size limit and passes it to fromData, which sends data with
        // the PNG signature to cairo's decoder and everything else to librsvg. Both ways end in
        // fromSurface, which checks the surface and hands its reference to the picture. Failures
        // on these paths come back as text in the Loaded result, while fromPixels answers with
        // null. squarePixels goes the other way and copies a picture out as a square of pixels.
        constexpr unsigned char PNG_SIGNATURE[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
        // The signature, the IHDR chunk's length and type, then its width and height.
        constexpr size_t PNG_WIDTH_AT = 16, PNG_HEADER_BYTES = 24;

        using Loaded = std::expected<Memory::CSharedPointer<CPicture>, std::string>;

        // Has to be called straight after the failing call, before something else overwrites
        // errno.
        std::string errnoText(std::string_view what) {
            return fmt::format("{}: {}", what, strerror(errno));
        }

        std::expected<std::string, std::string> readFile(const std::string& path) {
            // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and
            // O_NOCTTY keeps a terminal from becoming the controlling one. Both are refused by the
            // regular file check below.
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
            if (fd < 0) return std::unexpected(errnoText("cannot open it"));
            const Utils::CScopeGuard closeFd([fd] { close(fd); });
            struct stat              st {};
            if (fstat(fd, &st) != 0) return std::unexpected(errnoText("cannot stat it"));
            if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
            // Refuses an oversized file before any of it is read; the loop checks again as the
            // data arrives.
            if (static_cast<uint64_t>(st.st_size) > CPicture::MAX_FILE_BYTES)
                return std::unexpected(fmt::format("{} bytes, more than the {} an icon may have", st.st_size, CPicture::MAX_FILE_BYTES));
            std::string data;
            char        chunk[65536];
            for (;;) {
                const ssize_t n = read(fd, chunk, sizeof chunk);
                // A signal interrupted the read before any data came, so it is simply tried again.
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return std::unexpected(errnoText("cannot read it"));
                if (n == 0) return data;
                // It grew while we read.
                if (data.size() + static_cast<size_t>(n) > CPicture::MAX_FILE_BYTES)
                    return std::unexpected(fmt::format("more than the {} bytes an icon may have", CPicture::MAX_FILE_BYTES));
                data.append(chunk, static_cast<size_t>(n));
            }
        }

        bool isPng(std::string_view data) {
            // The length comes first, as memcmp reads the full eight bytes.
            return data.size() >= sizeof PNG_SIGNATURE && std::memcmp(data.data(), PNG_SIGNATURE, sizeof PNG_SIGNATURE) == 0;
        }

        // The caller makes sure that four bytes follow at. Bytes 00 00 01 00 give 256. Without the
        // cast, a byte of 0x80 or more would be sign-extended where char is signed and spoil the
        // higher bits.
        uint32_t bigEndian32(std::string_view data, size_t at) {
            uint32_t v = 0;
            for (size_t i = 0; i < 4; ++i)
                v = (v << 8) | static_cast<unsigned char>(data[at + i]);
            return v;
        }

        // What is still unread; readPngBytes cuts it from the front. It is a view, so the bytes
        // must outlive the decoding.
        struct SReader {
            std::string_view data;
        };

        cairo_status_t readPngBytes(void* closure, unsigned char* out, unsigned int length) {
            auto* r = static_cast<SReader*>(closure);
            // Cairo wants exactly length bytes or an error, so a short rest is not handed over.
            if (r->data.size() < length) return CAIRO_STATUS_READ_ERROR;
            std::memcpy(out, r->data.data(), length);
            r->data.remove_prefix(length);
            return CAIRO_STATUS_SUCCESS;
        }

        // A new surface of `source` fitted into pixelSize x pixelSize; the source itself when it fits exactly.
        cairo_surface_t* fitted(cairo_surface_t* source, int pixelSize) {
            const int w = cairo_image_surface_get_width(source), h = cairo_image_surface_get_height(source);
            // An extra reference, so that the caller releases source and result separately in
            // either case.
            if (std::max(w, h) == pixelSize) return cairo_surface_reference(source);
            // The longer side becomes pixelSize, for small pictures too: 100 x 50 at 32 gives a
            // scale of 0.32 and 32 x 16. Neither side may be 0, which loadPng has checked.
            const double scale   = static_cast<double>(pixelSize) / std::max(w, h);
            // A very flat picture would round to nothing: 1000 x 10 at 32 has a height of 0.32,
            // which is raised to 1.
            const int    tw      = std::max(1, static_cast<int>(std::lround(w * scale))),
                      th         = std::max(1, static_cast<int>(std::lround(h * scale)));
            // If this fails, cairo returns a surface in an error state and the drawing calls do
            // nothing; fromSurface then reports it.
            cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, tw, th);
            cairo_t*         cr  = cairo_create(out);
            // Scaled by the rounded sizes on each axis, so that the picture fills the surface to
            // its edges.
            cairo_scale(cr, static_cast<double>(tw) / w, static_cast<double>(th) / h);
            cairo_set_source_surface(cr, source, 0, 0);
            cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
            cairo_paint(cr);
            cairo_destroy(cr);
            return out;
        }

        // Takes over the caller's reference: it goes to the CPicture, or is released here on
        // failure.
        Loaded fromSurface(cairo_surface_t* surface) {
            if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
                std::string why = cairo_status_to_string(cairo_surface_status(surface));
                cairo_surface_destroy(surface);
                return std::unexpected(why);
            }
            return Memory::makeShared<CPicture>(surface);
        }

        Loaded loadPng(std::string_view data, int pixelSize) {
            if (data.size() < PNG_HEADER_BYTES) return std::unexpected(std::string("a PNG cut short before its header"));
            // The size is read from the header so that an oversized picture is refused before
            // cairo allocates its pixels. The two numbers end at byte 24, which the check above
            // guarantees.
            const uint32_t w = bigEndian32(data, PNG_WIDTH_AT), h = bigEndian32(data, PNG_WIDTH_AT + 4);
            if (w == 0 || h == 0 || w > CPicture::MAX_PNG_SIDE || h > CPicture::MAX_PNG_SIDE)
                return std::unexpected(
                    fmt::format("a PNG of {}x{} px; icons of at most {} px a side are read", w, h, CPicture::MAX_PNG_SIDE));
            SReader          reader{data};
            cairo_surface_t* decoded = cairo_image_surface_create_from_png_stream(readPngBytes, &reader);
            if (cairo_surface_status(decoded) != CAIRO_STATUS_SUCCESS) {
                // Cairo returns a surface object even on failure, and it is released like any
                // other.
                cairo_surface_destroy(decoded);
                return std::unexpected(std::string("not a readable PNG"));
            }
            cairo_surface_t* out = fitted(decoded, pixelSize);
            cairo_surface_destroy(decoded);
            return fromSurface(out);
        }

        // librsvg, with what it brings (libxml2, ICU), costs megabytes of resident pages merely by being linked;
        // it is loaded at the first SVG instead, so that a session whose icons are all PNG never maps it.
        struct SRsvg {
            RsvgHandle* (*newFromData)(const guint8*, gsize, GError**);
            gboolean (*renderDocument)(RsvgHandle*, cairo_t*, const RsvgRectangle*, GError**);
        };

        std::expected<const SRsvg*, std::string> rsvg() {
            // Runs once, at the first SVG. A failure is kept as well: later SVGs get the same
            // message without another attempt to load the library.
            static const std::expected<const SRsvg*, std::string> loaded = []() -> std::expected<const SRsvg*, std::string> {
                // Kept for the process's life: its functions are called until the end.
                void* lib = dlopen("librsvg-2.so.2", RTLD_NOW | RTLD_LOCAL);
                if (!lib) return std::unexpected(fmt::format("no SVG reader: {}", dlerror()));
                static SRsvg functions{
                    reinterpret_cast<decltype(SRsvg::newFromData)>(dlsym(lib, "rsvg_handle_new_from_data")),
                    reinterpret_cast<decltype(SRsvg::renderDocument)>(dlsym(lib, "rsvg_handle_render_document")),
                };
                if (!functions.newFromData || !functions.renderDocument)
                    return std::unexpected(std::string("no SVG reader: librsvg-2.so.2 lacks rsvg_handle_render_document"));
                return &functions;
            }();
            return loaded;
        }

        Loaded loadSvg(std::string_view data, int pixelSize) {
            const auto reader = rsvg();
            if (!reader) return std::unexpected(reader.error());
            GError*     error  = nullptr;
            RsvgHandle* handle = (*reader)->newFromData(reinterpret_cast<const guint8*>(data.data()), data.size(), &error);
            if (!handle) {
                std::string why = fmt::format("not a readable SVG ({})", error ? error->message : "no reason given");
                // The GError belongs to the caller, and its message is copied into why before it
                // is freed.
                if (error) g_error_free(error);
                return std::unexpected(why);
            }
            const Utils::CScopeGuard unref([handle] { g_object_unref(handle); });
            // Always square, unlike a PNG's surface: librsvg fits the drawing into the viewport
            // with its proportions kept, and the rest stays transparent.
            cairo_surface_t*         out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixelSize, pixelSize);
            cairo_t*                 cr  = cairo_create(out);
            const RsvgRectangle      viewport{0, 0, static_cast<double>(pixelSize), static_cast<double>(pixelSize)};
            const bool               drawn = (*reader)->renderDocument(handle, cr, &viewport, &error);
            cairo_destroy(cr);
            if (!drawn) {
                std::string why = fmt::format("an SVG that cannot be drawn ({})", error ? error->message : "no reason given");
                if (error) g_error_free(error);
                cairo_surface_destroy(out);
                return std::unexpected(why);
            }
            return fromSurface(out);
        }
    } // namespace

    Loaded CPicture::load(const std::string& path, int pixelSize) {
        const auto data = readFile(path);
        if (!data) return std::unexpected(data.error());
        return fromData(*data, pixelSize);
    }

    Loaded CPicture::fromData(std::string_view data, int pixelSize) {
        // Checked here too, since fromData can be called without load.
        if (data.size() > MAX_FILE_BYTES) return std::unexpected(fmt::format("more than the {} bytes an icon may have", MAX_FILE_BYTES));
        pixelSize = std::clamp(pixelSize, 1, MAX_PIXEL_SIZE);
        return isPng(data) ? loadPng(data, pixelSize) : loadSvg(data, pixelSize);
    }

    // Pixels must be premultiplied, as cairo's ARGB32 is, so no colour may exceed its alpha:
    // 0x80800000 is accepted, 0x80FF0000 gives null. The side is checked before it is multiplied.
    Memory::CSharedPointer<CPicture> CPicture::fromPixels(int side, std::span<const uint32_t> argb) {
        if (side < 1 || side > MAX_PIXEL_SIZE || argb.size() != static_cast<size_t>(side) * static_cast<size_t>(side)) return nullptr;
        for (const uint32_t pixel : argb) {
            const uint32_t alpha = pixel >> 24;
            if (((pixel >> 16) & 0xFF) > alpha || ((pixel >> 8) & 0xFF) > alpha || (pixel & 0xFF) > alpha) return nullptr;
        }
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side);
        if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(surface);
            return nullptr;
        }
        // Cairo asks for a flush before its pixels are touched directly and for mark_dirty after
        // they are written.
        cairo_surface_flush(surface);
        unsigned char* data   = cairo_image_surface_get_data(surface);
        const int      stride = cairo_image_surface_get_stride(surface);
        // Row by row, because the stride may be longer than the pixels of a row.
        for (int y = 0; y < side; ++y)
            std::memcpy(data + static_cast<ptrdiff_t>(y) * stride, argb.data() + static_cast<ptrdiff_t>(y) * side, side * sizeof(uint32_t));
        cairo_surface_mark_dirty(surface);
        return Memory::makeShared<CPicture>(surface);
    }

    // Centres the picture without scaling it, over transparent pixels. A 32 x 16 picture with side
    // 32 fills rows 8 to 23. One larger than the side loses its right and bottom parts.
    std::vector<uint32_t> CPicture::squarePixels(int side) const {
        side = std::clamp(side, 1, MAX_PIXEL_SIZE);
        std::vector<uint32_t> out(static_cast<size_t>(side) * static_cast<size_t>(side), 0);
        const int             w = std::min(width(), side), h = std::min(height(), side);
        const int             left = (side - w) / 2, top = (side - h) / 2;
        cairo_surface_flush(m_surface);
        const unsigned char* data   = cairo_image_surface_get_data(m_surface);
        const int            stride = cairo_image_surface_get_stride(m_surface);
        if (!data) return out;
        // An opaque PNG decodes without alpha: its top byte is undefined.
        const uint32_t opaque = cairo_image_surface_get_format(m_surface) == CAIRO_FORMAT_RGB24 ? 0xFF000000u : 0;
        for (int y = 0; y < h; ++y) {
            uint32_t* row = out.data() + static_cast<ptrdiff_t>(top + y) * side + left;
            std::memcpy(row, data + static_cast<ptrdiff_t>(y) * stride, w * sizeof(uint32_t));
            for (int x = 0; opaque && x < w; ++x)
                row[x] |= opaque;
        }
        return out;
    }

    // Takes over the reference without adding one; the destructor releases it. Ids start at 1 and
    // are not reused, so they tell pictures apart even when a new one gets the address of an old
    // one.
    CPicture::CPicture(cairo_surface_t* surface) : m_surface(surface) {
        static uint64_t made = 0;
        m_id                 = ++made;
    }

    CPicture::~CPicture() {
        cairo_surface_destroy(m_surface);
    }

    // The surface's own width, which can be less than the pixelSize asked for when a PNG is taller
    // than wide.
    int CPicture::width() const {
        return cairo_image_surface_get_width(m_surface);
    }

    int CPicture::height() const {
        return cairo_image_surface_get_height(m_surface);
    }
} // namespace Zorbtoolkit
