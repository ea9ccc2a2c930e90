// SPDX-License-Identifier: MIT
/* The floor for the waiting-CPU figure: a client that does nothing but one "j/clients" exchange every
 * 150 ms, reading the whole reply and parsing none of it. Given N, it also sends N close dispatches
 * every 31st tick, the re-close the program owes the same N windows.
 * Usage: floor SOCKET_PATH SECONDS [N] */
#include "exchange.h"
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: %s SOCKET_PATH SECONDS [N]\n", argv[0]);
        return 2;
    }
    const long      ticks   = atol(argv[2]) * 1000 / 150;
    const long      closing = argc == 4 ? atol(argv[3]) : 0;
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (long i = 0; i < ticks; ++i) {
        if (exchange(argv[1], "j/clients") != 0) {
            perror("floor: exchange");
            return 1;
        }
        // Unknown addresses: the compositor still answers each, as it does the program's.
        for (long w = 0; i % 31 == 30 && w < closing; ++w) {
            char request[64];
            snprintf(request, sizeof request, "/dispatch closewindow address:0x%lx", 0xf000 + w);
            if (exchange(argv[1], request) != 0) {
                perror("floor: close");
                return 1;
            }
        }
        next.tv_nsec += 150 * 1000 * 1000;
        if (next.tv_nsec >= 1000 * 1000 * 1000) {
            next.tv_nsec -= 1000 * 1000 * 1000;
            ++next.tv_sec;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL) == EINTR) {
        }
    }
    return 0;
}
