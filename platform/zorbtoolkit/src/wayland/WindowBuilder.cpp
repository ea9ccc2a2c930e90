// SPDX-License-Identifier: MIT
#include "LayerWindow.hpp"
#include "WaylandBackend.hpp"

#include <zorbtoolkit/Window.hpp>

#include <cmath>

namespace Zorbtoolkit {
    using namespace Zorbutils;

    namespace {
        // One bit per edge, combined with |: a bar across the top is 1 | 4 | 8 = 13.
        constexpr uint32_t ANCHOR_TOP    = 1;
        constexpr uint32_t ANCHOR_BOTTOM = 2;
        constexpr uint32_t ANCHOR_LEFT   = 4;
        constexpr uint32_t ANCHOR_RIGHT  = 8;
        constexpr uint32_t LAYER_OVERLAY = 3;

        // The compositor ends the whole connection on a bad request; refuse those here instead.
        const char* invalidReason(const CWindowBuilder::SOptions& o) {
            // The first rule broken decides the message, and null means the options passed. The
            // returned texts are string literals, so the caller frees nothing.
            if (o.type != WINDOW_TYPE_LAYER) return "only window type 2 (layer surface) is supported";
            if (o.layer > LAYER_OVERLAY) return "layer must be 0 to 3";
            if (o.anchor & ~(ANCHOR_TOP | ANCHOR_BOTTOM | ANCHOR_LEFT | ANCHOR_RIGHT))
                return "anchor has bits beyond top|bottom|left|right";
            // NaN compares false with everything, so the range checks alone would let it through;
            // isfinite catches it.
            if (!std::isfinite(o.size.x) || !std::isfinite(o.size.y) || o.size.x < 0 || o.size.y < 0 || o.size.x > INT32_MAX ||
                o.size.y > INT32_MAX)
                return "preferred size out of range";
            // Anything below 1 counts as 0, so 0.5 needs both edges as well. Both bits must be
            // set: anchor 13 masks to 12 and passes, while 5 (top and left) masks to 4 and is
            // refused.
            if (o.size.x < 1 && (o.anchor & (ANCHOR_LEFT | ANCHOR_RIGHT)) != (ANCHOR_LEFT | ANCHOR_RIGHT))
                return "width 0 needs anchors on the left and the right";
            if (o.size.y < 1 && (o.anchor & (ANCHOR_TOP | ANCHOR_BOTTOM)) != (ANCHOR_TOP | ANCHOR_BOTTOM))
                return "height 0 needs anchors at the top and the bottom";
            if (o.keyboardInteractivity > KEYBOARD_INTERACTIVITY_ON_DEMAND) return "keyboard interactivity must be 0 to 2";
            return nullptr;
        }
    }

    Memory::CSharedPointer<CWindowBuilder> CWindowBuilder::begin() {
        auto builder    = Memory::makeShared<CWindowBuilder>();
        // The setters return m_self.lock(), so without this a chained call would get null.
        builder->m_self = builder;
        return builder;
    }

    // Null is allowed: commence() then falls back to the current backend.
    Memory::CSharedPointer<CWindowBuilder> CWindowBuilder::backend(Memory::CSharedPointer<IBackend> backend) {
        m_backend = std::move(backend);
        return m_self.lock();
    }

    // Like the other setters, this stores the value unchecked; createWindow() judges the options
    // as a whole, so the order of calls does not matter.
    Memory::CSharedPointer<CWindowBuilder> CWindowBuilder::type(uint8_t type) {
        m_options.type = type;
        return m_self.lock();
    }

    Memory::CSharedPointer<CWindowBuilder> CWindowBuilder::prefferedOutput(Memory::CSharedPointer<IOutput> output) {
        m_options.output = std::move(output);
        return m_self.lock();
    }

    Memory::CSharedPointer<CWindowBuilder> CWindowBuilder::anchor(uint32_t anchor) {
        m_options.anchor = anchor;
        return m_self.lock();
    }

    Memory::CSharedPointer<CWindowBuilder> CWindowBuilder::layer(uint32_t layer) {
        m_options.layer = layer;
        return m_self.lock();
    }

    Memory::CSharedPointer<CWindowBuilder> CWindowBuilder::preferredSize(Math::Vector2D size) {
        m_options.size = size;
        return m_self.lock();
    }

    Memory::CSharedPointer<CWindowBuilder> CWindowBuilder::exclusiveZone(int32_t zone) {
        m_options.exclusiveZone = zone;
        return m_self.lock();
    }

    Memory::CSharedPointer<CWindowBuilder> CWindowBuilder::appClass(std::string appClass) {
        m_options.appClass = std::move(appClass);
        return m_self.lock();
    }

    Memory::CSharedPointer<CWindowBuilder> CWindowBuilder::keyboardInteractivity(uint32_t mode) {
        m_options.keyboardInteractivity = mode;
        return m_self.lock();
    }

    // Null when no backend is alive or the backend refuses the options. The options are not used
    // up, so a second call asks for another window with the same ones.
    Memory::CSharedPointer<IWindow> CWindowBuilder::commence() {
        if (m_backend) return m_backend->createWindow(m_options);
        auto backend = CWaylandBackend::current();
        return backend ? backend->createWindow(m_options) : nullptr;
    }

    Memory::CSharedPointer<IWindow> CWaylandBackend::createWindow(const CWindowBuilder::SOptions& options) {
        if (const char* why = invalidReason(options)) {
            m_log(CLI::LOG_ERR, "CWindowBuilder::commence: {}", why);
            return nullptr;
        }
        // A copy, so that lowering the keyboard mode below touches this window only and the
        // builder keeps what it was given.
        CWindowBuilder::SOptions given = options;
        // Keys on demand only come from a click; a compositor that cannot give them that way gives none.
        if (given.keyboardInteractivity == KEYBOARD_INTERACTIVITY_ON_DEMAND && layerShellVersion() < 4) {
            m_log(CLI::LOG_DEBUG,
                  "CWindowBuilder::commence: the layer shell (version {}) has no keyboard focus on demand; {} takes no keys",
                  layerShellVersion(), given.appClass);
            given.keyboardInteractivity = KEYBOARD_INTERACTIVITY_NONE;
        }
        // shared_from_this() needs a backend that is already owned by a shared pointer; on any
        // other it throws.
        auto window = Memory::makeShared<CLayerWindow>(shared_from_this(), given);
        // The backend's window list holds weak pointers, so registering does not keep the window
        // alive; the caller has to hold the returned pointer.
        registerWindow(window);
        return window;
    }
}
