// SPDX-License-Identifier: MIT
#include "state/ProcessHandle.hpp"
#include "core/Log.hpp"
#include "state/ProcessTable.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>
#include <zorbutils/ScopeGuard.hpp>

namespace ProcessHandleSeam {
    int systemPidfdOpen(pid_t pid, unsigned flags) {
#if defined(SYS_pidfd_open)
        // Debian 12's C library has no wrapper; the kernel makes pidfds close-on-exec.
        return static_cast<int>(syscall(SYS_pidfd_open, pid, flags));
#else
        (void)pid;
        (void)flags;
        errno = ENOSYS;
        return -1;
#endif
    }

    FPidfdOpen pidfdOpen = systemPidfdOpen;
}

namespace {
    size_t g_pidfdBudget = SIZE_MAX;
    size_t g_pidfdsOpen  = 0;

    // Open descriptors of this process; a generous guess where they cannot be counted.
    size_t descriptorsInUse() {
        DIR* dir = opendir("/proc/self/fd");
        if (!dir) return 64;
        size_t count = 0;
        while (const dirent* entry = readdir(dir))
            count += entry->d_name[0] != '.';
        closedir(dir);
        // Less the directory's own descriptor, which goes with it.
        return count > 0 ? count - 1 : 0;
    }

    // Every pidfd is in this set too, which is readable while one of their processes has ended and not yet
    // been polled: the loop waits on it instead of asking each tick. -1 where epoll cannot be had.
    int exitSet() {
        static const int fd = epoll_create1(EPOLL_CLOEXEC);
        return fd;
    }

    void watchExit(int pidfd) {
        static bool told = false;
        epoll_event event{};
        event.events  = EPOLLIN;
        event.data.fd = pidfd;
        if (exitSet() >= 0 && epoll_ctl(exitSet(), EPOLL_CTL_ADD, pidfd, &event) == 0) return;
        if (told) return;
        told = true;
        // The refresh of the next tick still notices the end.
        Log::log(LOG_DEBUG, "CProcessHandle: process ends are noticed at the tick only: {}",
                 exitSet() < 0 ? "no epoll set" : strerror(errno));
    }

    int pidfdSendSignal(int fd, int sig) {
#if defined(SYS_pidfd_send_signal)
        return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0u));
#else
        (void)fd;
        (void)sig;
        errno = ENOSYS;
        return -1;
#endif
    }
}

CProcessHandle::CProcessHandle(pid_t pid) : m_pid(pid) {
    if (pid < 1) {
        m_ended = true;
        return;
    }
    openPidfd();
    // Left to the number, it is told from a later owner of that number by when it started.
    if (m_fd < 0 && !m_ended)
        if (const auto stat = ProcessTable::readStat(pid)) m_startTime = stat->startTime;
}

void CProcessHandle::openPidfd() {
    // Said once each: from then on the processes beyond are tracked by number, as without pidfds.
    static bool toldBudget = false, toldNoDescriptor = false;
    if (g_pidfdsOpen >= g_pidfdBudget) {
        if (!toldBudget) {
            toldBudget = true;
            Log::log(LOG_DEBUG,
                     "CProcessHandle: no descriptor left for a pidfd of pid {}: {} pidfds are open, the other descriptors are kept "
                     "for the display, the buffers and the sockets; this process and any further one are tracked by pid",
                     m_pid, g_pidfdsOpen);
        }
        return;
    }
    m_fd = ProcessHandleSeam::pidfdOpen(m_pid, 0);
    if (m_fd >= 0) {
        ++g_pidfdsOpen;
        watchExit(m_fd);
        return;
    }
    // Gone already: nothing may be sent to that number from now on. Any other failure (no pidfds
    // here, no descriptor left) leaves this handle to the number.
    if (errno == ESRCH) m_ended = true;
    if ((errno == EMFILE || errno == ENFILE) && !toldNoDescriptor) {
        toldNoDescriptor = true;
        Log::log(LOG_WARN, "CProcessHandle: pidfd_open for pid {} failed: {}; it and any further process without one is tracked by pid",
                 m_pid, strerror(errno));
    }
    // Said once, since it changes how an ended app is told from a process that took over its number.
    static bool toldUnavailable = false;
    if (errno == ENOSYS && !toldUnavailable) {
        toldUnavailable = true;
        Log::log(LOG_DEBUG, "pidfds are unavailable ({}), processes are tracked by pid", strerror(ENOSYS));
    }
}

CProcessHandle::~CProcessHandle() {
    closeFd();
}

void CProcessHandle::closeFd() {
    if (m_fd < 0) return;
    close(m_fd);
    m_fd = -1;
    --g_pidfdsOpen;
}

void CProcessHandle::markEnded() {
    m_ended = true;
    closeFd();
}

int CProcessHandle::exitsFd() {
    return exitSet();
}

void CProcessHandle::setPidfdBudget(size_t budget) {
    g_pidfdBudget = budget;
}

size_t CProcessHandle::pidfdBudget(size_t reserve) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    const size_t soft  = static_cast<size_t>(limit.rlim_cur);
    const size_t taken = descriptorsInUse() + reserve;
    // The pidfds open now are ours to count again.
    return soft > taken ? soft - taken + g_pidfdsOpen : g_pidfdsOpen;
}

int CProcessHandle::signal(int sig) {
    if (m_protected) return EPERM;
    if (m_ended) return ESRCH;
    if (m_fd >= 0) return pidfdSendSignal(m_fd, sig) == 0 ? 0 : errno;
    return signalByNumber(sig);
}

int CProcessHandle::signalByNumber(int sig) {
    // A pidfd held from the check to the send, where one can be had: the process checked is then the
    // one signalled, even if ours ends in between and its number goes to another.
    const int fd = ProcessHandleSeam::pidfdOpen(m_pid, 0);
    if (fd < 0 && errno == ESRCH) {
        markEnded();
        return ESRCH;
    }
    Zorbutils::Utils::CScopeGuard closeFd([fd] {
        if (fd >= 0) close(fd);
    });
    if (!isStillOurs()) {
        markEnded();
        return ESRCH;
    }
    const int result = fd >= 0 ? pidfdSendSignal(fd, sig) : ::kill(m_pid, sig);
    return result == 0 ? 0 : errno;
}

bool CProcessHandle::isStillOurs() const {
    if (m_startTime == 0) return true;
    const auto stat = ProcessTable::readStat(m_pid);
    return stat && stat->startTime == m_startTime;
}

bool CProcessHandle::alive() const {
    if (m_ended) return false;
    if (m_fd >= 0) return true;
    // EPERM: it exists, as someone else's. A zombie answers kill() but has ended; so has ours once
    // another process holds its number.
    if (::kill(m_pid, 0) != 0 && errno != EPERM) return false;
    const auto stat = ProcessTable::readStat(m_pid);
    // Unreadable from the start (hidden from us), the answer of kill() is all there is.
    if (!stat) return m_startTime == 0;
    return stat->state != 'Z' && (m_startTime == 0 || stat->startTime == m_startTime);
}

void CProcessHandle::pollExits(std::span<CProcessHandle* const> handles) {
    thread_local std::vector<pollfd>          fds;
    thread_local std::vector<CProcessHandle*> owners;
    fds.clear();
    owners.clear();
    for (CProcessHandle* handle : handles)
        // Apps of one process share its handle and usually sit side by side: it is polled once.
        if (handle->m_fd >= 0 && (owners.empty() || owners.back() != handle)) {
            fds.push_back({.fd = handle->m_fd, .events = POLLIN, .revents = 0});
            owners.push_back(handle);
        }
    if (fds.empty()) return;

    const timespec noWait{0, 0};
    int            ready;
    do {
        ready = ppoll(fds.data(), fds.size(), &noWait, nullptr);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return;
    for (size_t i = 0; i < fds.size(); ++i)
        if (fds[i].revents != 0) owners[i]->markEnded();
}
