// SPDX-License-Identifier: MIT
#pragma once

#include "Log.hpp"

#include <cairo.h>
#include <memory>
#include <vector>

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

        bool busy = false;

    private:
        CShmBuffer() = default;

        wl_buffer*       m_buffer  = nullptr;
        cairo_surface_t* m_surface = nullptr;
        void*            m_data    = nullptr;
        size_t           m_size    = 0;
        int              m_width   = 0;
        int              m_height  = 0;
    };

    // Buffers of one size, reused once the compositor releases them; at most `limit` of them.
    class CShmBufferPool {
    public:
        explicit CShmBufferPool(size_t limit) : m_limit(limit) {}

        // A free buffer of this size, made when none is free and the limit allows; null when all are held.
        CShmBuffer* acquire(wl_shm* shm, int width, int height, const CLog& log);
        // Drops every buffer the compositor does not hold.
        void trim();
        void clear() {
            m_buffers.clear();
            m_shown = nullptr;
        }
        // The buffer attached to the surface last: the one a window that stops changing keeps.
        void setShown(const CShmBuffer* buffer) { m_shown = buffer; }
        // Drops every buffer but the shown one that the compositor does not hold; true when no other is left.
        bool   keepShownOnly();
        size_t size() const { return m_buffers.size(); }

    private:
        size_t                                   m_limit;
        std::vector<std::unique_ptr<CShmBuffer>> m_buffers;
        const CShmBuffer*                        m_shown = nullptr;
    };
}
