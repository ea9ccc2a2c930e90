// SPDX-License-Identifier: MIT
// fault-sentinel: a process that belongs to no scenario. It writes the number of every signal it
// receives to the file named by its argument, and ends after SIGTERM like an ordinary program.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {
    int g_fd = -1;

    void onSignal(int sig) {
        const int saved = errno;
        char      line[8];
        const int n = snprintf(line, sizeof(line), "%d\n", sig);
        while (write(g_fd, line, static_cast<size_t>(n)) < 0 && errno == EINTR) {
        }
        if (sig == SIGTERM) _exit(0);
        errno = saved;
    }
} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: fault-sentinel RECORD-FILE\n");
        return 2;
    }
    g_fd = open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (g_fd < 0) {
        fprintf(stderr, "fault-sentinel: %s: %s\n", argv[1], strerror(errno));
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigfillset(&sa.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP && sig != SIGCHLD && sig != SIGWINCH) sigaction(sig, &sa, nullptr);
    // Tell the test we are ready: the handlers are in place before anyone learns our pid.
    if (write(STDOUT_FILENO, "ready\n", 6) != 6) return 2;
    while (true)
        pause();
}
