#include "LayerWindow.hpp"

#include "WaylandBackend.hpp"
#include "WaylandOutput.hpp"

#include "wlr-layer-shell-unstable-v1-client-protocol.h"
#include <wayland-client.h>

#include <algorithm>
#include <climits>
#include <cmath>

namespace Zorbtoolkit {
    using namespace Zorbutils;

    namespace {
        // One on screen, one to draw into.
        constexpr size_t MAX_BUFFERS = 2;

        CLayerWindow* self(void* data) {
            return static_cast<CLayerWindow*>(data);
        }

        const zwlr_layer_surface_v1_listener LAYER_LISTENER = {
            .configure = [](void* data, zwlr_layer_surface_v1*, uint32_t serial, uint32_t w, uint32_t h) { self(data)->onConfigure(serial, w, h); },
            .closed    = [](void* data, zwlr_layer_surface_v1*) { self(data)->onClosed(); },
        };

        const wl_callback_listener FRAME_LISTENER = {
            .done = [](void* data, wl_callback*, uint32_t) { self(data)->onFrameDone(); },
        };

        const wl_surface_listener SURFACE_LISTENER = {
            .enter = [](void* data, wl_surface*, wl_output* output) { self(data)->onSurfaceEnter(output); },
            .leave = [](void* data, wl_surface*, wl_output* output) { self(data)->onSurfaceLeave(output); },
        };
    }

    CLayerWindow::CLayerWindow(Memory::CSharedPointer<CWaylandBackend> backend, CWindowBuilder::SOptions options) :
        m_backend(std::move(backend)), m_options(std::move(options)), m_tree(std::make_unique<CElementTree>(this)) {
        rootElement = m_tree->root();
    }

    CLayerWindow::~CLayerWindow() {
        destroySurfaces();
        // Elements may be held elsewhere; the tree (and with it the host pointer) goes before we do.
        m_tree.reset();
    }

    CPalette CLayerWindow::palette() const {
        return m_backend->currentPalette();
    }

    std::string CLayerWindow::outputLabel() const {
        if (auto o = m_output.lock())
            return o->name();
        return m_options.output ? m_options.output->name() : std::string{"(any output)"};
    }

    void CLayerWindow::open() {
        if (m_surface || m_finished)
            return;
        const auto& log = m_backend->log();
        if (!m_backend->connected()) {
            log(CLI::LOG_ERR, "CLayerWindow::open: no connection to the compositor");
            return;
        }

        wl_output* output = nullptr;
        if (m_options.output) {
            auto bound = m_backend->findOutput(m_options.output);
            if (!bound || !bound->wlOutput()) {
                log(CLI::LOG_WARN, "CLayerWindow::open: output {} is gone, not opening", m_options.output->name());
                m_finished = true;
                return;
            }
            m_output = bound;
            output   = bound->wlOutput();
        }

        m_surface = wl_compositor_create_surface(m_backend->compositor());
        wl_surface_add_listener(m_surface, &SURFACE_LISTENER, this);
        m_layerSurface = zwlr_layer_shell_v1_get_layer_surface(m_backend->layerShell(), m_surface, output, m_options.layer, m_options.appClass.c_str());
        zwlr_layer_surface_v1_add_listener(m_layerSurface, &LAYER_LISTENER, this);
        zwlr_layer_surface_v1_set_size(m_layerSurface, static_cast<uint32_t>(m_options.size.x), static_cast<uint32_t>(m_options.size.y));
        zwlr_layer_surface_v1_set_anchor(m_layerSurface, m_options.anchor);
        zwlr_layer_surface_v1_set_exclusive_zone(m_layerSurface, m_options.exclusiveZone);
        // No buffer yet: the compositor answers this commit with the first configure.
        wl_surface_commit(m_surface);
        m_configured = false;
        m_dirty      = true;
        log(CLI::LOG_TRACE, "CLayerWindow::open: layer surface {} on {}", m_options.appClass, outputLabel());
    }

    void CLayerWindow::close() {
        destroySurfaces();
        m_finished = true;
    }

    void CLayerWindow::destroySurfaces() {
        if (m_frameCallback) {
            wl_callback_destroy(m_frameCallback);
            m_frameCallback = nullptr;
        }
        if (m_layerSurface) {
            zwlr_layer_surface_v1_destroy(m_layerSurface);
            m_layerSurface = nullptr;
        }
        if (m_surface) {
            wl_surface_destroy(m_surface);
            m_surface = nullptr;
        }
        m_buffers.clear();
        m_enteredOutputs.clear();
        m_configured = false;
    }

    void CLayerWindow::finish(const char* why) {
        if (m_finished && !m_surface)
            return;
        // A `closed` handler may release us.
        auto keepAlive = shared_from_this();
        m_backend->log()(CLI::LOG_DEBUG, "CLayerWindow: {} on {} closed: {}", m_options.appClass, outputLabel(), why);
        destroySurfaces();
        m_finished = true;
        closed.emit();
    }

    void CLayerWindow::onConfigure(uint32_t serial, uint32_t width, uint32_t height) {
        zwlr_layer_surface_v1_ack_configure(m_layerSurface, serial);
        // Zero on an axis means "your choice": the size we asked for.
        const Math::Vector2D size{width ? static_cast<double>(width) : m_options.size.x, height ? static_cast<double>(height) : m_options.size.y};
        if (size.x <= 0 || size.y <= 0) {
            m_backend->log()(CLI::LOG_ERR, "CLayerWindow: configured with an empty size {}x{}", size.x, size.y);
            return;
        }
        m_backend->log()(CLI::LOG_TRACE, "CLayerWindow: configure {}x{} on {}", size.x, size.y, outputLabel());
        // The same size again (compositors re-send it after arranging): the committed picture still fits, so
        // the ack only needs a commit, not a new frame (nor a second buffer).
        if (m_configured && size == m_logicalSize && m_frames > 0 && !m_dirty) {
            wl_surface_commit(m_surface);
            return;
        }
        if (!m_configured || size != m_logicalSize) {
            m_logicalSize = size;
            m_tree->setSize(size);
        }
        m_configured = true;
        m_dirty      = true;
    }

    void CLayerWindow::onClosed() {
        finish("by the compositor");
    }

    void CLayerWindow::onFrameDone() {
        if (m_frameCallback) {
            wl_callback_destroy(m_frameCallback);
            m_frameCallback = nullptr;
        }
    }

    void CLayerWindow::onSurfaceEnter(wl_output* output) {
        if (std::ranges::find(m_enteredOutputs, output) == m_enteredOutputs.end())
            m_enteredOutputs.emplace_back(output);
        if (currentScale() != m_bufferScale)
            m_dirty = true;
    }

    void CLayerWindow::onSurfaceLeave(wl_output* output) {
        std::erase(m_enteredOutputs, output);
    }

    bool CLayerWindow::usesOutput(const CWaylandOutput* output) const {
        return m_output.lock().get() == output || std::ranges::find(m_enteredOutputs, output->wlOutput()) != m_enteredOutputs.end();
    }

    void CLayerWindow::outputGone(const CWaylandOutput* output) {
        std::erase(m_enteredOutputs, output->wlOutput());
        // A surface bound to an output cannot move; the compositor may not even say `closed` for it.
        if (m_output.lock().get() == output)
            finish("its output was removed");
    }

    int32_t CLayerWindow::currentScale() const {
        if (auto o = m_output.lock())
            return o->scale();
        int32_t scale = 1;
        for (auto* wlOutput : m_enteredOutputs)
            if (auto o = m_backend->findOutput(wlOutput))
                scale = std::max(scale, o->scale());
        return scale;
    }

    bool CLayerWindow::needsRender() const {
        return m_surface && m_configured && m_dirty && !m_frameCallback;
    }

    CShmBuffer* CLayerWindow::freeBuffer(int width, int height) {
        // Buffers of an old size are useless once the compositor has let go of them.
        std::erase_if(m_buffers, [&](const auto& b) { return !b->busy && (b->width() != width || b->height() != height); });
        for (const auto& b : m_buffers)
            if (!b->busy)
                return b.get();
        // The second buffer is made only when the first is still held: a window that never changes needs one.
        if (m_buffers.size() >= MAX_BUFFERS)
            return nullptr;
        auto buffer = CShmBuffer::create(m_backend->shm(), width, height, m_backend->log());
        if (!buffer)
            return nullptr;
        m_buffers.emplace_back(std::move(buffer));
        return m_buffers.back().get();
    }

    void CLayerWindow::render() {
        const int32_t scale  = currentScale();
        const int     width  = static_cast<int>(std::ceil(m_logicalSize.x)) * scale;
        const int     height = static_cast<int>(std::ceil(m_logicalSize.y)) * scale;
        CShmBuffer*   buffer = freeBuffer(width, height);
        // Both buffers still with the compositor: a release will come and the next pass draws.
        if (!buffer)
            return;

        cairo_t* cr = cairo_create(buffer->surface());
        cairo_scale(cr, scale, scale);
        m_tree->paint(cr);
        cairo_destroy(cr);
        cairo_surface_flush(buffer->surface());
        // Cleared after painting: a tree asking for a redraw while it paints must not draw forever.
        m_dirty = false;

        if (scale != m_bufferScale && wl_surface_get_version(m_surface) >= WL_SURFACE_SET_BUFFER_SCALE_SINCE_VERSION)
            wl_surface_set_buffer_scale(m_surface, scale);
        m_bufferScale = scale;
        wl_surface_attach(m_surface, buffer->buffer(), 0, 0);
        if (wl_surface_get_version(m_surface) >= WL_SURFACE_DAMAGE_BUFFER_SINCE_VERSION)
            wl_surface_damage_buffer(m_surface, 0, 0, INT32_MAX, INT32_MAX);
        else
            wl_surface_damage(m_surface, 0, 0, INT32_MAX, INT32_MAX);
        m_frameCallback = wl_surface_frame(m_surface);
        wl_callback_add_listener(m_frameCallback, &FRAME_LISTENER, this);
        wl_surface_commit(m_surface);
        buffer->busy = true;

        ++m_frames;
        const auto& log = m_backend->log();
        if (m_frames == 1)
            log(CLI::LOG_DEBUG, "CLayerWindow: first frame on {} ({}x{} px, scale {})", outputLabel(), width, height, scale);
        else
            log(CLI::LOG_TRACE, "CLayerWindow: frame {} on {}", m_frames, outputLabel());
        frameCommitted.emit();
    }

    void CLayerWindow::pointerMotion(Math::Vector2D pos) {
        m_tree->pointerMotion(pos);
    }

    void CLayerWindow::pointerLeave() {
        m_tree->pointerLeave();
    }

    void CLayerWindow::pointerButton(uint32_t button, bool pressed) {
        m_tree->pointerButton(button, pressed);
    }

    void CLayerWindow::pointerAxis(bool vertical, double value) {
        m_tree->pointerAxis(vertical, value);
    }
}
