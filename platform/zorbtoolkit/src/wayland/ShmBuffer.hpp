// SPDX-License-Identifier: MIT
#pragma once

#include "Log.hpp"

#include <cairo.h>
#include <memory>
#include <string>
#include <vector>

struct wl_shm;
struct wl_buffer;

namespace Zorbtoolkit {
    // One ARGB8888 wl_shm buffer with a cairo image surface over the same memory. Several surfaces may show
    // it at once (windows showing the same picture); only a free buffer may be drawn into.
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

        // Held by the compositor: from an attach until it releases the buffer, and until every commit that
        // attached it has been taken (its frame callback came). A release sent for an earlier attach may
        // arrive after a later one to another surface: the commit still waiting keeps the buffer busy then.
        bool busy() const { return m_awaitingRelease || m_commitsPending > 0; }
        // An attach, committed with a frame callback; `committed` once that callback came (or never will).
        void attached() {
            m_awaitingRelease = true;
            ++m_commitsPending;
        }
        void committed() {
            if (m_commitsPending > 0) --m_commitsPending;
        }
        // The windows whose surface shows it now (their pools' shown buffer).
        int shownBy() const { return m_shownBy; }

        // What was drawn into it, as the drawing window described it; empty when it cannot be told.
        const std::string& looks() const { return m_looks; }
        void               setLooks(std::string looks) { m_looks = std::move(looks); }

        // The wl_buffer listener's.
        static void onRelease(void* data, wl_buffer* buffer);

    private:
        friend class CShmBufferPool;
        CShmBuffer() = default;

        bool        m_awaitingRelease = false;
        int         m_commitsPending  = 0;
        int         m_shownBy         = 0;
        std::string m_looks;

        wl_buffer*       m_buffer  = nullptr;
        cairo_surface_t* m_surface = nullptr;
        void*            m_data    = nullptr;
        size_t           m_size    = 0;
        int              m_width   = 0;
        int              m_height  = 0;
    };

    // One surface's buffers of one size, reused once the compositor releases them; at most `limit` made. A
    // buffer another window's pool made may join while this surface shows it; a buffer shown only by other
    // windows is theirs to keep and leaves this pool.
    class CShmBufferPool {
    public:
        explicit CShmBufferPool(size_t limit) : m_limit(limit) {}
        ~CShmBufferPool() { clear(); }
        CShmBufferPool(const CShmBufferPool&)            = delete;
        CShmBufferPool& operator=(const CShmBufferPool&) = delete;

        // A free buffer of this size, made when none is free and the limit allows; null when all are held.
        CShmBuffer* acquire(wl_shm* shm, int width, int height, const CLog& log);
        // Takes in a buffer this surface is about to show.
        void adopt(const std::shared_ptr<CShmBuffer>& buffer);
        // Drops every buffer the compositor does not hold.
        void trim();
        void clear();
        // The buffer attached to the surface last: the one a window that stops changing keeps. It must be one
        // of the pool's.
        void                               setShown(const CShmBuffer* buffer);
        const std::shared_ptr<CShmBuffer>& shown() const { return m_shown; }
        // Drops every buffer but the shown one that the compositor does not hold; true when no other is left.
        bool   keepShownOnly();
        size_t size() const { return m_buffers.size(); }

    private:
        // Neither shown here nor of use to this surface soon: free, or shown only by another window.
        bool spare(const CShmBuffer& buffer) const;

        size_t                                   m_limit;
        std::vector<std::shared_ptr<CShmBuffer>> m_buffers;
        std::shared_ptr<CShmBuffer>              m_shown;
    };
}
