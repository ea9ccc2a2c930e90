// SPDX-License-Identifier: MIT
#include "LayerWindow.hpp"

#include "WaylandBackend.hpp"
#include "WaylandOutput.hpp"

#include "elements/Looks.hpp"
#include "render/TextLayout.hpp"

#include "viewporter-client-protocol.h"
#include "wlr-layer-shell-unstable-v1-client-protocol.h"
#include <wayland-client.h>

#include <zorbtoolkit/Elements.hpp>
#include <zorbtoolkit/Layout.hpp>

#include <algorithm>
#include <climits>
#include <cmath>

namespace Zorbtoolkit {
    using namespace Zorbutils;

    namespace {
        CLayerWindow* self(void* data) {
            return static_cast<CLayerWindow*>(data);
        }

        // Listeners get the window as a raw pointer. The proxies must therefore be gone before the
        // window is, and destroySurfaces() in the destructor sees to that.
        const zwlr_layer_surface_v1_listener LAYER_LISTENER = {
            .configure = [](void* data, zwlr_layer_surface_v1*, uint32_t serial, uint32_t w,
                            uint32_t h) { self(data)->onConfigure(serial, w, h); },
            .closed    = [](void* data, zwlr_layer_surface_v1*) { self(data)->onClosed(); },
        };

        const wl_callback_listener FRAME_LISTENER = {
            .done = [](void* data, wl_callback*, uint32_t) { self(data)->onFrameDone(); },
        };

        // Everything: every frame repaints the whole buffer.
        void damageAll(wl_surface* surface) {
            // The request in buffer pixels exists only on newer surfaces, and sending it to an
            // older one is a protocol error. The largest extents stand for "all of it" in either
            // coordinate system, so neither size nor scale matters here.
            if (wl_surface_get_version(surface) >= WL_SURFACE_DAMAGE_BUFFER_SINCE_VERSION)
                wl_surface_damage_buffer(surface, 0, 0, INT32_MAX, INT32_MAX);
            else
                wl_surface_damage(surface, 0, 0, INT32_MAX, INT32_MAX);
        }

        // How long a window must go without a new frame before settle() gives up its spare
        // buffers.
        constexpr std::chrono::seconds SETTLE_TIME{1};
        // A compositor that holds an old buffer for seconds is not asked about it forever.
        constexpr int SETTLE_TRIES = 3;

        // Keeps m_enteredOutputs up to date, from which currentScale() takes the scale of a window
        // that is not bound to an output.
        const wl_surface_listener SURFACE_LISTENER = {
            .enter = [](void* data, wl_surface*, wl_output* output) { self(data)->onSurfaceEnter(output); },
            .leave = [](void* data, wl_surface*, wl_output* output) { self(data)->onSurfaceLeave(output); },
        };
    }

    // Makes the element tree only. Wayland objects come with open(), so elements can be added
    // before there is a surface.
    CLayerWindow::CLayerWindow(Memory::CSharedPointer<CWaylandBackend> backend, CWindowBuilder::SOptions options)
        : m_backend(std::move(backend)), m_options(std::move(options)), m_tree(std::make_unique<CElementTree>(this)) {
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
        if (auto o = m_output.lock()) return o->name();
        return m_options.output ? m_options.output->name() : std::string{"(any output)"};
    }

    // Does nothing on an open window or a finished one, and close() and finish() both leave it
    // finished. A missing connection does not finish it, so a later call can still succeed; a
    // requested output that is gone does.
    void CLayerWindow::open() {
        if (m_surface || m_finished) return;
        const auto& log = m_backend->log();
        if (!m_backend->connected()) {
            log(CLI::LOG_ERR, "CLayerWindow::open: no connection to the compositor");
            return;
        }

        // Null leaves the choice of output to the compositor. m_output then stays empty, and the
        // scale comes from the outputs the surface enters.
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
        m_layerSurface =
            zwlr_layer_shell_v1_get_layer_surface(m_backend->layerShell(), m_surface, output, m_options.layer, m_options.appClass.c_str());
        zwlr_layer_surface_v1_add_listener(m_layerSurface, &LAYER_LISTENER, this);
        // Size, anchor, zone and keyboard mode are pending state that the commit below applies
        // together, so they have to be set before it. A size of 0 on an axis leaves that axis to
        // the compositor.
        zwlr_layer_surface_v1_set_size(m_layerSurface, static_cast<uint32_t>(m_options.size.x), static_cast<uint32_t>(m_options.size.y));
        zwlr_layer_surface_v1_set_anchor(m_layerSurface, m_options.anchor);
        zwlr_layer_surface_v1_set_exclusive_zone(m_layerSurface, m_options.exclusiveZone);
        if (m_options.keyboardInteractivity != KEYBOARD_INTERACTIVITY_NONE)
            zwlr_layer_surface_v1_set_keyboard_interactivity(m_layerSurface, m_options.keyboardInteractivity);
        // No buffer yet: the compositor answers this commit with the first configure.
        wl_surface_commit(m_surface);
        // Dirty from the start, but needsRender() holds painting back until onConfigure() has
        // brought a size: a layer surface may not get a buffer before its first configure is
        // acknowledged.
        m_configured = false;
        m_dirty      = true;
        log(CLI::LOG_TRACE, "CLayerWindow::open: layer surface {} on {}", m_options.appClass, outputLabel());
    }

    // Unlike finish(), this does not emit `closed`: the caller knows already.
    void CLayerWindow::close() {
        destroySurfaces();
        m_finished = true;
    }

    // Can run more than once: each handle is nulled after its destroy, so the destructor finds
    // nothing left to do after close() or finish(). It leaves m_finished to the callers.
    void CLayerWindow::destroySurfaces() {
        if (m_settleTimer) {
            m_settleTimer->cancel();
            m_settleTimer.reset();
        }
        if (m_frameCallback) {
            wl_callback_destroy(m_frameCallback);
            m_frameCallback = nullptr;
        }
        // The surfaces go with the commits they waited on.
        for (const auto& b : m_sent)
            b->committed();
        m_sent.clear();
        // The panel's surface and the viewport before the surface they hang on.
        dropSplit();
        // The role object goes before its wl_surface; the other way round is a protocol error in
        // newer compositors.
        if (m_layerSurface) {
            zwlr_layer_surface_v1_destroy(m_layerSurface);
            m_layerSurface = nullptr;
        }
        if (m_surface) {
            wl_surface_destroy(m_surface);
            m_surface = nullptr;
        }
        m_buffers.clear();
        m_fillBuffers.clear();
        m_enteredOutputs.clear();
        m_configured = false;
    }

    void CLayerWindow::finish(const char* why) {
        // Already closed: `closed` must not be emitted a second time, for instance when the output
        // goes after the compositor has closed the window.
        if (m_finished && !m_surface) return;
        // A `closed` handler may release us.
        auto keepAlive = shared_from_this();
        m_backend->log()(CLI::LOG_DEBUG, "CLayerWindow: {} on {} closed: {}", m_options.appClass, outputLabel(), why);
        destroySurfaces();
        // Set before the signal, so that a listener calling open() on this window gets nowhere.
        m_finished = true;
        closed.emit();
    }

    // Takes the size and marks the window dirty; the painting is left to render(). The
    // acknowledgement comes first because it counts for the commit that follows it, whether that
    // is the bare one below or the one in render(). With 300x200 asked for, a configure of 0x40
    // gives 300x40.
    void CLayerWindow::onConfigure(uint32_t serial, uint32_t width, uint32_t height) {
        zwlr_layer_surface_v1_ack_configure(m_layerSurface, serial);
        // Zero on an axis means "your choice": the size we asked for.
        const Math::Vector2D size{width ? static_cast<double>(width) : m_options.size.x,
                                  height ? static_cast<double>(height) : m_options.size.y};
        // Reached when an axis is 0 in both the configure and the options. On the first configure
        // m_configured stays false, so nothing is painted.
        if (size.x <= 0 || size.y <= 0) {
            m_backend->log()(CLI::LOG_ERR, "CLayerWindow: configured with an empty size {}x{}", size.x, size.y);
            return;
        }
        m_backend->log()(CLI::LOG_TRACE, "CLayerWindow: configure {}x{} on {}", size.x, size.y, outputLabel());
        // The same size again (compositors re-send it after arranging): the committed picture still fits, so
        // the ack only needs a commit, not a new frame (nor a second buffer).
        if (m_configured && size == m_logicalSize && m_frames > 0 && !m_dirty) {
            // Not taken while the window is dirty, since the next render() commits anyway, nor
            // before the first frame, when there is no picture to keep.
            wl_surface_commit(m_surface);
            return;
        }
        // The first configure always reaches the tree, even if its size happens to equal the
        // initial m_logicalSize.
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

    // The compositor is ready for another frame. Clearing m_frameCallback is what lets
    // needsRender() say yes again, so changes made in the meantime are painted together in one
    // frame.
    void CLayerWindow::onFrameDone() {
        if (m_frameCallback) {
            wl_callback_destroy(m_frameCallback);
            m_frameCallback = nullptr;
        }
        for (const auto& b : m_sent)
            b->committed();
        m_sent.clear();
    }

    // Pairs each attached() with one committed(), which follows in onFrameDone() or
    // destroySurfaces(). The shared pointer in m_sent keeps the buffer alive until then, even if
    // its pool lets go of it.
    void CLayerWindow::sent(const std::shared_ptr<CShmBuffer>& buffer) {
        if (!buffer) return;
        buffer->attached();
        m_sent.push_back(buffer);
    }

    // Gives the buffer with the tree's picture of `rect`, either one that another window has
    // already drawn or a freshly painted one. The key `looks` gathers what decides the pixels:
    // size, scale, origin and the tree's own description. Null means that no buffer could be had,
    // and the caller must then leave the surface as it is.
    CShmBuffer* CLayerWindow::pictureBuffer(int width, int height, int32_t scale, const SPixelRect& rect, const IElement* omitted) {
        std::string looks;
        Looks::put(looks, width);
        Looks::put(looks, height);
        Looks::put(looks, scale);
        Looks::put(looks, rect.x);
        Looks::put(looks, rect.y);
        // A flag rather than the pointer: addresses differ between windows, and equal pictures
        // would not be found equal.
        Looks::put(looks, static_cast<uint8_t>(omitted != nullptr));
        // If the tree cannot describe itself fully, the key does not tell pictures apart; the
        // picture is then neither looked up nor labelled with it.
        const bool told = m_tree->describe(looks, omitted);
        if (told)
            if (const auto shown = m_backend->pictureShown(this, looks)) {
                m_buffers.adopt(shown);
                m_backend->log()(CLI::LOG_TRACE, "CLayerWindow: {} shows the picture another window drew", outputLabel());
                return shown.get();
            }
        CShmBuffer* buffer = m_buffers.acquire(m_backend->shm(), width, height, m_backend->log());
        if (!buffer) return nullptr;
        cairo_t* cr = cairo_create(buffer->surface());
        // Scale before translate, so that the shift is in logical px. With scale 2 and rect.x 100,
        // logical x 110 lands on buffer pixel 20.
        cairo_scale(cr, scale, scale);
        cairo_translate(cr, -rect.x, -rect.y);
        m_tree->paintWithout(cr, omitted);
        cairo_destroy(cr);
        cairo_surface_flush(buffer->surface());
        // Set after each painting, described or not, because a key from an earlier picture would
        // no longer match the pixels.
        buffer->setLooks(told ? std::move(looks) : std::string{});
        return buffer;
    }

    void CLayerWindow::onSurfaceEnter(wl_output* output) {
        // The list holds an output once, however often it is entered.
        if (std::ranges::find(m_enteredOutputs, output) == m_enteredOutputs.end()) m_enteredOutputs.emplace_back(output);
        if (currentScale() != m_paintScale) m_dirty = true;
    }

    void CLayerWindow::onSurfaceLeave(wl_output* output) {
        // No repaint here: the picture stays at its old scale until something else marks the
        // window dirty, and render() then takes the new one.
        std::erase(m_enteredOutputs, output);
    }

    bool CLayerWindow::usesOutput(const CWaylandOutput* output) const {
        return m_output.lock().get() == output || std::ranges::find(m_enteredOutputs, output->wlOutput()) != m_enteredOutputs.end();
    }

    void CLayerWindow::outputGone(const CWaylandOutput* output) {
        // Forgotten first, since the wl_output is about to become invalid. A window that is not
        // bound to this output stays open.
        std::erase(m_enteredOutputs, output->wlOutput());
        // A surface bound to an output cannot move; the compositor may not even say `closed` for it.
        if (m_output.lock().get() == output) finish("its output was removed");
    }

    // A bound output decides alone. Otherwise the largest scale among the entered outputs wins, so
    // a window across a 1x and a 2x output is painted at 2 and scaled down on the first. Before
    // any output is entered it is 1.
    int32_t CLayerWindow::currentScale() const {
        if (auto o = m_output.lock()) return o->scale();
        int32_t scale = 1;
        for (auto* wlOutput : m_enteredOutputs)
            if (auto o = m_backend->findOutput(wlOutput)) scale = std::max(scale, o->scale());
        return scale;
    }

    // The precondition of render(), which uses m_surface unchecked and overwrites m_frameCallback.
    // The last term allows one frame in flight at a time.
    bool CLayerWindow::needsRender() const {
        return m_surface && m_configured && m_dirty && !m_frameCallback;
    }

    // Finds out whether the window can be shown as a 1x1 fill stretched over its whole area, with
    // a smaller panel surface above it for the rest. For a 1920x1080 window at scale 2 with a
    // 400x300 panel, that means painting 800x600 px instead of 3840x2160. Without a value,
    // renderWhole() draws it. The backdrop pointer belongs to the tree and is good for the current
    // render() only.
    std::optional<CLayerWindow::SSplit> CLayerWindow::splitLayout() {
        if (!m_backend->viewporter() || !m_backend->subcompositor()) return std::nullopt;
        const auto& children = rootElement->children();
        if (children.empty()) return std::nullopt;
        const auto* backdrop = dynamic_cast<const CRectangleElement*>(children.front().get());
        // Children would paint over the fill inside its box; such a tree is drawn in one piece.
        if (!backdrop || !backdrop->plainFill() || !backdrop->children().empty()) return std::nullopt;
        // Both box and clip must equal the window: a stretched fill has no way to leave a margin
        // or a cut-off edge.
        const SLayoutEntry* entry = m_tree->layout().find(backdrop);
        const SBox          whole{0, 0, m_logicalSize.x, m_logicalSize.y};
        if (!entry || entry->box != whole || entry->clip != whole) return std::nullopt;
        // A backdrop alone is rare enough to draw the plain way.
        const SPixelRect panel = panelRect(*backdrop);
        if (panel.empty()) return std::nullopt;
        return SSplit{backdrop, panel};
    }

    CLayerWindow::SPixelRect CLayerWindow::panelRect(const CRectangleElement& backdrop) {
        // Entries are stored flat, the root at 0, and `end` is the index after an entry's subtree.
        // Jumping from `end` to `end` thus visits the root's children without going into them:
        // with the backdrop at 1 (end 2) and a panel at 2 (end 6), the loop sees 1 and 2.
        const auto& entries = m_tree->layout().entries();
        const SBox  whole{0, 0, m_logicalSize.x, m_logicalSize.y};
        // Starts inside out, so that the first child found sets all four edges; if none is found,
        // x1 stays below x0 and the result is empty.
        double      x0 = whole.w, y0 = whole.h, x1 = 0, y1 = 0;
        // Whatever the root's other children paint lies within their bounds.
        for (size_t child = 1; !entries.empty() && child < entries[0].end; child = entries[child].end) {
            if (entries[child].element == &backdrop) continue;
            // What lies outside the window is cut off, which keeps the panel surface within it.
            const SBox b = entries[child].bounds.intersection(whole);
            if (!(b.w > 0 && b.h > 0)) continue;
            x0 = std::min(x0, b.x);
            y0 = std::min(y0, b.y);
            x1 = std::max(x1, b.x + b.w);
            y1 = std::max(y1, b.y + b.h);
        }
        if (!(x1 > x0 && y1 > y0)) return {};
        // Outwards to whole px: nothing is cut, and the panel's pixels meet the output's.
        const int left = static_cast<int>(std::floor(x0)), top = static_cast<int>(std::floor(y0));
        // The size is taken between the rounded edges, not by rounding the extent: from 10.4 to
        // 50.2 the panel covers 10 to 51, 41 px, where rounding up 39.8 would give 40 and lose the
        // last one.
        return {left, top, static_cast<int>(std::ceil(x1)) - left, static_cast<int>(std::ceil(y1)) - top};
    }

    // Paints and commits one frame; call it only when needsRender() holds. The two ways of drawing
    // attach their buffers but leave the layer surface uncommitted, so that all of it appears with
    // the single commit below. If no buffer is free, m_dirty stays set and the frame is tried
    // again later.
    void CLayerWindow::render() {
        const int32_t scale = currentScale();
        const auto    split = splitLayout();
        // Every buffer still with the compositor: a release will come and the next pass draws.
        if (!(split ? renderSplit(*split, scale) : renderWhole(scale))) return;
        // Cleared after painting: a tree asking for a redraw while it paints must not draw forever.
        m_dirty      = false;
        // Kept for onSurfaceEnter(), which repaints only if entering an output changes the scale.
        m_paintScale = scale;

        // Requested before the commit, because the callback belongs to the commit that follows it.
        m_frameCallback = wl_surface_frame(m_surface);
        wl_callback_add_listener(m_frameCallback, &FRAME_LISTENER, this);
        wl_surface_commit(m_surface);
        // On its way now, not after the other windows have painted too.
        m_backend->flushSoon();

        ++m_frames;
        m_lastFrame   = m_backend->now();
        m_settleTries = 0;
        // A timer already running is left alone: settle() sees from m_lastFrame that it came too
        // early and waits for the rest. An animation thus does not make a new timer per frame.
        if (!m_settleTimer) armSettle(SETTLE_TIME);
        const auto& log = m_backend->log();
        if (m_frames == 1) {
            const int w = static_cast<int>(std::ceil(m_logicalSize.x)) * scale, h = static_cast<int>(std::ceil(m_logicalSize.y)) * scale;
            // A panel surface exists only while the split picture is up, as renderWhole() drops
            // it.
            if (m_panelSurface) {
                const SPixelRect p = m_panelShown.value_or(SPixelRect{});
                log(CLI::LOG_DEBUG, "CLayerWindow: first frame on {} ({}x{} px, scale {}; backdrop 1x1 scaled, panel {}x{} px at {},{})",
                    outputLabel(), w, h, scale, p.w * scale, p.h * scale, p.x, p.y);
            } else
                log(CLI::LOG_DEBUG, "CLayerWindow: first frame on {} ({}x{} px, scale {})", outputLabel(), w, h, scale);
        } else
            log(CLI::LOG_TRACE, "CLayerWindow: frame {} on {}", m_frames, outputLabel());
        // Comes last, when the frame's counters and shown buffers are up to date for the
        // listeners.
        frameCommitted.emit();
    }

    // The timer holds the window weakly: it neither keeps it alive nor touches it once it is gone.
    void CLayerWindow::armSettle(std::chrono::nanoseconds delay) {
        m_settleTimer = m_backend->addTimer(
            delay,
            [weak = weak_from_this()](Memory::CAtomicSharedPointer<CTimer>, void*) {
                if (const auto self = weak.lock()) self->settle();
            },
            nullptr, false);
    }

    void CLayerWindow::settle() {
        m_settleTimer.reset();
        if (!m_surface) return;
        // With the last frame 0.4 s ago, the timer is set again for the remaining 0.6 s.
        const auto still = m_backend->now() - m_lastFrame;
        if (still < SETTLE_TIME) {
            armSettle(SETTLE_TIME - still);
            return;
        }
        // Both pools are asked before the results are combined; a short-circuit would skip the
        // fill buffers whenever the panel's are not done.
        const bool panelDone = m_buffers.keepShownOnly();
        const bool fillDone  = m_fillBuffers.keepShownOnly();
        // The count goes 1, 2, 3: the first two failures set the timer again, the third gives up.
        // The next render() starts again from 0.
        if (!(panelDone && fillDone) && ++m_settleTries < SETTLE_TRIES) armSettle(SETTLE_TIME);
    }

    bool CLayerWindow::renderWhole(int32_t scale) {
        // Rounded up before scaling, so that the buffer's size is a multiple of the scale, as the
        // protocol demands: 100.5 at scale 2 gives 202 px, not 201.
        const int   width  = static_cast<int>(std::ceil(m_logicalSize.x)) * scale;
        const int   height = static_cast<int>(std::ceil(m_logicalSize.y)) * scale;
        CShmBuffer* buffer = pictureBuffer(width, height, scale, {}, nullptr);
        if (!buffer) return false;
        // The split picture stays up until this one replaces it.
        dropSplit();

        // Sent only on a change; m_bufferScale is what the surface was last told. The split
        // picture sets it to 1, so coming back from there at 2x sends it again.
        if (scale != m_bufferScale && wl_surface_get_version(m_surface) >= WL_SURFACE_SET_BUFFER_SCALE_SINCE_VERSION)
            wl_surface_set_buffer_scale(m_surface, scale);
        m_bufferScale = scale;
        wl_surface_attach(m_surface, buffer->buffer(), 0, 0);
        damageAll(m_surface);
        // setShown() first, as shown() then gives the shared pointer that sent() has to hold.
        m_buffers.setShown(buffer);
        sent(m_buffers.shown());
        return true;
    }

    // Puts the fill on the layer surface and the other elements on the panel surface. Nothing is
    // sent until both buffers are at hand, so a false return leaves the old picture whole.
    bool CLayerWindow::renderSplit(const SSplit& split, int32_t scale) {
        const CZorbColor  fill  = split.backdrop->fillColor();
        const SPixelRect& panel = split.panel;
        // Both buffers first: a frame is shown whole or not at all.
        CShmBuffer* fillBuffer = nullptr;
        // With the colour unchanged, the fill already attached stays, and the frame consists of
        // the panel alone.
        if (m_shownFill != fill && !(fillBuffer = m_fillBuffers.acquire(m_backend->shm(), 1, 1, m_backend->log()))) return false;
        CShmBuffer* panelBuffer = pictureBuffer(panel.w * scale, panel.h * scale, scale, panel, split.backdrop);
        if (!panelBuffer) return false;

        // The viewport gives the layer surface its size, whatever the fill's buffer.
        if (!m_viewport) m_viewport = wp_viewporter_get_viewport(m_backend->viewporter(), m_surface);
        // The destination is in logical px, so a change of scale alone does not touch it.
        if (m_viewportSize != m_logicalSize) {
            wp_viewport_set_destination(m_viewport, static_cast<int32_t>(std::ceil(m_logicalSize.x)),
                                        static_cast<int32_t>(std::ceil(m_logicalSize.y)));
            m_viewportSize = m_logicalSize;
        }
        if (fillBuffer) attachFill(*fillBuffer, fill);
        attachPanel(*panelBuffer, panel, scale);
        return true;
    }

    void CLayerWindow::attachFill(CShmBuffer& buffer, const CZorbColor& fill) {
        cairo_t* cr = cairo_create(buffer.surface());
        // Replaces the pixel instead of blending: a half-transparent fill over what a reused
        // buffer held would come out in the wrong colour.
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        setSourceColor(cr, fill);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_flush(buffer.surface());

        // A 1x1 buffer must not claim a scale.
        if (m_bufferScale != 1 && wl_surface_get_version(m_surface) >= WL_SURFACE_SET_BUFFER_SCALE_SINCE_VERSION)
            wl_surface_set_buffer_scale(m_surface, 1);
        m_bufferScale = 1;
        wl_surface_attach(m_surface, buffer.buffer(), 0, 0);
        damageAll(m_surface);
        m_fillBuffers.setShown(&buffer);
        sent(m_fillBuffers.shown());
        // Lets the next frames skip the fill until its colour changes or dropSplit() forgets it.
        m_shownFill = fill;
    }

    // Makes the panel surface on first use and keeps it for later frames. Position is in logical
    // px and the buffer in scaled ones, hence the separate scale.
    void CLayerWindow::attachPanel(CShmBuffer& buffer, const SPixelRect& rect, int32_t scale) {
        if (!m_panelSurface) {
            m_panelSurface    = wl_compositor_create_surface(m_backend->compositor());
            m_panelSubsurface = wl_subcompositor_get_subsurface(m_backend->subcompositor(), m_panelSurface, m_surface);
            // Synchronized (the default): what the panel commits shows with the layer surface's next commit.
        }
        // Only the position is compared; the panel's size follows from its buffer.
        if (!m_panelShown || m_panelShown->x != rect.x || m_panelShown->y != rect.y)
            wl_subsurface_set_position(m_panelSubsurface, rect.x, rect.y);
        if (scale != m_panelScale && wl_surface_get_version(m_panelSurface) >= WL_SURFACE_SET_BUFFER_SCALE_SINCE_VERSION)
            wl_surface_set_buffer_scale(m_panelSurface, scale);
        m_panelScale = scale;
        wl_surface_attach(m_panelSurface, buffer.buffer(), 0, 0);
        damageAll(m_panelSurface);
        // Must come before the commit of the layer surface in render(), or the new panel would
        // wait for the frame after.
        wl_surface_commit(m_panelSurface);
        m_buffers.setShown(&buffer);
        sent(m_buffers.shown());
        // Also the offset by which pointer and touch positions on the panel are moved into the
        // window.
        m_panelShown = rect;
    }

    // Takes down the panel and the viewport; without a split picture there is nothing to destroy
    // and it does no harm. renderWhole() calls it after getting its buffer, destroySurfaces()
    // before the layer surface goes.
    void CLayerWindow::dropSplit() {
        m_fillBuffers.trim();
        if (m_panelSubsurface) {
            wl_subsurface_destroy(m_panelSubsurface);
            m_panelSubsurface = nullptr;
        }
        if (m_panelSurface) {
            wl_surface_destroy(m_panelSurface);
            m_panelSurface = nullptr;
        }
        // The stretching goes with the viewport, on the next commit.
        if (m_viewport) {
            wp_viewport_destroy(m_viewport);
            m_viewport = nullptr;
        }
        // With these forgotten, the next renderSplit() sends size, colour and position anew.
        // m_bufferScale is kept, because it belongs to the layer surface, which stays.
        m_viewportSize = {};
        m_shownFill.reset();
        m_panelShown.reset();
        // The scale a newly made surface starts with.
        m_panelScale     = 1;
        m_pointerOnPanel = false;
    }

    bool CLayerWindow::ownsSurface(const wl_surface* surface) const {
        // The null check matters: without a panel m_panelSurface is null too, and a null surface
        // would count as ours.
        return surface && (surface == m_surface || surface == m_panelSurface);
    }

    void CLayerWindow::pointerEnter(const wl_surface* surface, Math::Vector2D pos) {
        // Motion events do not name a surface, so the one entered is remembered until the next
        // enter.
        m_pointerOnPanel = surface == m_panelSurface;
        pointerMotion(pos);
    }

    // Takes positions local to the entered surface. With the panel at (100, 40), a pointer at (5,
    // 5) on it is at (105, 45) for the tree.
    void CLayerWindow::pointerMotion(Math::Vector2D pos) {
        // The panel's coordinates start at its place in the window.
        if (m_pointerOnPanel && m_panelShown) pos = {pos.x + m_panelShown->x, pos.y + m_panelShown->y};
        m_tree->pointerMotion(pos);
    }

    void CLayerWindow::pointerLeave() {
        m_tree->pointerLeave();
    }

    void CLayerWindow::pointerButton(uint32_t button, bool pressed) {
        // Only the press counts as the user's wish for keys, not the release.
        if (pressed) userPressed();
        m_tree->pointerButton(button, pressed);
    }

    // Each finger keeps to the surface it went down on, so the offset is looked up by touch id.
    // Once the panel is gone, a listed id gets no offset.
    Math::Vector2D CLayerWindow::touchPosition(int32_t id, Math::Vector2D pos) const {
        if (m_panelShown && std::ranges::find(m_touchesOnPanel, id) != m_touchesOnPanel.end())
            return {pos.x + m_panelShown->x, pos.y + m_panelShown->y};
        return pos;
    }

    void CLayerWindow::touchDown(const wl_surface* surface, int32_t id, Math::Vector2D pos) {
        userPressed();
        // Recorded before touchPosition() is asked, which would otherwise leave the first position
        // of the touch unshifted.
        if (surface == m_panelSurface) m_touchesOnPanel.push_back(id);
        m_tree->touchDown(id, touchPosition(id, pos));
    }

    void CLayerWindow::touchMotion(int32_t id, Math::Vector2D pos) {
        m_tree->touchMotion(id, touchPosition(id, pos));
    }

    void CLayerWindow::touchUp(int32_t id) {
        // Ids are used again for later touches; one left here would shift a touch that began on
        // the layer surface.
        std::erase(m_touchesOnPanel, id);
        // Last thing done: a tap may release the window.
        m_tree->touchUp(id);
    }

    void CLayerWindow::touchCancel() {
        m_touchesOnPanel.clear();
        m_tree->touchCancel();
    }

    // Keys on demand come from the user's click on the window, never on their own: some compositors focus every
    // layer surface that wants keys whenever they arrange the layers (at its map, at any commit), which would
    // take the keyboard from the app the user is at. Such keys are handed back at once, and asked for again by
    // the next click on the window.
    void CLayerWindow::userPressed() {
        if (m_options.keyboardInteractivity != KEYBOARD_INTERACTIVITY_ON_DEMAND || !m_layerSurface) return;
        // Kept for the next keyboardEnter(), which uses it up.
        m_pressedForKeys = true;
        // Unless the keys were handed back, the request made in open() still stands and there is
        // nothing to send.
        if (!m_keysHandedBack) return;
        m_keysHandedBack = false;
        zwlr_layer_surface_v1_set_keyboard_interactivity(m_layerSurface, KEYBOARD_INTERACTIVITY_ON_DEMAND);
        // The keyboard mode is applied on commit. Without a new buffer attached, the picture stays
        // as it is.
        wl_surface_commit(m_surface);
        m_backend->flushSoon();
    }

    // Returns whether the window takes the keys. On demand, a focus at map time finds no click:
    // the mode goes to none and the answer is false. A click then asks for keys again through
    // userPressed(), and the enter that follows is accepted. The other modes take the keys without
    // a click.
    bool CLayerWindow::keyboardEnter() {
        if (m_options.keyboardInteractivity != KEYBOARD_INTERACTIVITY_ON_DEMAND || !m_layerSurface) return true;
        const bool asked = m_pressedForKeys;
        // One click allows one focus; a later enter without a new click is handed back.
        m_pressedForKeys = false;
        if (asked) return true;
        m_keysHandedBack = true;
        zwlr_layer_surface_v1_set_keyboard_interactivity(m_layerSurface, KEYBOARD_INTERACTIVITY_NONE);
        wl_surface_commit(m_surface);
        m_backend->flushSoon();
        m_backend->log()(CLI::LOG_TRACE, "CLayerWindow: keys on {} came without a click; handed back", outputLabel());
        return false;
    }

    void CLayerWindow::pointerAxis(bool vertical, double value) {
        m_tree->pointerAxis(vertical, value);
    }

    // Listeners hear the key before the tree does, and the tree gets it as well unless the window
    // was closed meanwhile.
    void CLayerWindow::keyPress(const SKeyEvent& key) {
        keyPressed.emit(key);
        // A listener may have closed the window (Escape as Cancel); its keys end there.
        if (!isOpen()) return;
        m_tree->keyPress(key);
    }
}
