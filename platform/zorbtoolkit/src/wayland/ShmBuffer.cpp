// SPDX-License-Identifier: MIT
#include "ShmBuffer.hpp"

#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/mman.h>
#include <unistd.h>

namespace Zorbtoolkit {
    using namespace Zorbutils;

    namespace {
        // libwayland keeps a pointer to this table rather than a copy, so it has static lifetime.
        const wl_buffer_listener BUFFER_LISTENER = {.release = CShmBuffer::onRelease};

        // Returns a close-on-exec descriptor that the caller must close, or -1 with errno telling
        // why.
        int makeMemfd(size_t size) {
            const int fd = memfd_create("zorbtoolkit-shm", MFD_CLOEXEC | MFD_ALLOW_SEALING);
            if (fd < 0) return -1;
            int rc = 0;
            while ((rc = ftruncate(fd, static_cast<off_t>(size))) < 0 && errno == EINTR) {
            }
            if (rc < 0) {
                // close() may overwrite errno, and create() reports the one from ftruncate.
                const int saved = errno;
                close(fd);
                errno = saved;
                return -1;
            }
            // The compositor maps the same memory: it must never shrink under it.
            fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_SEAL);
            return fd;
        }
    }

    // Receives the pointer create() registered, so a CShmBuffer must keep its address while its
    // wl_buffer lives. The count of pending commits is left alone here.
    void CShmBuffer::onRelease(void* data, wl_buffer* /*buffer*/) {
        static_cast<CShmBuffer*>(data)->m_awaitingRelease = false;
    }

    std::unique_ptr<CShmBuffer> CShmBuffer::create(wl_shm* shm, int width, int height, const CLog& log) {
        const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width);
        // The pool size travels as a signed 32-bit number, so the product is taken in 64 bits. At
        // four bytes a pixel, 3840x2160 needs 33,177,600 bytes and passes, while 32768x16384 needs
        // 2,147,483,648, one too many.
        if (width <= 0 || height <= 0 || stride <= 0 || static_cast<int64_t>(stride) * height > std::numeric_limits<int32_t>::max()) {
            log(CLI::LOG_ERR, "CShmBuffer::create: refusing a {}x{} buffer", width, height);
            return nullptr;
        }

        // From here on an early return leaves the clean-up to the destructor, which frees what has
        // been set so far. The descriptor is no member, so each path closes it by hand.
        std::unique_ptr<CShmBuffer> self{new CShmBuffer()};
        self->m_width  = width;
        self->m_height = height;
        self->m_size   = static_cast<size_t>(stride) * static_cast<size_t>(height);

        const int fd = makeMemfd(self->m_size);
        if (fd < 0) {
            log(CLI::LOG_ERR, "CShmBuffer::create: memfd of {} bytes failed: {}", self->m_size, strerror(errno));
            return nullptr;
        }
        // Every page is painted at once anyway; faulting them in with one call is cheaper than one by one.
        void* data = mmap(nullptr, self->m_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
        if (data == MAP_FAILED) {
            log(CLI::LOG_ERR, "CShmBuffer::create: mmap of {} bytes failed: {}", self->m_size, strerror(errno));
            close(fd);
            return nullptr;
        }
        self->m_data = data;

        wl_shm_pool* pool = wl_shm_create_pool(shm, fd, static_cast<int32_t>(self->m_size));
        self->m_buffer    = wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_ARGB8888);
        // The wl_buffer keeps the pool's memory alive in the compositor, so the pool object can go
        // at once.
        wl_shm_pool_destroy(pool);
        // The compositor got its own copy of the descriptor with the request.
        close(fd);
        wl_buffer_add_listener(self->m_buffer, &BUFFER_LISTENER, self.get());

        self->m_surface =
            cairo_image_surface_create_for_data(static_cast<unsigned char*>(data), CAIRO_FORMAT_ARGB32, width, height, stride);
        // On failure cairo returns an error surface, not null.
        if (cairo_surface_status(self->m_surface) != CAIRO_STATUS_SUCCESS) {
            log(CLI::LOG_ERR, "CShmBuffer::create: cairo surface: {}", cairo_status_to_string(cairo_surface_status(self->m_surface)));
            return nullptr;
        }
        return self;
    }

    // The cairo surface points into the mapping, so it goes before munmap.
    CShmBuffer::~CShmBuffer() {
        if (m_surface) cairo_surface_destroy(m_surface);
        if (m_buffer) wl_buffer_destroy(m_buffer);
        if (m_data) munmap(m_data, m_size);
    }

    // A busy buffer can be spare too: when another window shows it, that window's pool holds its
    // own reference.
    bool CShmBufferPool::spare(const CShmBuffer& buffer) const {
        if (&buffer == m_shown.get()) return false;
        return !buffer.busy() || buffer.shownBy() > 0;
    }

    CShmBuffer* CShmBufferPool::acquire(wl_shm* shm, int width, int height, const CLog& log) {
        // Buffers of an old size are useless once the compositor has let go of them; one another window
        // shows is that window's.
        std::erase_if(m_buffers, [&](const auto& b) {
            // A busy buffer of the old size stays and counts against the limit: with a limit of
            // two, two such buffers make this call return null until one is released.
            const bool useless = !b->busy() && (b->width() != width || b->height() != height);
            return useless || (b != m_shown && b->shownBy() > 0);
        });
        // The shown buffer may just have been erased; m_shown would otherwise keep it alive and
        // counted.
        if (std::ranges::find(m_buffers, m_shown) == m_buffers.end()) setShown(nullptr);
        for (const auto& b : m_buffers)
            if (!b->busy()) return b.get();
        // A further buffer is made only while the others are still held: a window that never changes needs one.
        if (m_buffers.size() >= m_limit) return nullptr;
        std::shared_ptr<CShmBuffer> buffer = CShmBuffer::create(shm, width, height, log);
        if (!buffer) return nullptr;
        m_buffers.emplace_back(std::move(buffer));
        return m_buffers.back().get();
    }

    // The limit is not applied here, yet an adopted buffer counts towards it in acquire().
    void CShmBufferPool::adopt(const std::shared_ptr<CShmBuffer>& buffer) {
        if (buffer && std::ranges::find(m_buffers, buffer) == m_buffers.end()) m_buffers.emplace_back(buffer);
    }

    // Gives the old buffer's count back before taking the new one, so m_shownBy stays the number
    // of pools showing it. A pointer that is not in this pool leaves nothing shown.
    void CShmBufferPool::setShown(const CShmBuffer* buffer) {
        if (m_shown.get() == buffer) return;
        if (m_shown) --m_shown->m_shownBy;
        m_shown       = nullptr;
        const auto it = std::ranges::find_if(m_buffers, [&](const auto& b) { return b.get() == buffer; });
        if (it == m_buffers.end()) return;
        m_shown = *it;
        ++m_shown->m_shownBy;
    }

    void CShmBufferPool::clear() {
        setShown(nullptr);
        m_buffers.clear();
    }

    // Unlike keepShownOnly(), this may drop the shown buffer as well.
    void CShmBufferPool::trim() {
        std::erase_if(m_buffers, [&](const auto& b) { return !b->busy() || (b != m_shown && b->shownBy() > 0); });
        if (std::ranges::find(m_buffers, m_shown) == m_buffers.end()) setShown(nullptr);
    }

    // A second buffer the compositor still holds makes this false, so the caller can try again
    // later.
    bool CShmBufferPool::keepShownOnly() {
        std::erase_if(m_buffers, [&](const auto& b) { return spare(*b); });
        return m_buffers.size() <= 1;
    }
}
