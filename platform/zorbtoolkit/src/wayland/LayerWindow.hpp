#pragma once

#include "ShmBuffer.hpp"

#include <zorbtoolkit/ElementTree.hpp>
#include <zorbtoolkit/Window.hpp>

#include <memory>
#include <vector>

struct wl_surface;
struct wl_callback;
struct wl_output;
struct zwlr_layer_surface_v1;

namespace Zorbtoolkit {
    class CWaylandBackend;
    class CWaylandOutput;

    // A layer-shell window: its surface, two reusable shm buffers and its element tree. It draws only
    // when something changed and no frame callback is outstanding, so at most once per loop pass.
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

        void                      requestRedraw() override { m_dirty = true; }
        CPalette                  palette() const override;

        // For the backend.
        wl_surface*               surface() const { return m_surface; }
        bool                      usesOutput(const CWaylandOutput* output) const;
        void                      outputGone(const CWaylandOutput* output);
        bool                      needsRender() const;
        void                      render();
        void                      pointerMotion(Zorbutils::Math::Vector2D pos);
        void                      pointerLeave();
        void                      pointerButton(uint32_t button, bool pressed);
        void                      pointerAxis(bool vertical, double value);

        // Listener entry points.
        void                      onConfigure(uint32_t serial, uint32_t width, uint32_t height);
        void                      onClosed();
        void                      onFrameDone();
        void                      onSurfaceEnter(wl_output* output);
        void                      onSurfaceLeave(wl_output* output);

    private:
        void                      destroySurfaces();
        // The compositor ended the window: tear down and tell whoever listens.
        void                      finish(const char* why);
        int32_t                   currentScale() const;
        CShmBuffer*               freeBuffer(int width, int height);
        std::string               outputLabel() const;

        Zorbutils::Memory::CSharedPointer<CWaylandBackend> m_backend;
        CWindowBuilder::SOptions                           m_options;
        Zorbutils::Memory::CWeakPointer<CWaylandOutput>    m_output;
        std::unique_ptr<CElementTree>                      m_tree;

        wl_surface*                                        m_surface       = nullptr;
        zwlr_layer_surface_v1*                             m_layerSurface  = nullptr;
        wl_callback*                                       m_frameCallback = nullptr;
        std::vector<wl_output*>                            m_enteredOutputs;
        std::vector<std::unique_ptr<CShmBuffer>>           m_buffers;

        Zorbutils::Math::Vector2D                          m_logicalSize;
        int32_t                                            m_bufferScale = 1;
        bool                                               m_configured  = false;
        bool                                               m_dirty       = true;
        bool                                               m_finished    = false;
        uint64_t                                           m_frames      = 0;
    };
}
