#pragma once

#include "Log.hpp"

#include <cairo.h>
#include <memory>

struct wl_shm;
struct wl_buffer;

namespace Zorbtoolkit {
    // One ARGB8888 wl_shm buffer with a cairo image surface over the same memory.
    // `busy` from attach until the compositor releases it; only a free buffer may be drawn into.
    class CShmBuffer {
    public:
        static std::unique_ptr<CShmBuffer> create(wl_shm* shm, int width, int height, const CLog& log);
        ~CShmBuffer();
        CShmBuffer(const CShmBuffer&)            = delete;
        CShmBuffer& operator=(const CShmBuffer&) = delete;

        wl_buffer*       buffer() const { return m_buffer; }
        cairo_surface_t* surface() const { return m_surface; }
        int              width() const { return m_width; }
        int              height() const { return m_height; }

        bool             busy = false;

    private:
        CShmBuffer() = default;

        wl_buffer*       m_buffer  = nullptr;
        cairo_surface_t* m_surface = nullptr;
        void*            m_data    = nullptr;
        size_t           m_size    = 0;
        int              m_width   = 0;
        int              m_height  = 0;
    };
}
