// SPDX-License-Identifier: MIT
/* One exchange with the compositor's socket as the program makes it, for the C floors: connect, write the
 * request, read the whole reply and parse none of it. */
#pragma once

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int exchange(const char* path, const char* request) {
    static char        buffer[8192];
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    strncpy(address.sun_path, path, sizeof address.sun_path - 1);

    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int ok = connect(fd, (const struct sockaddr*)&address, sizeof address) == 0 &&
             write(fd, request, strlen(request)) == (ssize_t)strlen(request);
    // On the wire exactly as the program: no half-close after the request, so the compositor answers
    // after the same pause. Half-closing would make the floor cheaper for a reason the program cannot use.
    while (ok) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
    }
    close(fd);
    return ok ? 0 : -1;
}
