// SPDX-License-Identifier: MIT
#include "state/ProcessHandle.hpp"
#include "core/Log.hpp"
#include "state/ProcessTable.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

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
    m_fd = ProcessHandleSeam::pidfdOpen(pid, 0);
    // Gone already: nothing may be sent to that number from now on. Any other failure (no pidfds
    // here, no descriptor left) leaves this handle to the number.
    if (m_fd < 0 && errno == ESRCH) m_ended = true;
    // Said once, since it changes what a reused pid can do: without pidfds a process that took over
    // an ended app's number cannot be told from the app.
    static bool toldUnavailable = false;
    if (m_fd < 0 && errno == ENOSYS && !toldUnavailable) {
        toldUnavailable = true;
        Log::log(LOG_DEBUG, "pidfds are unavailable ({}), processes are tracked by pid", strerror(ENOSYS));
    }
}

CProcessHandle::~CProcessHandle() {
    if (m_fd >= 0) close(m_fd);
}

void CProcessHandle::markEnded() {
    m_ended = true;
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
}

int CProcessHandle::signal(int sig) {
    if (m_protected) return EPERM;
    if (m_ended) return ESRCH;
    const int result = m_fd >= 0 ? pidfdSendSignal(m_fd, sig) : ::kill(m_pid, sig);
    return result == 0 ? 0 : errno;
}

bool CProcessHandle::alive() const {
    if (m_ended) return false;
    if (m_fd >= 0) return true;
    // EPERM: it exists, as someone else's. A zombie answers kill() but has ended.
    if (::kill(m_pid, 0) != 0 && errno != EPERM) return false;
    return ProcessTable::processState(m_pid) != 'Z';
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
