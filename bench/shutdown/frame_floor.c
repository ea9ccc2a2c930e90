// SPDX-License-Identifier: MIT
/* The floor for the start-to-first-frame figure: the least a client must do before its overlay shows.
 * It makes the compositor's three start-up queries ("j/status", "j/clients", "j/layers", each reply read
 * whole and parsed not at all), maps one full-screen layer surface on the overlay layer and commits one
 * frame: a buffer of the configured size filled with one translucent colour. Then it waits for the frame
 * callback and exits. The bench reads the commit's time from WAYLAND_DEBUG, as it does the program's.
 * Usage: frame_floor SOCKET_PATH */
#define _GNU_SOURCE
#include "exchange.h"
#include "wlr-layer-shell-unstable-v1-client-protocol.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-client.h>

struct SClient {
    struct wl_compositor*         compositor;
    struct wl_shm*                shm;
    struct zwlr_layer_shell_v1*   layerShell;
    struct zwlr_layer_surface_v1* layerSurface;
    uint32_t                      width, height;
    int                           configured, frameDone;
};

static void onGlobal(void* data, struct wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
    struct SClient* c = data;
    (void)version;
    if (strcmp(interface, wl_compositor_interface.name) == 0)
        c->compositor = wl_registry_bind(registry, name, &wl_compositor_interface, 4);
    else if (strcmp(interface, wl_shm_interface.name) == 0)
        c->shm = wl_registry_bind(registry, name, &wl_shm_interface, 1);
    else if (strcmp(interface, zwlr_layer_shell_v1_interface.name) == 0)
        c->layerShell = wl_registry_bind(registry, name, &zwlr_layer_shell_v1_interface, 1);
}

static void onGlobalRemove(void* data, struct wl_registry* registry, uint32_t name) {
    (void)data, (void)registry, (void)name;
}

static const struct wl_registry_listener REGISTRY = {.global = onGlobal, .global_remove = onGlobalRemove};

static void onConfigure(void* data, struct zwlr_layer_surface_v1* surface, uint32_t serial, uint32_t w, uint32_t h) {
    struct SClient* c = data;
    zwlr_layer_surface_v1_ack_configure(surface, serial);
    c->width      = w;
    c->height     = h;
    c->configured = 1;
}

static void onClosed(void* data, struct zwlr_layer_surface_v1* surface) {
    (void)data, (void)surface;
    exit(1);
}

static const struct zwlr_layer_surface_v1_listener LAYER = {.configure = onConfigure, .closed = onClosed};

static void onFrame(void* data, struct wl_callback* callback, uint32_t time) {
    (void)callback, (void)time;
    ((struct SClient*)data)->frameDone = 1;
}

static const struct wl_callback_listener FRAME = {.done = onFrame};

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s SOCKET_PATH\n", argv[0]);
        return 2;
    }
    static const char* const QUERIES[] = {"j/status", "j/clients", "j/layers"};
    for (size_t i = 0; i < sizeof QUERIES / sizeof *QUERIES; ++i)
        if (exchange(argv[1], QUERIES[i]) != 0) {
            perror("frame_floor: exchange");
            return 1;
        }

    struct SClient     c       = {0};
    struct wl_display* display = wl_display_connect(NULL);
    if (!display) {
        fprintf(stderr, "frame_floor: no Wayland display\n");
        return 1;
    }
    wl_registry_add_listener(wl_display_get_registry(display), &REGISTRY, &c);
    if (wl_display_roundtrip(display) < 0 || !c.compositor || !c.shm || !c.layerShell) {
        fprintf(stderr, "frame_floor: the compositor lacks a global we need\n");
        return 1;
    }
    struct wl_surface* surface = wl_compositor_create_surface(c.compositor);
    c.layerSurface = zwlr_layer_shell_v1_get_layer_surface(c.layerShell, surface, NULL, ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY, "floor");
    zwlr_layer_surface_v1_add_listener(c.layerSurface, &LAYER, &c);
    zwlr_layer_surface_v1_set_anchor(c.layerSurface, 15);
    zwlr_layer_surface_v1_set_exclusive_zone(c.layerSurface, -1);
    wl_surface_commit(surface);
    while (!c.configured)
        if (wl_display_dispatch(display) < 0) return 1;

    const int    stride = (int)c.width * 4;
    const size_t size   = (size_t)stride * c.height;
    const int    fd     = memfd_create("frame-floor", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, (off_t)size) < 0) {
        perror("frame_floor: memfd");
        return 1;
    }
    uint32_t* pixels = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pixels == MAP_FAILED) {
        perror("frame_floor: mmap");
        return 1;
    }
    for (size_t i = 0; i < size / 4; ++i)
        pixels[i] = 0xe0101418; // premultiplied translucent dark grey
    struct wl_shm_pool* pool   = wl_shm_create_pool(c.shm, fd, (int32_t)size);
    struct wl_buffer*   buffer = wl_shm_pool_create_buffer(pool, 0, (int32_t)c.width, (int32_t)c.height, stride, WL_SHM_FORMAT_ARGB8888);
    wl_surface_attach(surface, buffer, 0, 0);
    wl_surface_damage(surface, 0, 0, INT32_MAX, INT32_MAX);
    wl_callback_add_listener(wl_surface_frame(surface), &FRAME, &c);
    wl_surface_commit(surface);
    while (!c.frameDone)
        if (wl_display_dispatch(display) < 0) return 1;
    wl_display_disconnect(display);
    return 0;
}
