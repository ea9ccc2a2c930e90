// SPDX-License-Identifier: MIT
#pragma once

#include "ShmBuffer.hpp"

#include <zorbtoolkit/Backend.hpp>
#include <zorbtoolkit/ElementTree.hpp>
#include <zorbtoolkit/Window.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

struct wl_surface;
struct wl_subsurface;
struct wl_callback;
struct wl_output;
struct wp_viewport;
struct zwlr_layer_surface_v1;

namespace Zorbtoolkit {
    class CWaylandBackend;
    class CWaylandOutput;

    // A layer-shell window: its surface, two reusable shm buffers and its element tree. It draws only
    // when something changed and no frame callback is outstanding, so at most once per loop pass. When
    // another window shows the very picture it would draw (the same tree on an output of the same size and
    // scale), it shows that window's buffer instead of drawing and holding a copy.
    //
    // A tree whose first root child is a plain fill over the whole window (a translucent backdrop) is shown
    // in two surfaces when the compositor can scale and stack them: the layer surface carries the fill as a
    // 1x1 buffer stretched by a viewport, and a subsurface carries the rest of the tree, only as large as what
    // the other root children cover. Compositing one over the other gives the same picture as painting both
    // into one buffer, at a fraction of the memory and of the pixels to clear and upload.
    class CLayerWindow : public IWindow, public IElementHost, public std::enable_shared_from_this<CLayerWindow> {
    public:
        CLayerWindow(Zorbutils::Memory::CSharedPointer<CWaylandBackend> backend, CWindowBuilder::SOptions options);
        ~CLayerWindow() override;
        CLayerWindow(const CLayerWindow&)            = delete;
        CLayerWindow& operator=(const CLayerWindow&) = delete;

        void                      open() override;
        void                      close() override;
        bool                      isOpen() const override { return m_surface != nullptr; }
        Zorbutils::Math::Vector2D logicalSize() const override { return m_logicalSize; }

        void     requestRedraw() override { m_dirty = true; }
        CPalette palette() const override;

        // For the backend.
        // The layer surface, or the subsurface carrying the panel.
        bool ownsSurface(const wl_surface* surface) const;
        bool usesOutput(const CWaylandOutput* output) const;
        void outputGone(const CWaylandOutput* output);
        bool needsRender() const;
        void render();
        // The buffer the window's picture (the panel's, when split) is shown in now; null before the first.
        const std::shared_ptr<CShmBuffer>& shownPicture() const { return m_buffers.shown(); }
        // Surface-local px of whichever of our surfaces the pointer is over.
        void pointerEnter(const wl_surface* surface, Zorbutils::Math::Vector2D pos);
        void pointerMotion(Zorbutils::Math::Vector2D pos);
        void pointerLeave();
        void pointerButton(uint32_t button, bool pressed);
        void pointerAxis(bool vertical, double value);
        // Touch points on our surfaces (surface-local px of the surface the point went down on).
        void touchDown(const wl_surface* surface, int32_t id, Zorbutils::Math::Vector2D pos);
        void touchMotion(int32_t id, Zorbutils::Math::Vector2D pos);
        void touchUp(int32_t id);
        void touchCancel();
        // The keyboard entered one of our surfaces; false when the window does not take the keys.
        bool keyboardEnter();
        // A key pressed while one of our surfaces has the keyboard.
        void keyPress(const SKeyEvent& key);

        // Listener entry points.
        void onConfigure(uint32_t serial, uint32_t width, uint32_t height);
        void onClosed();
        void onFrameDone();
        void onSurfaceEnter(wl_output* output);
        void onSurfaceLeave(wl_output* output);

    private:
        // Integer logical px.
        struct SPixelRect {
            int  x = 0, y = 0, w = 0, h = 0;
            bool empty() const { return w <= 0 || h <= 0; }
            bool operator==(const SPixelRect&) const = default;
        };

        // The root's backdrop and where the rest of the tree paints, when the tree and the compositor allow
        // showing them apart.
        struct SSplit {
            const CRectangleElement* backdrop = nullptr;
            SPixelRect               panel;
        };

        void                  destroySurfaces();
        std::optional<SSplit> splitLayout();
        SPixelRect            panelRect(const CRectangleElement& backdrop);
        // Attach a frame to the surfaces (the caller commits the layer surface); false when every buffer is
        // still held by the compositor.
        bool renderWhole(int32_t scale);
        bool renderSplit(const SSplit& split, int32_t scale);
        // The picture in a buffer: one another window shows already, else drawn now (`rect`'s part of the
        // tree, without `omitted`); null when every buffer is still held.
        CShmBuffer* pictureBuffer(int width, int height, int32_t scale, const SPixelRect& rect, const IElement* omitted);
        // Held until the compositor takes the commit that attaches it.
        void sent(const std::shared_ptr<CShmBuffer>& buffer);
        void attachFill(CShmBuffer& buffer, const CZorbColor& fill);
        void attachPanel(CShmBuffer& buffer, const SPixelRect& rect, int32_t scale);
        // Back to one surface holding everything.
        void dropSplit();
        // Window px of a touch point: the panel's points start at its place in the window.
        Zorbutils::Math::Vector2D touchPosition(int32_t id, Zorbutils::Math::Vector2D pos) const;
        // A press on the window (a click or a tap): what asks for keys on demand.
        void userPressed();
        // A window that has not drawn for SETTLE_TIME lets go of the buffers it no longer shows: while it
        // changes, a second buffer saves waiting for the compositor to release the first; once it is still,
        // that buffer is only memory.
        void armSettle(std::chrono::nanoseconds delay);
        void settle();
        // The compositor ended the window: tear down and tell whoever listens.
        void        finish(const char* why);
        int32_t     currentScale() const;
        std::string outputLabel() const;

        Zorbutils::Memory::CSharedPointer<CWaylandBackend> m_backend;
        CWindowBuilder::SOptions                           m_options;
        Zorbutils::Memory::CWeakPointer<CWaylandOutput>    m_output;
        std::unique_ptr<CElementTree>                      m_tree;

        wl_surface*             m_surface       = nullptr;
        zwlr_layer_surface_v1*  m_layerSurface  = nullptr;
        wl_callback*            m_frameCallback = nullptr;
        std::vector<wl_output*> m_enteredOutputs;
        // The whole window's picture, or the panel's when split.
        CShmBufferPool m_buffers{2};
        // Split: the 1x1 fill; a second one only while the first is held and the colour changed.
        CShmBufferPool m_fillBuffers{2};
        // Attached by the last commit, until its frame callback comes.
        std::vector<std::shared_ptr<CShmBuffer>> m_sent;

        wl_surface*    m_panelSurface    = nullptr;
        wl_subsurface* m_panelSubsurface = nullptr;
        wp_viewport*   m_viewport        = nullptr;
        // What the split surfaces show: the fill's colour, the panel's place (once it has one) and its buffer scale.
        std::optional<CZorbColor> m_shownFill;
        Zorbutils::Math::Vector2D m_viewportSize;
        std::optional<SPixelRect> m_panelShown;
        int32_t                   m_panelScale     = 1;
        bool                      m_pointerOnPanel = false;

        Zorbutils::Memory::CAtomicSharedPointer<CTimer> m_settleTimer;
        std::chrono::steady_clock::time_point           m_lastFrame;
        // Settle checks since the last frame that found a buffer still held by the compositor.
        int m_settleTries = 0;

        Zorbutils::Math::Vector2D m_logicalSize;
        // The layer surface's buffer scale, and the scale the tree was last painted at.
        int32_t  m_bufferScale = 1;
        int32_t  m_paintScale  = 1;
        bool     m_configured  = false;
        bool     m_dirty       = true;
        bool     m_finished    = false;
        uint64_t m_frames      = 0;
        // Keys on demand: pressed since the keyboard last came, and whether keys that came unasked were handed back.
        bool m_pressedForKeys = false;
        bool m_keysHandedBack = false;
        // Touch points that went down on the panel's surface.
        std::vector<int32_t> m_touchesOnPanel;
    };
}
