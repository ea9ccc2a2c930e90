// SPDX-License-Identifier: MIT
#include "WaylandBackend.hpp"

#include "LayerWindow.hpp"
#include "WaylandOutput.hpp"
#include "render/TextLayout.hpp"

#include "viewporter-client-protocol.h"
#include "wlr-layer-shell-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"
#include <wayland-client.h>
#include <wayland-cursor.h>
#include <xkbcommon/xkbcommon.h>

#include <zorbutils/ScopeGuard.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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

        // A display that takes nothing of what we send for this long counts as lost.
        constexpr std::chrono::seconds UNWRITABLE_LIMIT{5};

        // Weak, so that current() does not keep alive a backend the program has let go of.
        Memory::CWeakPointer<CWaylandBackend> g_current;

        CWaylandBackend* self(void* data) {
            return static_cast<CWaylandBackend*>(data);
        }

        const wl_registry_listener REGISTRY_LISTENER = {
            .global        = [](void* data, wl_registry* registry, uint32_t name, const char* interface,
                         uint32_t version) { self(data)->onGlobal(registry, name, interface, version); },
            .global_remove = [](void* data, wl_registry*, uint32_t name) { self(data)->onGlobalRemove(name); },
        };

        // libwayland aborts on an event whose handler is null, so events of no interest still get
        // an empty one, here and in the listeners below.
        const wl_seat_listener SEAT_LISTENER = {
            .capabilities = [](void* data, wl_seat*, uint32_t caps) { self(data)->onSeatCapabilities(caps); },
            .name         = [](void*, wl_seat*, const char*) {},
        };

        // Coordinates arrive in 24.8 fixed point and are passed on as doubles: a raw 2688 is 10.5
        // px.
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

        const wl_touch_listener TOUCH_LISTENER = {
            .down        = [](void* data, wl_touch*, uint32_t, uint32_t, wl_surface* surface, int32_t id, wl_fixed_t x,
                       wl_fixed_t y) { self(data)->onTouchDown(surface, id, wl_fixed_to_double(x), wl_fixed_to_double(y)); },
            .up          = [](void* data, wl_touch*, uint32_t, uint32_t, int32_t id) { self(data)->onTouchUp(id); },
            .motion      = [](void* data, wl_touch*, uint32_t, int32_t id, wl_fixed_t x,
                         wl_fixed_t y) { self(data)->onTouchMotion(id, wl_fixed_to_double(x), wl_fixed_to_double(y)); },
            .frame       = [](void*, wl_touch*) {},
            .cancel      = [](void* data, wl_touch*) { self(data)->onTouchCancel(); },
            .shape       = [](void*, wl_touch*, int32_t, wl_fixed_t, wl_fixed_t) {},
            .orientation = [](void*, wl_touch*, int32_t, wl_fixed_t) {},
        };

        // The array in the enter event lists keys that are already down. It is ignored, so a key
        // pressed before the window had the keyboard does not act on it.
        const wl_keyboard_listener KEYBOARD_LISTENER = {
            .keymap    = [](void* data, wl_keyboard*, uint32_t format, int32_t fd,
                         uint32_t size) { self(data)->onKeyboardKeymap(format, fd, size); },
            .enter     = [](void* data, wl_keyboard*, uint32_t, wl_surface* surface, wl_array*) { self(data)->onKeyboardEnter(surface); },
            .leave     = [](void* data, wl_keyboard*, uint32_t, wl_surface*) { self(data)->onKeyboardLeave(); },
            .key       = [](void* data, wl_keyboard*, uint32_t, uint32_t, uint32_t key,
                      uint32_t state) { self(data)->onKeyboardKey(key, state == WL_KEYBOARD_KEY_STATE_PRESSED); },
            .modifiers = [](void* data, wl_keyboard*, uint32_t, uint32_t depressed, uint32_t latched, uint32_t locked,
                            uint32_t group) { self(data)->onKeyboardModifiers(depressed, latched, locked, group); },
            // No key repeat: a held key acts once, which is what an overlay's buttons want.
            .repeat_info = [](void*, wl_keyboard*, int32_t, int32_t) {},
        };

        // xkbcommon's own complaints (a keymap that does not compile) go to our log, not to stderr.
        void xkbLog(xkb_context* context, xkb_log_level, const char* format, va_list args) {
            // Longer messages are cut to 511 characters; a negative result means the text could
            // not be formatted, and nothing is logged.
            char line[512];
            if (std::vsnprintf(line, sizeof(line), format, args) < 0) return;
            // onKeyboardKeymap() sets the backend as the context's user data before it installs
            // this function.
            if (auto* backend = static_cast<CWaylandBackend*>(xkb_context_get_user_data(context))) backend->logXkb(line);
        }

        bool is(const char* interface, const wl_interface& wanted) {
            return std::strcmp(interface, wanted.name) == 0;
        }
    }

    Memory::CSharedPointer<IBackend> IBackend::createWithData(const SBackendCreationData& data) {
        return CWaylandBackend::create(data);
    }

    // When connect() fails, the half-built backend is dropped with the local pointer. The
    // destructor checks each handle, so connect() needs no clean-up of its own.
    Memory::CSharedPointer<CWaylandBackend> CWaylandBackend::create(const SBackendCreationData& data) {
        auto backend   = Memory::makeShared<CWaylandBackend>();
        backend->m_log = CLog{data.logConnection};
        if (!backend->connect()) return nullptr;
        // Published only after a successful connect(), so current() does not hand out a backend
        // without a display.
        g_current = backend;
        return backend;
    }

    Memory::CSharedPointer<CWaylandBackend> CWaylandBackend::current() {
        return g_current.lock();
    }

    // Runs the set-up in an order where each step needs the one before: display, registry, a first
    // roundtrip in which onGlobal() binds the interfaces, then a second for the events those new
    // objects send in answer.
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
        // The listener has to be in place before the roundtrip, which is what dispatches the
        // announcements.
        wl_registry_add_listener(m_registry, &REGISTRY_LISTENER, this);
        if (wl_display_roundtrip(m_display) < 0) {
            logDisplayError("IBackend::createWithData");
            return false;
        }

        // Only these three are required, and the first one absent is named. The viewporter,
        // subcompositor, output manager and seat may be missing; their members then stay null.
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
        // currentOutputs() lists announced outputs only, so one that has not been announced yet is
        // missing from this number.
        m_log(CLI::LOG_DEBUG, "IBackend::createWithData: connected, {} output(s), viewporter {}, subcompositor {}", currentOutputs().size(),
              m_viewporter ? "yes" : "no", m_subcompositor ? "yes" : "no");
        return true;
    }

    CWaylandBackend::~CWaylandBackend() {
        // Outputs may be held by the program past us; leave them inert, not dangling.
        for (const auto& o : m_outputs)
            o->release();
        // Our references go only after each output was released above, while the display is still
        // connected.
        m_outputs.clear();
        if (m_pointer) wl_pointer_destroy(m_pointer);
        if (m_keyboard) wl_keyboard_destroy(m_keyboard);
        if (m_touch) wl_touch_destroy(m_touch);
        dropKeymap();
        if (m_xkbContext) xkb_context_unref(m_xkbContext);
        // The cursor surface goes before the theme, which owns the buffer attached to it.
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
            // Comes last, because destroying a proxy needs the connection it was made on. Each
            // handle above is checked, since connect() may have stopped at any step.
            wl_display_disconnect(m_display);
        }
    }

    void CWaylandBackend::onGlobal(wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
        // Binding above the offered version is a protocol error, and binding above `max` could
        // bring events the listeners have no handler for. The lower number serves both: a seat
        // offered at 9 is bound at 5, one offered at 3 stays at 3.
        auto bind = [&](const wl_interface& iface, uint32_t max) {
            return wl_registry_bind(registry, name, &iface, std::min(version, max));
        };

        // Globals come in no fixed order and an interface may be announced more than once. The
        // null checks keep the first of each kind; outputs are the exception, each of them gets
        // its own object.
        if (is(interface, wl_compositor_interface) && !m_compositor)
            m_compositor = static_cast<wl_compositor*>(bind(wl_compositor_interface, COMPOSITOR_VERSION));
        else if (is(interface, wl_shm_interface) && !m_shm)
            m_shm = static_cast<wl_shm*>(bind(wl_shm_interface, 1));
        else if (is(interface, zwlr_layer_shell_v1_interface) && !m_layerShell) {
            // The version really bound, which may be lower than LAYER_SHELL_VERSION.
            m_layerShellVersion = std::min(version, LAYER_SHELL_VERSION);
            m_layerShell        = static_cast<zwlr_layer_shell_v1*>(bind(zwlr_layer_shell_v1_interface, LAYER_SHELL_VERSION));
        } else if (is(interface, wp_viewporter_interface) && !m_viewporter)
            m_viewporter = static_cast<wp_viewporter*>(bind(wp_viewporter_interface, 1));
        else if (is(interface, wl_subcompositor_interface) && !m_subcompositor)
            m_subcompositor = static_cast<wl_subcompositor*>(bind(wl_subcompositor_interface, 1));
        else if (is(interface, zxdg_output_manager_v1_interface) && !m_xdgOutputManager) {
            m_xdgOutputManager = static_cast<zxdg_output_manager_v1*>(bind(zxdg_output_manager_v1_interface, XDG_OUTPUT_VERSION));
            // Outputs announced before this manager are given it here; later ones get it in the
            // wl_output branch as they are created.
            for (const auto& o : m_outputs)
                o->bindXdgOutput(m_xdgOutputManager);
        } else if (is(interface, wl_seat_interface) && !m_seat) {
            // One seat is all an overlay needs; the first is the default one.
            m_seatVersion = std::min(version, SEAT_VERSION);
            m_seat        = static_cast<wl_seat*>(bind(wl_seat_interface, SEAT_VERSION));
            // A removal names its global by this number alone, so onGlobalRemove() needs it to
            // recognise the seat.
            m_seatName    = name;
            wl_seat_add_listener(m_seat, &SEAT_LISTENER, this);
        } else if (is(interface, wl_output_interface)) {
            const uint32_t v      = std::min(version, OUTPUT_VERSION);
            auto*          output = static_cast<wl_output*>(bind(wl_output_interface, OUTPUT_VERSION));
            auto           o      = Memory::makeShared<CWaylandOutput>(this, output, name, v);
            // The manager is still null here when the output was announced first; the branch above
            // then calls this again.
            o->bindXdgOutput(m_xdgOutputManager);
            m_outputs.emplace_back(std::move(o));
        }
    }

    void CWaylandBackend::onGlobalRemove(uint32_t name) {
        if (m_seat && name == m_seatName) {
            // Reporting no capabilities sends the pointer, keyboard and touch through their usual
            // loss path while the seat and its version are still there.
            onSeatCapabilities(0);
            wl_seat_destroy(m_seat);
            // Null again, so that onGlobal() takes the next seat to be announced.
            m_seat = nullptr;
            return;
        }

        auto it = std::ranges::find_if(m_outputs, [&](const auto& o) { return o->globalName() == name; });
        // The registry reports the removal of other globals too; those end here.
        if (it == m_outputs.end()) return;
        // Held here while the program's handlers run: they may drop the last other reference.
        auto output = *it;
        // Off the list before a handler runs, so currentOutputs() and findOutput() no longer give
        // it.
        m_outputs.erase(it);
        m_log(CLI::LOG_DEBUG, "CWaylandBackend: output {} removed", output->name().empty() ? std::to_string(name) : output->name());

        // An output that goes before it was announced is not reported as removed. The program
        // hears first, then the windows still on the output, and release() comes last because both
        // are handed the output before that.
        if (output->announced()) output->removed.emit();
        for (const auto& w : liveWindows())
            if (w->usesOutput(output.get())) w->outputGone(output.get());
        output->release();
    }

    // Safe to call again for the same output: the announced mark lets newOutput fire once per
    // output, and an unknown number is ignored.
    void CWaylandBackend::announceOutput(uint32_t globalName) {
        auto it = std::ranges::find_if(m_outputs, [&](const auto& o) { return o->globalName() == globalName; });
        if (it == m_outputs.end() || (*it)->announced()) return;
        // A copy of the pointer, because a handler may change m_outputs and the iterator is then
        // no longer valid.
        auto output = *it;
        // Marked before the signal, so a handler that calls currentOutputs() already finds the
        // output there.
        output->markAnnounced();
        m_log(CLI::LOG_DEBUG, "CWaylandBackend: new output {} ({}x{}, scale {})", output->name(), output->modeSize().x,
              output->modeSize().y, output->scale());
        newOutput.emit(output);
    }

    void CWaylandBackend::outputChanged(uint32_t globalName) {
        auto output = std::ranges::find_if(m_outputs, [&](const auto& o) { return o->globalName() == globalName; });
        if (output == m_outputs.end()) return;
        // Only marks the windows dirty; the drawing waits for renderWindows() in the loop.
        for (const auto& w : liveWindows())
            if (w->usesOutput(output->get())) w->requestRedraw();
    }

    // Leaves out outputs not yet announced, so the list agrees with what newOutput has reported.
    std::vector<Memory::CSharedPointer<IOutput>> CWaylandBackend::currentOutputs() const {
        std::vector<Memory::CSharedPointer<IOutput>> result;
        for (const auto& o : m_outputs)
            if (o->announced()) result.emplace_back(o);
        return result;
    }

    // Gets from the program's interface pointer back to our own type by comparing addresses,
    // without a cast. An output that has been removed gives null even if the program still holds
    // it.
    Memory::CSharedPointer<CWaylandOutput> CWaylandBackend::findOutput(const Memory::CSharedPointer<IOutput>& output) const {
        auto it = std::ranges::find_if(m_outputs, [&](const auto& o) { return o.get() == output.get(); });
        return it == m_outputs.end() ? nullptr : *it;
    }

    Memory::CSharedPointer<CWaylandOutput> CWaylandBackend::findOutput(wl_output* output) const {
        auto it = std::ranges::find_if(m_outputs, [&](const auto& o) { return o->wlOutput() == output; });
        return it == m_outputs.end() ? nullptr : *it;
    }

    // The entries are weak: a strong one would keep a window alive after the program released it.
    // Dead entries are swept here and in liveWindows().
    void CWaylandBackend::registerWindow(const Memory::CSharedPointer<CLayerWindow>& window) {
        std::erase_if(m_windows, [](const auto& w) { return w.expired(); });
        m_windows.emplace_back(window);
    }

    // Finds a window other than the asker that shows a picture with the same description. An empty
    // description matches nothing, not even another empty one, because it stands for a picture
    // that cannot be told. The shared pointer returned keeps the buffer alive even if that window
    // goes away.
    std::shared_ptr<CShmBuffer> CWaylandBackend::pictureShown(const CLayerWindow* asker, const std::string& looks) {
        for (const auto& weak : m_windows) {
            const auto w = weak.lock();
            if (!w || w.get() == asker) continue;
            const auto& shown = w->shownPicture();
            if (shown && !shown->looks().empty() && shown->looks() == looks) return shown;
        }
        return nullptr;
    }

    // Returns strong references in a vector of their own. Callers run handlers while they iterate,
    // and those may open or release windows: m_windows can change then, but the copy does not, and
    // no window in it dies halfway through the loop.
    std::vector<Memory::CSharedPointer<CLayerWindow>> CWaylandBackend::liveWindows() {
        std::vector<Memory::CSharedPointer<CLayerWindow>> result;
        std::erase_if(m_windows, [](const auto& w) { return w.expired(); });
        for (const auto& w : m_windows)
            if (auto locked = w.lock()) result.emplace_back(std::move(locked));
        return result;
    }

    Memory::CSharedPointer<CLayerWindow> CWaylandBackend::windowFor(wl_surface* surface) {
        // libwayland passes null when an event names a surface we have already destroyed.
        if (!surface) return nullptr;
        for (auto& w : liveWindows())
            if (w->ownsSurface(surface)) return w;
        return nullptr;
    }

    // ---- seat and pointer ----

    void CWaylandBackend::onSeatCapabilities(uint32_t caps) {
        // Each event carries the full set of capabilities, so it is compared with what we hold: a
        // set that repeats the last one changes nothing.
        const bool hasPointer = caps & WL_SEAT_CAPABILITY_POINTER;
        if (hasPointer && !m_pointer) {
            m_pointer = wl_seat_get_pointer(m_seat);
            wl_pointer_add_listener(m_pointer, &POINTER_LISTENER, this);
            m_log(CLI::LOG_TRACE, "CWaylandBackend: seat gained a pointer");
        } else if (!hasPointer && m_pointer) {
            // A pointer that is gone sends no leave event, so the window is told here, before the
            // focus is forgotten.
            if (auto focus = m_pointerFocus.lock()) focus->pointerLeave();
            m_pointerFocus.reset();
            // The release request also tells the compositor, but it does not exist on older seats;
            // there the proxy is only destroyed on our side. The keyboard and touch below do the
            // same.
            if (m_seatVersion >= WL_POINTER_RELEASE_SINCE_VERSION)
                wl_pointer_release(m_pointer);
            else
                wl_pointer_destroy(m_pointer);
            m_pointer = nullptr;
            m_log(CLI::LOG_TRACE, "CWaylandBackend: seat lost its pointer");
        }
        followKeyboard(caps & WL_SEAT_CAPABILITY_KEYBOARD);
        followTouch(caps & WL_SEAT_CAPABILITY_TOUCH);
    }

    // ---- touch ----

    // A touch screen, like a mouse, may come after the program started (or be its only way in).
    void CWaylandBackend::followTouch(bool present) {
        if (present && !m_touch) {
            m_touch = wl_seat_get_touch(m_seat);
            wl_touch_add_listener(m_touch, &TOUCH_LISTENER, this);
            m_log(CLI::LOG_TRACE, "CWaylandBackend: seat gained touch");
        } else if (!present && m_touch) {
            // No up events will follow, so touches in progress end as cancelled.
            onTouchCancel();
            if (m_seatVersion >= WL_TOUCH_RELEASE_SINCE_VERSION)
                wl_touch_release(m_touch);
            else
                wl_touch_destroy(m_touch);
            m_touch = nullptr;
            m_log(CLI::LOG_TRACE, "CWaylandBackend: seat lost touch");
        }
    }

    // Null when the point is unknown, and also when its window was destroyed with the finger still
    // down.
    Memory::CSharedPointer<CLayerWindow> CWaylandBackend::touchWindow(int32_t id) const {
        for (const auto& [point, window] : m_touchPoints)
            if (point == id) return window.lock();
        return nullptr;
    }

    // Each handler holds the window while it dispatches, as the pointer's do: a tap may release its last
    // outside reference.
    void CWaylandBackend::onTouchDown(wl_surface* surface, int32_t id, double x, double y) {
        // The window is settled when the finger goes down. Motion and up events carry only the id,
        // so m_touchPoints routes them to this window even after the finger has slid off its
        // surface.
        auto window = windowFor(surface);
        if (!window) return;
        // Ids are reused once a finger is lifted. A leftover entry for id 0 would be found first
        // by touchWindow() and send the new touch to the old window.
        std::erase_if(m_touchPoints, [&](const auto& p) { return p.first == id || p.second.expired(); });
        m_touchPoints.emplace_back(id, window);
        window->touchDown(surface, id, {x, y});
    }

    void CWaylandBackend::onTouchMotion(int32_t id, double x, double y) {
        if (auto window = touchWindow(id)) window->touchMotion(id, {x, y});
    }

    void CWaylandBackend::onTouchUp(int32_t id) {
        // Looked up before the erase, which forgets the window. The entry is gone before touchUp()
        // runs, so a handler already sees the touch as ended.
        auto window = touchWindow(id);
        std::erase_if(m_touchPoints, [&](const auto& p) { return p.first == id; });
        if (window) window->touchUp(id);
    }

    void CWaylandBackend::onTouchCancel() {
        // The list is emptied before a window is told. There is one call per point, so a window
        // with two fingers on it gets touchCancel() twice.
        auto points = std::move(m_touchPoints);
        // A moved-from vector holds no promised content, hence the explicit clear.
        m_touchPoints.clear();
        for (const auto& [id, w] : points)
            if (auto window = w.lock()) window->touchCancel();
    }

    // ---- keyboard ----

    // A keyboard comes and goes with its devices (a virtual keyboard lives only as long as its client).
    void CWaylandBackend::followKeyboard(bool present) {
        if (present && !m_keyboard) {
            m_keyboard = wl_seat_get_keyboard(m_seat);
            wl_keyboard_add_listener(m_keyboard, &KEYBOARD_LISTENER, this);
            m_log(CLI::LOG_TRACE, "CWaylandBackend: seat gained a keyboard");
        } else if (!present && m_keyboard) {
            // Unlike the pointer's loss, the window is not told; dropping the focus is enough to
            // stop keys from reaching it.
            m_keyboardFocus.reset();
            if (m_seatVersion >= WL_KEYBOARD_RELEASE_SINCE_VERSION)
                wl_keyboard_release(m_keyboard);
            else
                wl_keyboard_destroy(m_keyboard);
            m_keyboard = nullptr;
            // The keymap came with this keyboard; a new one brings its own through
            // onKeyboardKeymap().
            dropKeymap();
            m_log(CLI::LOG_TRACE, "CWaylandBackend: seat lost its keyboard");
        }
    }

    // Nulling both pointers makes a second call harmless. A null state is also what makes
    // onKeyboardKey() and onKeyboardModifiers() do nothing.
    void CWaylandBackend::dropKeymap() {
        if (m_xkbState) xkb_state_unref(m_xkbState);
        if (m_xkbKeymap) xkb_keymap_unref(m_xkbKeymap);
        m_xkbState  = nullptr;
        m_xkbKeymap = nullptr;
    }

    void CWaylandBackend::logXkb(const char* message) {
        // The library's messages end in a newline, which would leave blank lines in the log.
        std::string_view text = message;
        while (!text.empty() && text.back() == '\n')
            text.remove_suffix(1);
        m_log(CLI::LOG_DEBUG, "CWaylandBackend: xkbcommon: {}", text);
    }

    void CWaylandBackend::onKeyboardKeymap(uint32_t format, int fd, uint32_t size) {
        // The event hands the descriptor over to us, so it must be closed on every path. Any
        // failure below leaves m_xkbState null, and keys are ignored until a usable keymap
        // arrives.
        Utils::CScopeGuard closeFd([fd] { close(fd); });
        // A new keymap replaces the old one whatever becomes of it: keys must not be read with a stale one.
        dropKeymap();
        if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 || size == 0) {
            m_log(CLI::LOG_WARN, "CWaylandBackend: the compositor sent a keymap we cannot read (format {}, {} bytes); keys are ignored",
                  format, size);
            return;
        }
        // Pages past the file's end would fault when read: a size larger than the file is refused.
        struct stat st {};
        // st_size is signed, so the test for a negative value has to come before the cast to
        // unsigned.
        if (fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<uint64_t>(st.st_size) < size) {
            m_log(CLI::LOG_WARN, "CWaylandBackend: the keymap is shorter than the {} bytes announced; keys are ignored", size);
            return;
        }
        // Private: since seat version 7 the compositor may hand out a read-only shared mapping.
        void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map == MAP_FAILED) {
            m_log(CLI::LOG_WARN, "CWaylandBackend: cannot map the keymap: {}", strerror(errno));
            return;
        }
        // Guards run in reverse order, so the mapping goes before the descriptor is closed.
        // xkbcommon keeps no pointer into the text, which is why the mapping need not outlive this
        // call.
        Utils::CScopeGuard unmap([map, size] { munmap(map, size); });

        if (!m_xkbContext) {
            // Made for the first keymap and kept for later ones. The XKB_DEFAULT environment
            // variables are left out because the compositor sends the keymap complete.
            m_xkbContext = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
            if (!m_xkbContext) {
                m_log(CLI::LOG_WARN, "CWaylandBackend: xkb_context_new failed; keys are ignored");
                return;
            }
            xkb_context_set_user_data(m_xkbContext, this);
            xkb_context_set_log_fn(m_xkbContext, xkbLog);
        }
        // The text ends with a NUL within `size`; one that does not is cut at `size`, never read past.
        const auto* text = static_cast<const char*>(map);
        m_xkbKeymap =
            xkb_keymap_new_from_buffer(m_xkbContext, text, strnlen(text, size), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
        if (m_xkbKeymap) m_xkbState = xkb_state_new(m_xkbKeymap);
        // One test covers both failures: dropKeymap() nulled the state above, so it is still null
        // if either the keymap or the state could not be made. The dropKeymap() inside then frees
        // a keymap left without a state.
        if (!m_xkbState) {
            dropKeymap();
            m_log(CLI::LOG_WARN, "CWaylandBackend: the compositor's keymap does not compile; keys are ignored");
        }
    }

    void CWaylandBackend::onKeyboardEnter(wl_surface* surface) {
        auto window = windowFor(surface);
        // A window that does not take the keys is forgotten, so later key events find no focus and
        // are dropped although the compositor still counts its surface as focused.
        if (window && !window->keyboardEnter()) window.reset();
        m_keyboardFocus = window;
    }

    void CWaylandBackend::onKeyboardLeave() {
        m_keyboardFocus.reset();
    }

    void CWaylandBackend::onKeyboardModifiers(uint32_t depressed, uint32_t latched, uint32_t locked, uint32_t group) {
        // The compositor has already worked out these masks, so the state is set from them alone
        // and not from single key presses. The two zeros are the depressed and latched layouts;
        // `group` goes in as the locked one.
        if (m_xkbState) xkb_state_update_mask(m_xkbState, depressed, latched, locked, 0, 0, group);
    }

    // Needs a non-null m_xkbState, which onKeyboardKey() checks before calling.
    uint32_t CWaylandBackend::heldModifiers() const {
        // The result is 1 when active, 0 when not and negative when the keymap has no such
        // modifier, hence the comparison. Effective counts latched and locked modifiers as well as
        // held ones.
        const auto active = [&](const char* name) { return xkb_state_mod_name_is_active(m_xkbState, name, XKB_STATE_MODS_EFFECTIVE) > 0; };
        uint32_t   mods   = KEY_MODIFIER_NONE;
        if (active(XKB_MOD_NAME_SHIFT)) mods |= KEY_MODIFIER_SHIFT;
        if (active(XKB_MOD_NAME_CTRL)) mods |= KEY_MODIFIER_CTRL;
        if (active(XKB_MOD_NAME_ALT)) mods |= KEY_MODIFIER_ALT;
        if (active(XKB_MOD_NAME_LOGO)) mods |= KEY_MODIFIER_LOGO;
        return mods;
    }

    // Held like the pointer's window: a key's callback may release the window's last outside reference.
    void CWaylandBackend::onKeyboardKey(uint32_t key, bool pressed) {
        // Only the press acts; the release is ignored.
        if (!pressed || !m_xkbState) return;
        auto window = m_keyboardFocus.lock();
        if (!window) return;
        // Evdev codes are xkb keycodes less 8.
        const xkb_keysym_t sym = xkb_state_key_get_one_sym(m_xkbState, key + 8);
        // Also the answer for a key that yields more than one symbol, so such a key is dropped.
        if (sym == XKB_KEY_NoSymbol) return;
        window->keyPress({.keysym = sym, .modifiers = heldModifiers()});
    }

    // Called on each pointer enter, because the cursor is undefined until the client sets it and
    // the compositor accepts only a serial from an enter event.
    void CWaylandBackend::setCursor(uint32_t serial) {
        // Loaded on the first enter and kept. If loading fails, the compositor's cursor is left as
        // it is and the next enter tries again.
        if (!m_cursorTheme) {
            m_cursorTheme = wl_cursor_theme_load(nullptr, CURSOR_SIZE, m_shm);
            if (!m_cursorTheme) return;
        }
        wl_cursor* cursor = wl_cursor_theme_get_cursor(m_cursorTheme, "left_ptr");
        if (!cursor || cursor->image_count == 0) return;
        // Only the first image is used, so an animated cursor stands still.
        wl_cursor_image* image  = cursor->images[0];
        // The buffer belongs to the theme and must not be destroyed here.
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
        // Stored even when null: entering a surface that is none of ours must not leave the
        // previous window with the motion and clicks.
        m_pointerFocus = window;
        if (!window) return;
        setCursor(serial);
        window->pointerEnter(surface, {x, y});
    }

    void CWaylandBackend::onPointerLeave(wl_surface* /*surface*/) {
        // The local reference keeps the window alive through the call, while the focus is already
        // empty for anything its handlers do.
        auto window = m_pointerFocus.lock();
        m_pointerFocus.reset();
        if (window) window->pointerLeave();
    }

    void CWaylandBackend::onPointerMotion(double x, double y) {
        // Motion, button and axis events name no surface; they belong to the one last entered.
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
        // Nothing is armed here. pumpOnce() points the timerfd at the earliest timer before each
        // poll, so a timer added from a callback is taken into account on the next pass.
        return m_timers->add(interval, std::move(callback), data, repeat);
    }

    void CWaylandBackend::addIdleCallback(std::function<void()> callback) {
        // Calling an empty function would throw in runIdleCallbacks(), so it is turned away here.
        if (callback) m_idle.emplace_back(std::move(callback));
    }

    void CWaylandBackend::terminate() {
        // Only a flag: the callback that sets it runs to its end, and the loop leaves at its next
        // check. runLoop() clears it on entry, so a call made before the loop starts has no
        // effect.
        m_terminate = true;
    }

    CPalette CWaylandBackend::currentPalette() const {
        return m_palette;
    }

    // Colours are read again on every paint, so the next redraw of each window shows the new ones.
    void CWaylandBackend::setPalette(const CPalette& palette) {
        m_palette = palette;
    }

    Memory::CSharedPointer<CFdWatch> CWaylandBackend::watchFd(int fd, std::function<void()> callback) {
        // The returned handle is what keeps the watch going. The backend stores a weak reference,
        // so dropping the handle ends it, and a caller that ignores the result watches nothing.
        if (fd < 0 || !callback) return nullptr;
        auto watch = Memory::makeShared<CFdWatch>(fd, std::move(callback));
        std::erase_if(m_watches, [](const auto& w) { return w.expired(); });
        m_watches.emplace_back(watch);
        return watch;
    }

    bool CWaylandBackend::runLoop() {
        // Callbacks may release every outside reference to us; we end this call first.
        auto keepAlive = shared_from_this();
        // A lost connection is final: once m_broken is set, here or in flush(), each later run
        // returns false at once.
        if (m_broken) return false;

        m_terminate = false;
        // Each pass runs the idle callbacks, draws what they changed, and only then pumps.
        // pumpOnce() flushes before it sleeps, so a frame drawn in this pass leaves in this pass.
        while (!m_terminate) {
            runIdleCallbacks();
            // Without this check a terminate() from an idle callback would still draw, and could
            // then sleep in poll with no event to end it.
            if (m_terminate) break;
            renderWindows();
            if (!pumpOnce()) {
                m_broken = true;
                return false;
            }
        }
        // Let the compositor see what the last callbacks did (closed windows) before we return.
        if (!flushBeforeReturn()) m_broken = true;
        // An end by terminate() counts as success even if the last flush failed; the failure then
        // shows in the next run.
        return true;
    }

    void CWaylandBackend::runIdleCallbacks() {
        // Swap out first: callbacks added from here wait for the next pass.
        auto pending = std::move(m_idle);
        m_idle.clear();
        // A callback that queues itself again lands in m_idle, not in `pending`, so it runs once
        // per pass instead of holding this loop forever.
        for (auto& callback : pending)
            callback();
    }

    void CWaylandBackend::renderWindows() {
        for (const auto& w : liveWindows())
            if (w->needsRender()) w->render();
    }

    void CWaylandBackend::flushSoon() {
        // EAGAIN (a full socket) and errors alike are left to the loop, which waits or reports.
        if (m_display) wl_display_flush(m_display);
    }

    bool CWaylandBackend::flush() {
        // The exit step calls this just before the compositor is asked to end: what is queued (the overlays'
        // destruction) goes first, but a display that has stopped reading must not hold that request back.
        if (!m_display || m_broken) return false;
        if (!flushBeforeReturn()) m_broken = true;
        // False means that what was queued may not have reached the compositor.
        return !m_broken;
    }

    CWaylandBackend::eFlush CWaylandBackend::flushDisplay() {
        // Tries to send without waiting. On a full socket m_unwritableSince keeps the moment the
        // stall began, and further full attempts do not move it, so stalledTooLong() measures the
        // whole stall.
        while (wl_display_flush(m_display) < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return FLUSH_FAILED;
            // Never wait here: timers, the buttons and the compositor's events go on meanwhile.
            if (!m_unwritableSince) m_unwritableSince = std::chrono::steady_clock::now();
            return FLUSH_PENDING;
        }
        m_unwritableSince.reset();
        return FLUSH_DONE;
    }

    bool CWaylandBackend::stalledTooLong() {
        // With the limit of 5 s, a stall of 4.9 s still passes and one of exactly 5 s counts as
        // lost. No stall at all has no start time and gives false.
        if (!m_unwritableSince || std::chrono::steady_clock::now() - *m_unwritableSince < UNWRITABLE_LIMIT) return false;
        m_log(CLI::LOG_ERR, "CWaylandBackend::runLoop: display connection lost: the compositor read nothing for {} s",
              std::chrono::duration_cast<std::chrono::seconds>(UNWRITABLE_LIMIT).count());
        return true;
    }

    bool CWaylandBackend::flushBeforeReturn() {
        // The waiting counterpart of pumpOnce()'s flush, for when no further pass would finish the
        // job: flush, sleep until the socket has room, and flush again until all is sent.
        for (;;) {
            const eFlush flushed = flushDisplay();
            if (flushed == FLUSH_DONE) return true;
            if (flushed == FLUSH_FAILED) {
                logDisplayError("CWaylandBackend::runLoop");
                return false;
            }
            if (stalledTooLong()) return false;
            // FLUSH_PENDING guarantees that the start time is set. The rest is rounded up: 0.4 ms
            // cut to 0 would make poll return at once and spin until the limit.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*m_unwritableSince + UNWRITABLE_LIMIT - std::chrono::steady_clock::now());
            pollfd    pfd{.fd = wl_display_get_fd(m_display), .events = POLLOUT, .revents = 0};
            const int ready = poll(&pfd, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
            // After an interruption revents is still zero, so the tests below pass it by and the
            // loop flushes again.
            if (ready < 0 && errno != EINTR) {
                m_log(CLI::LOG_ERR, "CWaylandBackend::runLoop: poll failed: {}", strerror(errno));
                return false;
            }
            // Tested before POLLOUT, since a closed connection may report both.
            if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) {
                m_log(CLI::LOG_ERR, "CWaylandBackend::runLoop: the compositor closed the connection");
                return false;
            }
            // Room in the socket shows that the compositor is reading, so the limit starts anew.
            // It bounds one stall, not the whole time spent here.
            if (pfd.revents & POLLOUT) m_unwritableSince.reset();
        }
    }

    bool CWaylandBackend::pumpOnce() {
        // Preparing fails while events already read are still waiting, so those are dispatched
        // first. Once it succeeds, each path below must end in exactly one wl_display_read_events
        // or wl_display_cancel_read.
        while (wl_display_prepare_read(m_display) != 0) {
            if (wl_display_dispatch_pending(m_display) < 0) {
                logDisplayError("CWaylandBackend::runLoop");
                return false;
            }
        }
        const eFlush flushed = flushDisplay();
        // A completed flush clears the start of the stall, so the second test can only be true
        // while the socket is still full.
        if (flushed == FLUSH_FAILED || stalledTooLong()) {
            wl_display_cancel_read(m_display);
            if (flushed == FLUSH_FAILED) logDisplayError("CWaylandBackend::runLoop");
            return false;
        }
        // Done after the dispatch above, whose handlers may have added or cancelled timers. A
        // refusal is logged and the loop goes on.
        if (!m_timers->arm()) m_log(CLI::LOG_ERR, "CWaylandBackend::runLoop: timerfd_settime failed: {}", strerror(errno));

        // POLLOUT is asked for only while something is waiting to be sent. A socket with room is
        // writable at all times, and poll would return at once on each pass.
        const short displayEvents = flushed == FLUSH_PENDING ? POLLIN | POLLOUT : POLLIN;
        m_pollFds.clear();
        // The places are fixed: the display is 0, the timerfd 1, and the watches follow from 2.
        // The code after the poll and dispatchWatches() read the results by these positions.
        m_pollFds.push_back({.fd = wl_display_get_fd(m_display), .events = displayEvents, .revents = 0});
        m_pollFds.push_back({.fd = m_timers->fd(), .events = POLLIN, .revents = 0});
        m_polledWatches.clear();
        std::erase_if(m_watches, [](const auto& w) { return w.expired(); });
        for (const auto& w : m_watches)
            if (auto watch = w.lock()) {
                // Descriptor and watch are added together, so m_polledWatches[i] belongs to
                // m_pollFds[i + 2].
                m_pollFds.push_back({.fd = watch->fd(), .events = POLLIN, .revents = 0});
                m_polledWatches.emplace_back(std::move(watch));
            }

        // Idle work queued during this pass must not wait for an event; a full socket waits at most until
        // it counts as lost.
        int timeout = m_idle.empty() ? -1 : 0;
        if (flushed == FLUSH_PENDING && timeout < 0) {
            // A stall that began 3.2 s ago leaves 1800 ms. Below, a deadline that has just passed
            // is raised to 0, because a negative timeout would mean waiting without limit.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*m_unwritableSince + UNWRITABLE_LIMIT - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::max<int64_t>(left.count(), 0));
        }
        if (poll(m_pollFds.data(), m_pollFds.size(), timeout) < 0) {
            wl_display_cancel_read(m_display);
            // A signal is no failure; the next pass prepares everything again.
            if (errno == EINTR) return true;
            m_log(CLI::LOG_ERR, "CWaylandBackend::runLoop: poll failed: {}", strerror(errno));
            return false;
        }

        const short displayReady = m_pollFds[0].revents;
        // The compositor took some of what we send: it still reads, however slowly.
        if (displayReady & POLLOUT) m_unwritableSince.reset();
        // Looked at before the error bits: when the compositor hangs up, its last events, such as
        // a protocol error, can still be waiting to be read.
        if (displayReady & POLLIN) {
            if (wl_display_read_events(m_display) < 0) {
                logDisplayError("CWaylandBackend::runLoop");
                return false;
            }
        } else {
            wl_display_cancel_read(m_display);
            if (displayReady & (POLLERR | POLLHUP | POLLNVAL)) {
                m_log(CLI::LOG_ERR, "CWaylandBackend::runLoop: the compositor closed the connection");
                return false;
            }
        }
        // wl_display_read_events only queues the events; the listeners run here.
        if (wl_display_dispatch_pending(m_display) < 0) {
            logDisplayError("CWaylandBackend::runLoop");
            return false;
        }
        // Timers and watches come after the display events, so their callbacks see outputs and
        // windows as the compositor last described them. What they change is drawn on the next
        // pass.
        if (m_pollFds[1].revents & POLLIN) m_timers->dispatch();
        dispatchWatches();
        return true;
    }

    void CWaylandBackend::dispatchWatches() {
        // The strong references in m_polledWatches let a callback drop its own handle without
        // destroying the watch that is running.
        for (size_t i = 0; i < m_polledWatches.size(); ++i) {
            const short ready = m_pollFds[i + 2].revents;
            const auto& watch = m_polledWatches[i];
            if (ready & POLLNVAL) {
                // Closed under us: polling it again would only spin.
                m_log(CLI::LOG_ERR, "CWaylandBackend::runLoop: watched descriptor {} is not open; no longer watched", watch->fd());
                // The program's handle stays valid, but the next pumpOnce() no longer finds the
                // watch and leaves its descriptor out of the poll.
                std::erase_if(m_watches, [&](const auto& w) { return w.expired() || w.lock() == watch; });
                continue;
            }
            // Hang-up and error count as ready, so the callback's own read meets the end of the
            // stream. poll reports both unasked, and ignoring them would wake the loop on every
            // pass.
            if (ready & (POLLIN | POLLHUP | POLLERR)) watch->dispatch();
        }
        // Held only for this pass, so that a released handle ends its watch by the next one.
        m_polledWatches.clear();
    }

    void CWaylandBackend::logDisplayError(const char* where) {
        const int err = m_display ? wl_display_get_error(m_display) : errno;
        // EPROTO means the compositor rejected a request; only then are there an interface, an
        // object id and a code to report.
        if (err == EPROTO) {
            const wl_interface* iface = nullptr;
            uint32_t            id    = 0;
            const uint32_t      code  = wl_display_get_protocol_error(m_display, &iface, &id);
            m_log(CLI::LOG_ERR, "{}: protocol error {} on {}#{}", where, code, iface ? iface->name : "?", id);
            return;
        }
        // The display may hold no error of its own, in which case errno is the best account of
        // what went wrong.
        m_log(CLI::LOG_ERR, "{}: display connection lost: {}", where, strerror(err ? err : errno));
    }
}
