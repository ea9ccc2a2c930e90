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
        struct sigaction dfl = {};
        dfl.sa_handler       = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig)
            if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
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
        const pid_t child = spawn(false);
        if (child < 0) return std::nullopt;
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
        if (pidfd < 0) return std::nullopt;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int        ready    = 0;
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd     p{.fd = pidfd, .events = POLLIN, .revents = 0};
            ready = poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count())));
            if (ready >= 0 || errno != EINTR) break;
        }
        close(pidfd);
        if (ready <= 0) return std::nullopt;
        int status = 0;
        while (waitpid(child, &status, 0) < 0)
            if (errno != EINTR) return std::nullopt;
        return status;
    }
}
