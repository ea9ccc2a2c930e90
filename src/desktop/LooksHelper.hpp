// SPDX-License-Identifier: MIT
#pragma once

// The program run as its own lookup helper (see looks/LookupProcess.hpp).
namespace LooksHelper {
    // Reads one request from standard input and writes a reply for each of its classes to standard output, in
    // the request's order. The exit status: 0 once every class is answered.
    int run();
}
