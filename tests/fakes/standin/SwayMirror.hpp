// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <sys/types.h>
#include <vector>

// The stand-in's mirror of a real sway: its toplevel windows listed as clients, close requests as kills.
namespace FakeKorvane {
    struct SMirroredWindow {
        int64_t     conId = 0; // sway's container id: stable for the window's life
        pid_t       pid   = -1;
        std::string title;
        std::string appClass; // app_id, or the X11 class of an Xwayland window
    };

    // Every window (a container with a view) of sway's tree, in tree order, floating ones after the tiled
    // ones of each workspace.
    std::expected<std::vector<SMirroredWindow>, std::string> swayWindows(const std::string& socketPath);
    // Asks sway to close the container as a user would (`[con_id=N] kill`); an error when sway refuses.
    std::expected<void, std::string> swayKill(const std::string& socketPath, int64_t conId);
}
