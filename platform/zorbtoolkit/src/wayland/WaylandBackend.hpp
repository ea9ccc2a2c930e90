// SPDX-License-Identifier: MIT
#pragma once

#include "Log.hpp"
#include "TimerQueue.hpp"

#include <zorbtoolkit/Backend.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <utility>
#include <vector>

struct wl_display;
struct wl_registry;
struct wl_compositor;
struct wl_subcompositor;
struct wl_shm;
struct wl_seat;
struct wl_pointer;
struct wl_keyboard;
struct wl_touch;
struct xkb_context;
struct xkb_keymap;
struct xkb_state;
struct wl_output;
struct wl_surface;
struct wl_cursor_theme;
struct wp_viewporter;
struct zwlr_layer_shell_v1;
struct zxdg_output_manager_v1;

namespace Zorbtoolkit {
    class CWaylandOutput;
    class CLayerWindow;
    class CShmBuffer;

    // The one connection to the compositor, its globals, the seat's pointer and the event loop.
    class CWaylandBackend : public IBackend, public std::enable_shared_from_this<CWaylandBackend> {
    public:
        static Zorbutils::Memory::CSharedPointer<CWaylandBackend> create(const SBackendCreationData& data);
        // The backend windows are made on; empty when none is alive.
        static Zorbutils::Memory::CSharedPointer<CWaylandBackend> current();

        CWaylandBackend() = default;
        ~CWaylandBackend() override;
        CWaylandBackend(const CWaylandBackend&)            = delete;
        CWaylandBackend& operator=(const CWaylandBackend&) = delete;

        std::vector<Zorbutils::Memory::CSharedPointer<IOutput>> currentOutputs() const override;
        Zorbutils::Memory::CAtomicSharedPointer<CTimer> addTimer(std::chrono::nanoseconds interval, CTimer::Callback callback, void* data,
                                                                 bool repeat = false) override;
        void                                            addIdleCallback(std::function<void()> callback) override;
        Zorbutils::Memory::CSharedPointer<CFdWatch>     watchFd(int fd, std::function<void()> callback) override;
        bool                                            runLoop() override;
        void                                            terminate() override;
        CPalette                                        currentPalette() const override;
        void                                            setPalette(const CPalette& palette) override;
        Zorbutils::Memory::CSharedPointer<IWindow>      createWindow(const CWindowBuilder::SOptions& options) override;
        bool                                            flush() override;

        // For windows and outputs.
        const CLog&          log() const { return m_log; }
        bool                 connected() const { return !m_broken; }
        wl_compositor*       compositor() const { return m_compositor; }
        wl_shm*              shm() const { return m_shm; }
        zwlr_layer_shell_v1* layerShell() const { return m_layerShell; }
        uint32_t             layerShellVersion() const { return m_layerShellVersion; }
        wp_viewporter*       viewporter() const { return m_viewporter; }
        wl_subcompositor*    subcompositor() const { return m_subcompositor; }
        // Sends what is queued without waiting; the loop's flush before it blocks does the rest.
        void flushSoon();
        // The bound output behind an IOutput of ours, null when it is gone (or not ours).
        Zorbutils::Memory::CSharedPointer<CWaylandOutput> findOutput(const Zorbutils::Memory::CSharedPointer<IOutput>& output) const;
        Zorbutils::Memory::CSharedPointer<CWaylandOutput> findOutput(wl_output* output) const;
        void                                              registerWindow(const Zorbutils::Memory::CSharedPointer<CLayerWindow>& window);
        // A buffer a window other than `asker` shows now whose picture is described by `looks`; null when none.
        std::shared_ptr<CShmBuffer> pictureShown(const CLayerWindow* asker, const std::string& looks);
        void                        announceOutput(uint32_t globalName);
        void                        outputChanged(uint32_t globalName);

        // Listener entry points.
        void onGlobal(wl_registry* registry, uint32_t name, const char* interface, uint32_t version);
        void onGlobalRemove(uint32_t name);
        void onSeatCapabilities(uint32_t caps);
        void onPointerEnter(uint32_t serial, wl_surface* surface, double x, double y);
        void onPointerLeave(wl_surface* surface);
        void onPointerMotion(double x, double y);
        void onPointerButton(uint32_t button, bool pressed);
        void onPointerAxis(uint32_t axis, double value);
        // Takes `fd`.
        void onKeyboardKeymap(uint32_t format, int fd, uint32_t size);
        void onKeyboardEnter(wl_surface* surface);
        void onKeyboardLeave();
        void onKeyboardKey(uint32_t key, bool pressed);
        void onKeyboardModifiers(uint32_t depressed, uint32_t latched, uint32_t locked, uint32_t group);
        void onTouchDown(wl_surface* surface, int32_t id, double x, double y);
        void onTouchMotion(int32_t id, double x, double y);
        void onTouchUp(int32_t id);
        void onTouchCancel();
        void logXkb(const char* message);

    private:
        bool connect();
        void runIdleCallbacks();
        void renderWindows();
        // One wait for and dispatch of display events and timers. False when the connection broke.
        bool pumpOnce();
        enum eFlush : uint8_t {
            FLUSH_DONE,
            FLUSH_PENDING, // the socket is full; the loop waits for it to take more
            FLUSH_FAILED,
        };
        eFlush flushDisplay();
        // Before runLoop returns: what is queued gets as long to leave as the loop would give it.
        bool                                                         flushBeforeReturn();
        bool                                                         stalledTooLong();
        void                                                         dispatchWatches();
        void                                                         logDisplayError(const char* where);
        std::vector<Zorbutils::Memory::CSharedPointer<CLayerWindow>> liveWindows();
        Zorbutils::Memory::CSharedPointer<CLayerWindow>              windowFor(wl_surface* surface);
        void                                                         setCursor(uint32_t serial);
        void                                                         followKeyboard(bool present);
        void                                                         followTouch(bool present);
        Zorbutils::Memory::CSharedPointer<CLayerWindow>              touchWindow(int32_t id) const;
        void                                                         dropKeymap();
        uint32_t                                                     heldModifiers() const;

        CLog                                          m_log;
        CPalette                                      m_palette;
        wl_display*                                   m_display          = nullptr;
        wl_registry*                                  m_registry         = nullptr;
        wl_compositor*                                m_compositor       = nullptr;
        wl_shm*                                       m_shm              = nullptr;
        zwlr_layer_shell_v1*                          m_layerShell       = nullptr;
        wp_viewporter*                                m_viewporter       = nullptr;
        wl_subcompositor*                             m_subcompositor    = nullptr;
        zxdg_output_manager_v1*                       m_xdgOutputManager = nullptr;
        wl_seat*                                      m_seat             = nullptr;
        uint32_t                                      m_seatName         = 0;
        uint32_t                                      m_seatVersion      = 0;
        wl_pointer*                                   m_pointer          = nullptr;
        wl_cursor_theme*                              m_cursorTheme      = nullptr;
        wl_surface*                                   m_cursorSurface    = nullptr;
        Zorbutils::Memory::CWeakPointer<CLayerWindow> m_pointerFocus;
        uint32_t                                      m_layerShellVersion = 0;
        // The keyboard and its keymap, as the compositor last sent it; keys mean nothing without one.
        wl_keyboard*                                  m_keyboard   = nullptr;
        xkb_context*                                  m_xkbContext = nullptr;
        xkb_keymap*                                   m_xkbKeymap  = nullptr;
        xkb_state*                                    m_xkbState   = nullptr;
        Zorbutils::Memory::CWeakPointer<CLayerWindow> m_keyboardFocus;
        // The touch screen, and the window each touch point went down on (its later events name only the point).
        wl_touch*                                                                      m_touch = nullptr;
        std::vector<std::pair<int32_t, Zorbutils::Memory::CWeakPointer<CLayerWindow>>> m_touchPoints;

        // Bound outputs in the order the compositor offered them; only announced ones are listed outside.
        std::vector<Zorbutils::Memory::CSharedPointer<CWaylandOutput>> m_outputs;
        std::vector<Zorbutils::Memory::CWeakPointer<CLayerWindow>>     m_windows;

        std::unique_ptr<CTimerQueue>       m_timers;
        std::vector<std::function<void()>> m_idle;
        // Since when the display has refused what we have to send; empty while everything went out.
        std::optional<std::chrono::steady_clock::time_point>   m_unwritableSince;
        std::vector<Zorbutils::Memory::CWeakPointer<CFdWatch>> m_watches;
        // Reused by every pass: the watches polled in this one, in the order of their poll entries.
        std::vector<Zorbutils::Memory::CSharedPointer<CFdWatch>> m_polledWatches;
        std::vector<pollfd>                                      m_pollFds;
        bool                                                     m_terminate = false;
        bool                                                     m_broken    = false;
    };
}
