// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <span>
#include <sys/types.h>

// A tracked process, held by a pidfd where the kernel offers them. A pidfd names the process itself,
// not its number: once the process has ended, even as a zombie its parent never reaps, the pidfd
// says so, and a signal sent through it can never reach a process that took over the number.
// Without a pidfd of its own (old kernels, FreeBSD, no descriptor left) it goes by the number and the
// time the process started, read when it was first seen: a process under that number that started
// at another time is another, and ours has ended. A zombie in the process table counts as ended.
class CProcessHandle {
public:
    // Takes the pidfd at once, so that the process it names is the one there now.
    explicit CProcessHandle(pid_t pid);
    ~CProcessHandle();
    CProcessHandle(const CProcessHandle&)            = delete;
    CProcessHandle& operator=(const CProcessHandle&) = delete;

    pid_t pid() const { return m_pid; }

    // 0, or the errno of the failed send; a process known to have ended gives ESRCH without a system
    // call, a protected one EPERM.
    int signal(int sig);

    // No signal may ever reach this process (the state decides which: CAppState::maySignal).
    void protect() { m_protected = true; }
    bool isProtected() const { return m_protected; }

    // With a pidfd this is what the last pollExits saw; without one it asks the system now.
    bool alive() const;

    // How many pidfds may be open at once: the descriptors beyond them are kept for the display, the
    // buffers and the sockets. A handle made once they are all taken tracks its process by pid.
    static void setPidfdBudget(size_t budget);
    // The soft limit of open files less those open now and `reserve`: the pidfds' share.
    static size_t pidfdBudget(size_t reserve);

    // One ppoll over every pidfd among `handles`, without waiting; those that report an exit are
    // marked ended and their pidfds closed. Costs one system call however many there are, none without pidfds.
    static void pollExits(std::span<CProcessHandle* const> handles);
    // An epoll descriptor holding every open pidfd: readable while a process has ended and no pollExits has
    // marked it (which closes its pidfd, and so takes it out). -1 where there is none.
    static int exitsFd();

private:
    void openPidfd();
    void markEnded();
    void closeFd();
    int  signalByNumber(int sig);
    // The process under our number is the one first seen (always true when its start was unknown).
    bool isStillOurs() const;

    pid_t m_pid       = -1;
    int   m_fd        = -1;
    bool  m_ended     = false;
    bool  m_protected = false;
    // When it started (ProcessTable::SStat::startTime); 0 when held by a pidfd or unknown.
    uint64_t m_startTime = 0;
};

// The system-call seam for tests: pidfd_open(2) as the handles call it. A replacement returning -1
// with ENOSYS makes every handle made afterwards work as it does where pidfds do not exist.
namespace ProcessHandleSeam {
    using FPidfdOpen = int (*)(pid_t pid, unsigned flags);
    extern FPidfdOpen pidfdOpen;
    int               systemPidfdOpen(pid_t pid, unsigned flags);
}
