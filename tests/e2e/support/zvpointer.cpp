// SPDX-License-Identifier: MIT
// zvpointer: a virtual pointer for tests. Commands, one per line on stdin (or one per argument):
//   move X Y W H      absolute motion to (X, Y) within a W x H output layout
//   button CODE 0|1   release / press a Linux button code (BTN_LEFT = 272)
//   click [CODE]      press and release (BTN_LEFT by default)
//   scroll DY         vertical wheel scroll by DY axis units (positive: down)
//   sleep MS
//   quit
// Each command is sent with a frame and a round trip, then "ok" (or "error ...") is printed.
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"
#include <wayland-client.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace {
    // 0x110 is 272 in decimal, the code that `click` falls back to when none is given.
    constexpr uint32_t BTN_LEFT_CODE = 0x110;

    // Filled by onGlobal during main's first round trip. A member stays null if the compositor
    // does not announce its interface; main requires the manager but accepts a missing seat.
    struct SGlobals {
        wl_seat*                         seat    = nullptr;
        zwlr_virtual_pointer_manager_v1* manager = nullptr;
    };

    // Runs for each global announced while main waits in a round trip. The first seat and the
    // first manager win: once a pointer is set, later globals of that interface are ignored.
    void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
        auto* g = static_cast<SGlobals*>(data);
        if (std::strcmp(interface, wl_seat_interface.name) == 0 && !g->seat)
            g->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        else if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0 && !g->manager)
            g->manager = static_cast<zwlr_virtual_pointer_manager_v1*>(
                wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, version < 2 ? version : 2));
    }

    // libwayland calls through these pointers, so the removal handler must exist even though it
    // does nothing.
    const wl_registry_listener REGISTRY_LISTENER = {.global = onGlobal, .global_remove = [](void*, wl_registry*, uint32_t) {}};

    // Timestamp for pointer events: 5 s and 250000000 ns give 5250. The cast to 32 bits wraps
    // after about 49.7 days, which is usual for Wayland event times.
    uint32_t nowMs() {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
    }

    // Returns false on "quit"; prints the reply.
    bool runCommand(wl_display* display, zwlr_virtual_pointer_v1* pointer, const std::string& line) {
        std::istringstream in(line);
        std::string        cmd;
        in >> cmd;
        bool ok = true;
        // A blank line gets no reply, so a caller must not wait for one after it. The same goes
        // for "quit".
        if (cmd.empty()) return true;
        if (cmd == "quit") return false;
        if (cmd == "move") {
            long x = 0, y = 0, w = 0, h = 0;
            // Read as signed numbers so that a negative position is refused instead of wrapping to
            // a huge unsigned one. The extents must be positive because the position is a fraction
            // of them: `move 640 360 1280 720` is the middle of the layout.
            ok = static_cast<bool>(in >> x >> y >> w >> h) && x >= 0 && y >= 0 && w > 0 && h > 0;
            if (ok) {
                zwlr_virtual_pointer_v1_motion_absolute(pointer, nowMs(), static_cast<uint32_t>(x), static_cast<uint32_t>(y),
                                                        static_cast<uint32_t>(w), static_cast<uint32_t>(h));
                zwlr_virtual_pointer_v1_frame(pointer);
            }
        } else if (cmd == "button") {
            uint32_t code = 0, state = 0;
            ok = static_cast<bool>(in >> code >> state);
            if (ok) {
                zwlr_virtual_pointer_v1_button(pointer, nowMs(), code,
                                               state ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
                zwlr_virtual_pointer_v1_frame(pointer);
            }
        } else if (cmd == "click") {
            // After a bare `click` the stream is already at its end, so the read below leaves this
            // default in place.
            uint32_t code = BTN_LEFT_CODE;
            in >> code;
            // Press and release each get a frame of their own, so the client sees two separate
            // events, not one group.
            zwlr_virtual_pointer_v1_button(pointer, nowMs(), code, WL_POINTER_BUTTON_STATE_PRESSED);
            zwlr_virtual_pointer_v1_frame(pointer);
            zwlr_virtual_pointer_v1_button(pointer, nowMs(), code, WL_POINTER_BUTTON_STATE_RELEASED);
            zwlr_virtual_pointer_v1_frame(pointer);
        } else if (cmd == "scroll") {
            double dy = 0;
            ok        = static_cast<bool>(in >> dy);
            if (ok) {
                // The source belongs to the same frame as the axis event. wl_fixed_t has 8
                // fractional bits, so `scroll 15` goes out as 15 * 256 = 3840.
                zwlr_virtual_pointer_v1_axis_source(pointer, WL_POINTER_AXIS_SOURCE_WHEEL);
                zwlr_virtual_pointer_v1_axis(pointer, nowMs(), WL_POINTER_AXIS_VERTICAL_SCROLL, wl_fixed_from_double(dy));
                zwlr_virtual_pointer_v1_frame(pointer);
            }
        } else if (cmd == "sleep") {
            long ms = 0;
            ok      = static_cast<bool>(in >> ms) && ms >= 0;
            if (ok) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        } else
            ok = false;

        // Flushes the requests and waits until the compositor has handled them, so a test that
        // reads "ok" may rely on that. A bad command has sent nothing and skips the wait.
        if (ok && wl_display_roundtrip(display) < 0) {
            std::printf("error: connection lost\n");
            std::fflush(stdout);
            return false;
        }
        std::printf(ok ? "ok\n" : "error: bad command: %s\n", line.c_str());
        // Stdout is fully buffered when it is a pipe; without the flush a parent waiting for the
        // reply would block.
        std::fflush(stdout);
        return true;
    }
}

int main(int argc, char** argv) {
    wl_display* display = wl_display_connect(nullptr);
    if (!display) {
        std::fprintf(stderr, "zvpointer: cannot connect to the Wayland display\n");
        return 1;
    }
    SGlobals     globals;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &REGISTRY_LISTENER, &globals);
    // The compositor answers in order, so every global it had at this time has reached onGlobal
    // when the round trip returns.
    if (wl_display_roundtrip(display) < 0 || !globals.manager) {
        std::fprintf(stderr, "zvpointer: the compositor offers no zwlr_virtual_pointer_manager_v1\n");
        return 1;
    }
    zwlr_virtual_pointer_v1* pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(globals.manager, globals.seat);
    // "ready" may only be printed once the compositor has created the pointer, hence another round
    // trip.
    if (wl_display_roundtrip(display) < 0) {
        std::fprintf(stderr, "zvpointer: connection lost\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    if (argc > 1) {
        // Each argument is a whole command line, so one with parameters must be quoted: `zvpointer
        // "move 10 10 1280 720" click`.
        for (int i = 1; i < argc; ++i)
            if (!runCommand(display, pointer, argv[i])) break;
    } else {
        for (std::string line; std::getline(std::cin, line);)
            if (!runCommand(display, pointer, line)) break;
    }

    zwlr_virtual_pointer_v1_destroy(pointer);
    zwlr_virtual_pointer_manager_v1_destroy(globals.manager);
    if (globals.seat) wl_seat_destroy(globals.seat);
    wl_registry_destroy(registry);
    // Gets the destroy requests above to the compositor before the connection is closed.
    wl_display_roundtrip(display);
    wl_display_disconnect(display);
    return 0;
}
