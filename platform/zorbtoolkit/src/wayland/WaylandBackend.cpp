#include "WaylandBackend.hpp"

#include "LayerWindow.hpp"
#include "WaylandOutput.hpp"
#include "render/TextLayout.hpp"

#include "viewporter-client-protocol.h"
#include "wlr-layer-shell-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"
#include <wayland-client.h>
#include <wayland-cursor.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>

namespace Zorbtoolkit {
    using namespace Zorbutils;

    namespace {
        // Highest versions whose events we handle.
        constexpr uint32_t COMPOSITOR_VERSION  = 4;
        constexpr uint32_t LAYER_SHELL_VERSION = 4;
        constexpr uint32_t OUTPUT_VERSION      = 4;
        constexpr uint32_t XDG_OUTPUT_VERSION  = 3;
        constexpr uint32_t SEAT_VERSION        = 5;
        constexpr int      CURSOR_SIZE         = 24;

        Memory::CWeakPointer<CWaylandBackend> g_current;

        CWaylandBackend* self(void* data) {
            return static_cast<CWaylandBackend*>(data);
        }

        const wl_registry_listener REGISTRY_LISTENER = {
            .global        = [](void* data, wl_registry* registry, uint32_t name, const char* interface,
                         uint32_t version) { self(data)->onGlobal(registry, name, interface, version); },
            .global_remove = [](void* data, wl_registry*, uint32_t name) { self(data)->onGlobalRemove(name); },
        };

        const wl_seat_listener SEAT_LISTENER = {
            .capabilities = [](void* data, wl_seat*, uint32_t caps) { self(data)->onSeatCapabilities(caps); },
            .name         = [](void*, wl_seat*, const char*) {},
        };

        const wl_pointer_listener POINTER_LISTENER = {
            .enter         = [](void* data, wl_pointer*, uint32_t serial, wl_surface* surface, wl_fixed_t x,
                        wl_fixed_t y) { self(data)->onPointerEnter(serial, surface, wl_fixed_to_double(x), wl_fixed_to_double(y)); },
            .leave         = [](void* data, wl_pointer*, uint32_t, wl_surface* surface) { self(data)->onPointerLeave(surface); },
            .motion        = [](void* data, wl_pointer*, uint32_t, wl_fixed_t x,
                         wl_fixed_t y) { self(data)->onPointerMotion(wl_fixed_to_double(x), wl_fixed_to_double(y)); },
            .button        = [](void* data, wl_pointer*, uint32_t, uint32_t, uint32_t button,
                         uint32_t state) { self(data)->onPointerButton(button, state == WL_POINTER_BUTTON_STATE_PRESSED); },
            .axis          = [](void* data, wl_pointer*, uint32_t, uint32_t axis,
                       wl_fixed_t value) { self(data)->onPointerAxis(axis, wl_fixed_to_double(value)); },
            .frame         = [](void*, wl_pointer*) {},
            .axis_source   = [](void*, wl_pointer*, uint32_t) {},
            .axis_stop     = [](void*, wl_pointer*, uint32_t, uint32_t) {},
            .axis_discrete = [](void*, wl_pointer*, uint32_t, int32_t) {},
            .axis_value120 = [](void*, wl_pointer*, uint32_t, int32_t) {},
        };

        bool is(const char* interface, const wl_interface& wanted) {
            return std::strcmp(interface, wanted.name) == 0;
        }
    }

    Memory::CSharedPointer<IBackend> IBackend::createWithData(const SBackendCreationData& data) {
        return CWaylandBackend::create(data);
    }

    Memory::CSharedPointer<CWaylandBackend> CWaylandBackend::create(const SBackendCreationData& data) {
        auto backend   = Memory::makeShared<CWaylandBackend>();
        backend->m_log = CLog{data.logConnection};
        if (!backend->connect()) return nullptr;
        g_current = backend;
        return backend;
    }

    Memory::CSharedPointer<CWaylandBackend> CWaylandBackend::current() {
        return g_current.lock();
    }

    bool CWaylandBackend::connect() {
        m_palette = CPalette::defaultPalette();

        m_timers = std::make_unique<CTimerQueue>();
        if (!m_timers->valid()) {
            m_log(CLI::LOG_ERR, "IBackend::createWithData: timerfd_create failed: {}", strerror(errno));
            return false;
        }

        m_display = wl_display_connect(nullptr);
        if (!m_display) {
            const char* name = getenv("WAYLAND_DISPLAY");
            m_log(CLI::LOG_ERR, "IBackend::createWithData: cannot connect to the Wayland display {}: {}",
                  name ? name : "(WAYLAND_DISPLAY unset)", strerror(errno));
            return false;
        }

        // Before anything waits on the compositor: the font set-up runs meanwhile.
        prepareFonts();

        m_registry = wl_display_get_registry(m_display);
        wl_registry_add_listener(m_registry, &REGISTRY_LISTENER, this);
        if (wl_display_roundtrip(m_display) < 0) {
            logDisplayError("IBackend::createWithData");
            return false;
        }

        const char* missing = !m_compositor ? "wl_compositor" : !m_shm ? "wl_shm" : !m_layerShell ? "zwlr_layer_shell_v1" : nullptr;
        if (missing) {
            m_log(CLI::LOG_ERR, "IBackend::createWithData: the compositor offers no {}", missing);
            return false;
        }

        // Second round: the outputs' names, modes and scales, and the seat's capabilities.
        if (wl_display_roundtrip(m_display) < 0) {
            logDisplayError("IBackend::createWithData");
            return false;
        }
        m_log(CLI::LOG_DEBUG, "IBackend::createWithData: connected, {} output(s), viewporter {}, subcompositor {}", currentOutputs().size(),
              m_viewporter ? "yes" : "no", m_subcompositor ? "yes" : "no");
        return true;
    }

    CWaylandBackend::~CWaylandBackend() {
        // Outputs may be held by the program past us; leave them inert, not dangling.
        for (const auto& o : m_outputs)
            o->release();
        m_outputs.clear();
        if (m_pointer) wl_pointer_destroy(m_pointer);
        if (m_cursorSurface) wl_surface_destroy(m_cursorSurface);
        if (m_cursorTheme) wl_cursor_theme_destroy(m_cursorTheme);
        if (m_seat) wl_seat_destroy(m_seat);
        if (m_xdgOutputManager) zxdg_output_manager_v1_destroy(m_xdgOutputManager);
        if (m_viewporter) wp_viewporter_destroy(m_viewporter);
        if (m_subcompositor) wl_subcompositor_destroy(m_subcompositor);
        if (m_layerShell) zwlr_layer_shell_v1_destroy(m_layerShell);
        if (m_shm) wl_shm_destroy(m_shm);
        if (m_compositor) wl_compositor_destroy(m_compositor);
        if (m_registry) wl_registry_destroy(m_registry);
        if (m_display) {
            // Best effort: our surfaces go away with the connection anyway.
            wl_display_flush(m_display);
            wl_display_disconnect(m_display);
        }
    }

    void CWaylandBackend::onGlobal(wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
        auto bind = [&](const wl_interface& iface, uint32_t max) {
            return wl_registry_bind(registry, name, &iface, std::min(version, max));
        };

        if (is(interface, wl_compositor_interface) && !m_compositor)
            m_compositor = static_cast<wl_compositor*>(bind(wl_compositor_interface, COMPOSITOR_VERSION));
        else if (is(interface, wl_shm_interface) && !m_shm)
            m_shm = static_cast<wl_shm*>(bind(wl_shm_interface, 1));
        else if (is(interface, zwlr_layer_shell_v1_interface) && !m_layerShell)
            m_layerShell = static_cast<zwlr_layer_shell_v1*>(bind(zwlr_layer_shell_v1_interface, LAYER_SHELL_VERSION));
        else if (is(interface, wp_viewporter_interface) && !m_viewporter)
            m_viewporter = static_cast<wp_viewporter*>(bind(wp_viewporter_interface, 1));
        else if (is(interface, wl_subcompositor_interface) && !m_subcompositor)
            m_subcompositor = static_cast<wl_subcompositor*>(bind(wl_subcompositor_interface, 1));
        else if (is(interface, zxdg_output_manager_v1_interface) && !m_xdgOutputManager) {
            m_xdgOutputManager = static_cast<zxdg_output_manager_v1*>(bind(zxdg_output_manager_v1_interface, XDG_OUTPUT_VERSION));
            for (const auto& o : m_outputs)
                o->bindXdgOutput(m_xdgOutputManager);
        } else if (is(interface, wl_seat_interface) && !m_seat) {
            // One seat is all an overlay needs; the first is the default one.
            m_seatVersion = std::min(version, SEAT_VERSION);
            m_seat        = static_cast<wl_seat*>(bind(wl_seat_interface, SEAT_VERSION));
            m_seatName    = name;
            wl_seat_add_listener(m_seat, &SEAT_LISTENER, this);
        } else if (is(interface, wl_output_interface)) {
            const uint32_t v      = std::min(version, OUTPUT_VERSION);
            auto*          output = static_cast<wl_output*>(bind(wl_output_interface, OUTPUT_VERSION));
            auto           o      = Memory::makeShared<CWaylandOutput>(this, output, name, v);
            o->bindXdgOutput(m_xdgOutputManager);
            m_outputs.emplace_back(std::move(o));
        }
    }

    void CWaylandBackend::onGlobalRemove(uint32_t name) {
        if (m_seat && name == m_seatName) {
            onSeatCapabilities(0);
            wl_seat_destroy(m_seat);
            m_seat = nullptr;
            return;
        }

        auto it = std::ranges::find_if(m_outputs, [&](const auto& o) { return o->globalName() == name; });
        if (it == m_outputs.end()) return;
        // Held here while the program's handlers run: they may drop the last other reference.
        auto output = *it;
        m_outputs.erase(it);
        m_log(CLI::LOG_DEBUG, "CWaylandBackend: output {} removed", output->name().empty() ? std::to_string(name) : output->name());

        if (output->announced()) output->removed.emit();
        for (const auto& w : liveWindows())
            if (w->usesOutput(output.get())) w->outputGone(output.get());
        output->release();
    }

    void CWaylandBackend::announceOutput(uint32_t globalName) {
        auto it = std::ranges::find_if(m_outputs, [&](const auto& o) { return o->globalName() == globalName; });
        if (it == m_outputs.end() || (*it)->announced()) return;
        auto output = *it;
        output->markAnnounced();
        m_log(CLI::LOG_DEBUG, "CWaylandBackend: new output {} ({}x{}, scale {})", output->name(), output->modeSize().x,
              output->modeSize().y, output->scale());
        newOutput.emit(output);
    }

    void CWaylandBackend::outputChanged(uint32_t globalName) {
        auto output = std::ranges::find_if(m_outputs, [&](const auto& o) { return o->globalName() == globalName; });
        if (output == m_outputs.end()) return;
        for (const auto& w : liveWindows())
            if (w->usesOutput(output->get())) w->requestRedraw();
    }

    std::vector<Memory::CSharedPointer<IOutput>> CWaylandBackend::currentOutputs() const {
        std::vector<Memory::CSharedPointer<IOutput>> result;
        for (const auto& o : m_outputs)
            if (o->announced()) result.emplace_back(o);
        return result;
    }

    Memory::CSharedPointer<CWaylandOutput> CWaylandBackend::findOutput(const Memory::CSharedPointer<IOutput>& output) const {
        auto it = std::ranges::find_if(m_outputs, [&](const auto& o) { return o.get() == output.get(); });
        return it == m_outputs.end() ? nullptr : *it;
    }

    Memory::CSharedPointer<CWaylandOutput> CWaylandBackend::findOutput(wl_output* output) const {
        auto it = std::ranges::find_if(m_outputs, [&](const auto& o) { return o->wlOutput() == output; });
        return it == m_outputs.end() ? nullptr : *it;
    }

    void CWaylandBackend::registerWindow(const Memory::CSharedPointer<CLayerWindow>& window) {
        std::erase_if(m_windows, [](const auto& w) { return w.expired(); });
        m_windows.emplace_back(window);
    }

    std::vector<Memory::CSharedPointer<CLayerWindow>> CWaylandBackend::liveWindows() {
        std::vector<Memory::CSharedPointer<CLayerWindow>> result;
        std::erase_if(m_windows, [](const auto& w) { return w.expired(); });
        for (const auto& w : m_windows)
            if (auto locked = w.lock()) result.emplace_back(std::move(locked));
        return result;
    }

    Memory::CSharedPointer<CLayerWindow> CWaylandBackend::windowFor(wl_surface* surface) {
        if (!surface) return nullptr;
        for (auto& w : liveWindows())
            if (w->ownsSurface(surface)) return w;
        return nullptr;
    }

    // ---- seat and pointer ----

    void CWaylandBackend::onSeatCapabilities(uint32_t caps) {
        const bool hasPointer = caps & WL_SEAT_CAPABILITY_POINTER;
        if (hasPointer && !m_pointer) {
            m_pointer = wl_seat_get_pointer(m_seat);
            wl_pointer_add_listener(m_pointer, &POINTER_LISTENER, this);
            m_log(CLI::LOG_TRACE, "CWaylandBackend: seat gained a pointer");
        } else if (!hasPointer && m_pointer) {
            if (auto focus = m_pointerFocus.lock()) focus->pointerLeave();
            m_pointerFocus.reset();
            if (m_seatVersion >= WL_POINTER_RELEASE_SINCE_VERSION)
                wl_pointer_release(m_pointer);
            else
                wl_pointer_destroy(m_pointer);
            m_pointer = nullptr;
            m_log(CLI::LOG_TRACE, "CWaylandBackend: seat lost its pointer");
        }
    }

    void CWaylandBackend::setCursor(uint32_t serial) {
        if (!m_cursorTheme) {
            m_cursorTheme = wl_cursor_theme_load(nullptr, CURSOR_SIZE, m_shm);
            if (!m_cursorTheme) return;
        }
        wl_cursor* cursor = wl_cursor_theme_get_cursor(m_cursorTheme, "left_ptr");
        if (!cursor || cursor->image_count == 0) return;
        wl_cursor_image* image  = cursor->images[0];
        wl_buffer*       buffer = wl_cursor_image_get_buffer(image);
        if (!buffer) return;
        if (!m_cursorSurface) m_cursorSurface = wl_compositor_create_surface(m_compositor);
        wl_surface_attach(m_cursorSurface, buffer, 0, 0);
        wl_surface_damage(m_cursorSurface, 0, 0, static_cast<int32_t>(image->width), static_cast<int32_t>(image->height));
        wl_surface_commit(m_cursorSurface);
        wl_pointer_set_cursor(m_pointer, serial, m_cursorSurface, static_cast<int32_t>(image->hotspot_x),
                              static_cast<int32_t>(image->hotspot_y));
    }

    // Each handler holds the focused window while it dispatches: a click may release the window's last
    // outside reference, and it must only be destroyed once the element tree has returned.
    void CWaylandBackend::onPointerEnter(uint32_t serial, wl_surface* surface, double x, double y) {
        auto window    = windowFor(surface);
        m_pointerFocus = window;
        if (!window) return;
        setCursor(serial);
        window->pointerEnter(surface, {x, y});
    }

    void CWaylandBackend::onPointerLeave(wl_surface* /*surface*/) {
        auto window = m_pointerFocus.lock();
        m_pointerFocus.reset();
        if (window) window->pointerLeave();
    }

    void CWaylandBackend::onPointerMotion(double x, double y) {
        if (auto window = m_pointerFocus.lock()) window->pointerMotion({x, y});
    }

    void CWaylandBackend::onPointerButton(uint32_t button, bool pressed) {
        if (auto window = m_pointerFocus.lock()) window->pointerButton(button, pressed);
    }

    void CWaylandBackend::onPointerAxis(uint32_t axis, double value) {
        if (auto window = m_pointerFocus.lock()) window->pointerAxis(axis == WL_POINTER_AXIS_VERTICAL_SCROLL, value);
    }

    // ---- loop ----

    Memory::CAtomicSharedPointer<CTimer> CWaylandBackend::addTimer(std::chrono::nanoseconds interval, CTimer::Callback callback, void* data,
                                                                   bool repeat) {
        return m_timers->add(interval, std::move(callback), data, repeat);
    }

    void CWaylandBackend::addIdleCallback(std::function<void()> callback) {
        if (callback) m_idle.emplace_back(std::move(callback));
    }

    void CWaylandBackend::terminate() {
        m_terminate = true;
    }

    CPalette CWaylandBackend::currentPalette() const {
        return m_palette;
    }

    // Colours are read again on every paint, so the next redraw of each window shows the new ones.
    void CWaylandBackend::setPalette(const CPalette& palette) {
        m_palette = palette;
    }

    bool CWaylandBackend::runLoop() {
        // Callbacks may release every outside reference to us; we end this call first.
        auto keepAlive = shared_from_this();
        if (m_broken) return false;

        m_terminate = false;
        while (!m_terminate) {
            runIdleCallbacks();
            if (m_terminate) break;
            renderWindows();
            if (!pumpOnce()) {
                m_broken = true;
                return false;
            }
        }
        // Let the compositor see what the last callbacks did (closed windows) before we return.
        if (!flushDisplay()) {
            logDisplayError("CWaylandBackend::runLoop");
            m_broken = true;
        }
        return true;
    }

    void CWaylandBackend::runIdleCallbacks() {
        // Swap out first: callbacks added from here wait for the next pass.
        auto pending = std::move(m_idle);
        m_idle.clear();
        for (auto& callback : pending)
            callback();
    }

    void CWaylandBackend::renderWindows() {
        for (const auto& w : liveWindows())
            if (w->needsRender()) w->render();
    }

    void CWaylandBackend::flushSoon() {
        // EAGAIN (a full socket) and errors alike are left to flushDisplay, which waits or reports.
        if (m_display) wl_display_flush(m_display);
    }

    bool CWaylandBackend::flushDisplay() {
        const int fd = wl_display_get_fd(m_display);
        while (wl_display_flush(m_display) < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return false;
            // The socket is full: wait until the compositor has read some of it.
            pollfd pfd{.fd = fd, .events = POLLOUT, .revents = 0};
            if (poll(&pfd, 1, -1) < 0 && errno != EINTR) return false;
            if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
        }
        return true;
    }

    bool CWaylandBackend::pumpOnce() {
        while (wl_display_prepare_read(m_display) != 0) {
            if (wl_display_dispatch_pending(m_display) < 0) {
                logDisplayError("CWaylandBackend::runLoop");
                return false;
            }
        }
        if (!flushDisplay()) {
            wl_display_cancel_read(m_display);
            logDisplayError("CWaylandBackend::runLoop");
            return false;
        }
        if (!m_timers->arm()) m_log(CLI::LOG_ERR, "CWaylandBackend::runLoop: timerfd_settime failed: {}", strerror(errno));

        pollfd fds[2] = {
            {.fd = wl_display_get_fd(m_display), .events = POLLIN, .revents = 0},
            {.fd = m_timers->fd(), .events = POLLIN, .revents = 0},
        };
        // Idle work queued during this pass must not wait for an event.
        const int timeout = m_idle.empty() ? -1 : 0;
        if (poll(fds, 2, timeout) < 0) {
            wl_display_cancel_read(m_display);
            if (errno == EINTR) return true;
            m_log(CLI::LOG_ERR, "CWaylandBackend::runLoop: poll failed: {}", strerror(errno));
            return false;
        }

        if (fds[0].revents & POLLIN) {
            if (wl_display_read_events(m_display) < 0) {
                logDisplayError("CWaylandBackend::runLoop");
                return false;
            }
        } else {
            wl_display_cancel_read(m_display);
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                m_log(CLI::LOG_ERR, "CWaylandBackend::runLoop: the compositor closed the connection");
                return false;
            }
        }
        if (wl_display_dispatch_pending(m_display) < 0) {
            logDisplayError("CWaylandBackend::runLoop");
            return false;
        }
        if (fds[1].revents & POLLIN) m_timers->dispatch();
        return true;
    }

    void CWaylandBackend::logDisplayError(const char* where) {
        const int err = m_display ? wl_display_get_error(m_display) : errno;
        if (err == EPROTO) {
            const wl_interface* iface = nullptr;
            uint32_t            id    = 0;
            const uint32_t      code  = wl_display_get_protocol_error(m_display, &iface, &id);
            m_log(CLI::LOG_ERR, "{}: protocol error {} on {}#{}", where, code, iface ? iface->name : "?", id);
            return;
        }
        m_log(CLI::LOG_ERR, "{}: display connection lost: {}", where, strerror(err ? err : errno));
    }
}
