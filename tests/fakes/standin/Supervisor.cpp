// SPDX-License-Identifier: MIT
#include "StandIn.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace FakeKorvane {
    namespace {
        constexpr auto ORPHAN_GRACE = std::chrono::seconds{3};

        // Returns -1 when the process has vanished or its stat line can't be used, which never
        // equals a real pid, so killAdopted skips that entry.
        pid_t parentOf(pid_t pid) {
            const std::string path = "/proc/" + std::to_string(pid) + "/stat";
            const int         fd   = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return -1;
            char    buf[512];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof(buf) - 1)) < 0 && errno == EINTR) {
            }
            ::close(fd);
            if (n <= 0) return -1;
            // The command name may hold blanks and parentheses: fields resume after the last ')'.
            const std::string text(buf, static_cast<size_t>(n));
            // For "42 (a) b) S 7 ..." the last ')' is followed by blank, state and blank, so the
            // parent pid starts four characters after it.
            const size_t      paren = text.rfind(')');
            if (paren == std::string::npos || paren + 4 >= text.size()) return -1;
            return static_cast<pid_t>(std::strtol(text.c_str() + paren + 4, nullptr, 10));
        }

        // Apps leave when the stand-in's end of their connection closes; this is for the ones that hang.
        void killAdopted() {
            // Only direct children are hit. Their own children become reachable once they are
            // reparented here, so a later call picks them up.
            DIR* dir = opendir("/proc");
            if (!dir) return;
            while (const dirent* e = readdir(dir)) {
                char*      end = nullptr;
                const long pid = std::strtol(e->d_name, &end, 10);
                if (pid > 0 && *end == '\0' && parentOf(static_cast<pid_t>(pid)) == getpid()) kill(static_cast<pid_t>(pid), SIGKILL);
            }
            closedir(dir);
        }
    }

    int runSupervisor(pid_t standIn, const sigset_t& waitedSignals) {
        using Clock              = std::chrono::steady_clock;
        int               status = 0;
        bool              done   = false;
        Clock::time_point doneAt;
        while (true) {
            while (true) {
                int         st = 0;
                const pid_t r  = waitpid(-1, &st, WNOHANG);
                if (r > 0) {
                    if (r == standIn) {
                        done   = true;
                        doneAt = Clock::now();
                        // A death by signal follows the shell convention: SIGKILL, number 9, gives
                        // 137.
                        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                    }
                    continue;
                }
                if (r < 0 && errno == EINTR) continue;
                if (r < 0 && errno == ECHILD) return status;
                break;
            }
            // Runs again on every round after the grace period, which catches processes adopted
            // since the last sweep.
            if (done && Clock::now() - doneAt > ORPHAN_GRACE) killAdopted();
            const timespec wait{0, 100'000'000};
            const int      sig = sigtimedwait(&waitedSignals, nullptr, &wait);
            if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) {
                if (!done)
                    kill(standIn, SIGTERM);
                else
                    killAdopted();
            }
        }
    }
}
