// SPDX-License-Identifier: MIT
// fake-app: the process behind one scenario app. It holds fd 3, its connection to the stand-in
// (hang-up there means "this client is gone"), and writes what happens to it to the signals log.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {
    // Must already be open when this program starts; nothing here creates it.
    constexpr int CONTROL_FD = 3;

    // Globals, because a signal handler receives nothing but the signal number. They are set
    // before the handlers are installed.
    int    g_logFd         = -1;
    bool   g_ignoreSigterm = false;
    // "label pid " made ready in advance, so a handler only copies bytes and formats no number.
    char   g_prefix[128];
    size_t g_prefixLen = 0;

    // Only async-signal-safe work from here on: these run inside signal handlers.
    size_t append(char* dst, size_t at, size_t cap, const char* src) {
        // Text beyond the cap is cut off. The result is the index where the next piece goes.
        while (*src && at < cap)
            dst[at++] = *src++;
        return at;
    }

    void logEvent(const char* what, const char* detail = nullptr) {
        // Without --signals there is no log and events are dropped.
        if (g_logFd < 0) return;
        char   line[256];
        size_t n = 0;
        for (size_t i = 0; i < g_prefixLen; ++i)
            line[n++] = g_prefix[i];
        // The prefix takes at most 128 bytes and the cap of 255 keeps the last byte free, so the
        // newline always fits.
        n = append(line, n, sizeof(line) - 1, what);
        if (detail) {
            n = append(line, n, sizeof(line) - 1, " ");
            n = append(line, n, sizeof(line) - 1, detail);
        }
        line[n++] = '\n';
        // One write per line: O_APPEND keeps lines of different processes whole.
        while (write(g_logFd, line, n) < 0 && errno == EINTR) {
        }
    }

    const char* signalName(int sig) {
        switch (sig) {
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        case SIGINT:
            return "SIGINT";
        case SIGUSR1:
            return "SIGUSR1";
        case SIGUSR2:
            return "SIGUSR2";
        case SIGQUIT:
            return "SIGQUIT";
        default:
            return "SIGNAL";
        }
    }

    void onSignal(int sig) {
        // The write below may change errno while the interrupted code is about to test it, as the
        // read loop does for EINTR.
        const int savedErrno = errno;
        logEvent(signalName(sig));
        if (sig == SIGTERM && !g_ignoreSigterm) {
            // A SIGTERM that ends the app leaves two lines, "SIGTERM" and "EXIT sigterm". _exit is
            // used because exit would run cleanup that is not allowed in a handler.
            logEvent("EXIT", "sigterm");
            _exit(0);
        }
        errno = savedErrno;
    }

    // Has to be called again after each fork, since the child inherits the parent's pid in the
    // text.
    void setPrefix(const std::string& label) {
        const std::string prefix = label + " " + std::to_string(getpid()) + " ";
        g_prefixLen              = std::min(prefix.size(), sizeof(g_prefix));
        std::memcpy(g_prefix, prefix.data(), g_prefixLen);
    }

    // Work after the last window went, as an app that still saves: a child of it spins for `ms` while it
    // waits; a SIGTERM meanwhile ends both.
    void workFor(uint64_t ms) {
        const pid_t worker = fork();
        if (worker < 0) return;
        if (worker == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            timespec start{};
            clock_gettime(CLOCK_MONOTONIC, &start);
            for (;;) {
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                const int64_t elapsedMs = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
                if (elapsedMs >= static_cast<int64_t>(ms)) _exit(0);
            }
        }
        while (waitpid(worker, nullptr, 0) < 0 && errno == EINTR) {
        }
    }

    // A session led by a shell on a new pseudo-terminal, as a terminal emulator starts one; `line` is typed at
    // its prompt. The master side, returned, stays open and unread (what the shell writes is small).
    int startTerminal(const std::string& line) {
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
        const char* slaveName = ptsname(master);
        if (!slaveName) return -1;
        const std::string slavePath = slaveName;
        const pid_t       shell     = fork();
        if (shell < 0) return -1;
        if (shell == 0) {
            // Its own session, with the terminal as its controlling one.
            if (setsid() < 0) _exit(127);
            const int slave = open(slavePath.c_str(), O_RDWR);
            if (slave < 0) _exit(127);
            for (int fd = 0; fd < 3; ++fd)
                dup2(slave, fd);
            if (slave > 2) close(slave);
            close(CONTROL_FD);
            if (g_logFd >= 0) close(g_logFd);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGUSR1, SIGUSR2, SIGQUIT, SIGPIPE})
                signal(sig, SIG_DFL);
            execl("/bin/sh", "sh", "-i", static_cast<char*>(nullptr));
            _exit(127);
        }
        const std::string typed = line + "\n";
        if (!line.empty() && write(master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) return -1;
        return master;
    }

    bool sendHello() {
        const std::string hello = "hello " + std::to_string(getpid()) + "\n";
        return write(CONTROL_FD, hello.data(), hello.size()) == static_cast<ssize_t>(hello.size());
    }
}

// A process below the app that only waits, with `argument` on its command line; it ends with the app.
static bool startHelper(const std::string& argument) {
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid > 0) return true;
    execl("/proc/self/exe", "fake-app", "--idle", argument.c_str(), static_cast<char*>(nullptr));
    _exit(127);
}

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view{argv[1]} == "--idle") {
        // Not the app: its connection is the app's alone.
        close(CONTROL_FD);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;)
            pause();
    }
    std::string              label = "app", comm, logPath;
    std::vector<std::string> helpers;
    bool                     forkAndExit = false, zombie = false;
    uint64_t                 busyMs = 0;
    // A terminal: a shell on a pseudo-terminal, and the line typed at its prompt.
    std::optional<std::string> terminal;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg  = argv[i];
        const bool             more = i + 1 < argc;
        if (arg == "--label" && more)
            label = argv[++i];
        else if (arg == "--comm" && more)
            comm = argv[++i];
        else if (arg == "--sigterm" && more)
            g_ignoreSigterm = std::string_view{argv[++i]} == "ignore";
        else if (arg == "--signals" && more)
            logPath = argv[++i];
        else if (arg == "--fork-and-exit")
            forkAndExit = true;
        else if (arg == "--zombie")
            zombie = true;
        else if (arg == "--busy-ms" && more)
            busyMs = std::strtoull(argv[++i], nullptr, 10);
        else if (arg == "--terminal" && more)
            terminal = argv[++i];
        else if (arg == "--helper" && more)
            helpers.emplace_back(argv[++i]);
        else {
            fprintf(stderr, "fake-app: bad argument %s\n", argv[i]);
            return 2;
        }
    }
    if (!logPath.empty() && (g_logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) < 0) {
        fprintf(stderr, "fake-app: cannot open %s: %s\n", logPath.c_str(), strerror(errno));
        return 2;
    }
    prctl(PR_SET_NAME, (comm.empty() ? label : comm).substr(0, 15).c_str());
    setPrefix(label);
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGUSR1, SIGUSR2, SIGQUIT})
        sigaddset(&sa.sa_mask, sig);
    for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGUSR1, SIGUSR2, SIGQUIT})
        if (sigaction(sig, &sa, nullptr) != 0) return 2;
    logEvent("START");

    if (forkAndExit) {
        const std::string original = std::to_string(getpid());
        const pid_t       pid      = fork();
        if (pid < 0) return 2;
        if (pid > 0) {
            logEvent("EXIT", "fork");
            _exit(0);
        }
        setPrefix(label);
        logEvent("START", ("forked-from " + original).c_str());
    }
    if (zombie) {
        // The app is the fork; this process only holds it and never reaps it, so once the app ends it
        // stays a zombie (state Z) until this holder is gone too.
        const std::string holder = std::to_string(getpid());
        const pid_t       pid    = fork();
        if (pid < 0) return 2;
        if (pid > 0) {
            close(CONTROL_FD);
            for (;;)
                pause();
        }
        setPrefix(label);
        logEvent("START", ("forked-from " + holder).c_str());
    }
    for (const auto& helper : helpers)
        if (!startHelper(helper)) return 2;
    // Held open for the app's life: the shell is hung up once the app ends.
    const int terminalFd = terminal ? startTerminal(*terminal) : -1;
    if (terminal && terminalFd < 0) return 2;
    if (!sendHello()) {
        logEvent("EXIT", "eof");
        return 0;
    }

    std::string pending;
    while (true) {
        char          buf[256];
        const ssize_t n = read(CONTROL_FD, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            logEvent("EXIT", "eof");
            return 0;
        }
        pending.append(buf, static_cast<size_t>(n));
        for (size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (line.starts_with("exit")) {
                if (busyMs) workFor(busyMs);
                logEvent("EXIT", line.size() > 5 ? line.c_str() + 5 : "control");
                return 0;
            }
        }
    }
}
