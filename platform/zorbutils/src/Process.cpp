// SPDX-License-Identifier: MIT
#include <zorbutils/Process.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Zorbutils::OS {
    void resetSignalsForExec() {
        struct sigaction dfl = {};
        dfl.sa_handler       = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig)
            if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
    }

    static std::optional<mode_t> g_childUmask;
    static std::optional<rlim_t> g_childFileLimit;

    void CProcess::setChildUmask(std::optional<mode_t> mask) {
        g_childUmask = mask;
    }

    void CProcess::setChildFileLimit(std::optional<rlim_t> soft) {
        g_childFileLimit = soft;
    }

    CProcess::CProcess(std::string binary, std::vector<std::string> args) : m_binary(std::move(binary)), m_args(std::move(args)) {}

    pid_t CProcess::spawn(bool detach) {
        // Everything the child needs is prepared before fork: only async-signal-safe calls after it.
        std::vector<char*> argv;
        argv.reserve(m_args.size() + 2);
        argv.push_back(m_binary.data());
        for (auto& a : m_args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::optional<mode_t> mask = g_childUmask;
        // Read before fork: getrlimit and setrlimit are plain system calls, safe in the child.
        std::optional<rlimit> files;
        if (g_childFileLimit) {
            rlimit now{};
            if (getrlimit(RLIMIT_NOFILE, &now) == 0) {
                now.rlim_cur = *g_childFileLimit;
                files        = now;
            }
        }

        const pid_t child = fork();
        if (child != 0) return child;

        // The intermediate process exits at once; the grandchild is re-parented away from us,
        // so it never becomes our zombie and outlives us.
        if (detach) {
            const pid_t grandchild = fork();
            if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
        }

        setsid();
        if (mask) umask(*mask);
        if (files) setrlimit(RLIMIT_NOFILE, &*files);
        // Ignored signals (SIGPIPE, SIGHUP for a detached caller) would stay ignored across exec.
        resetSignalsForExec();
        execv(argv[0], argv.data());
        _exit(127);
    }

    bool CProcess::runAsync() {
        const pid_t child = spawn(true);
        if (child < 0) return false;
        int status = 0;
        while (waitpid(child, &status, 0) < 0) {
            if (errno != EINTR) return false;
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    std::optional<int> CProcess::runAndWait(std::chrono::milliseconds limit) {
        // SIGCHLD is held back from before the fork, so that its end cannot slip by unseen; the child starts
        // with an empty mask. (A pidfd would do, but not every kernel or emulator offers one.)
        sigset_t childEnds, before;
        sigemptyset(&childEnds);
        sigaddset(&childEnds, SIGCHLD);
        if (sigprocmask(SIG_BLOCK, &childEnds, &before) != 0) return std::nullopt;
        const pid_t        child = spawn(false);
        std::optional<int> result;
        const auto         deadline = std::chrono::steady_clock::now() + limit;
        while (child > 0) {
            int         status = 0;
            const pid_t done   = waitpid(child, &status, WNOHANG);
            if (done == child) result = status;
            if (done != 0 && !(done < 0 && errno == EINTR)) break;
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::nanoseconds(0)) break;
            const auto     whole = std::chrono::duration_cast<std::chrono::seconds>(left);
            const timespec wait{.tv_sec = whole.count(), .tv_nsec = (left - whole).count()};
            // Any child's end wakes this; the loop asks again whether it was ours.
            if (sigtimedwait(&childEnds, nullptr, &wait) < 0 && errno != EAGAIN && errno != EINTR) break;
        }
        // The mask it gave back: this cannot fail.
        (void)sigprocmask(SIG_SETMASK, &before, nullptr);
        return result;
    }
}
