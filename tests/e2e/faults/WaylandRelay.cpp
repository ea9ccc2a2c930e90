// SPDX-License-Identifier: MIT
#include "WaylandRelay.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace FaultTest {
    namespace {
        constexpr size_t MAX_FDS = 28; // what libwayland sends with one message at most

        // Setting the descriptor to -1 makes a second call do nothing, so the destructor can close
        // what closeProgramEnd() or stopWatchingProgram() has already closed.
        void closeFd(int& fd) {
            if (fd >= 0) close(fd);
            fd = -1;
        }
    } // namespace

    // Each early return destroys the half-built relay, whose destructor closes the descriptors
    // opened so far and skips those still at -1.
    std::expected<std::unique_ptr<CWaylandRelay>, std::string> CWaylandRelay::start(const std::string& compositorSocket) {
        auto relay = std::unique_ptr<CWaylandRelay>(new CWaylandRelay());

        relay->m_compositor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The copy below includes the terminating zero, so the path must be shorter than the
        // array: with 108 bytes, 107 characters fit and 108 are refused.
        if (compositorSocket.size() >= sizeof(addr.sun_path)) return std::unexpected("socket path too long: " + compositorSocket);
        std::memcpy(addr.sun_path, compositorSocket.c_str(), compositorSocket.size() + 1);
        if (relay->m_compositor < 0 || connect(relay->m_compositor, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0)
            return std::unexpected(fmt::format("connect {}: {}", compositorSocket, strerror(errno)));

        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0)
            return std::unexpected(fmt::format("socketpair: {}", strerror(errno)));
        relay->m_ours       = pair[0];
        relay->m_programEnd = pair[1];
        // The kernel raises 0 to its minimum: a handful of messages fill it.
        const int smallest = 0;
        // Clearing the descriptor flags drops close-on-exec, so this end survives the exec and its
        // number stays valid in WAYLAND_SOCKET.
        if (setsockopt(relay->m_programEnd, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof(smallest)) < 0 ||
            fcntl(relay->m_programEnd, F_SETFD, 0) < 0)
            return std::unexpected(fmt::format("program end: {}", strerror(errno)));
        // A duplicate refers to the same socket, so its queue and buffer limit are the program's
        // own, even after m_programEnd is closed here.
        relay->m_watch = fcntl(relay->m_programEnd, F_DUPFD_CLOEXEC, 0);
        if (relay->m_watch < 0) return std::unexpected(fmt::format("dup: {}", strerror(errno)));

        relay->m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (relay->m_wake < 0) return std::unexpected(fmt::format("eventfd: {}", strerror(errno)));
        // Started last, because run() uses the descriptors without a lock. The raw pointer stays
        // valid when the unique_ptr moves, and the destructor joins the thread before the object
        // goes.
        relay->m_thread = std::thread([r = relay.get()] { r->run(); });
        return relay;
    }

    CWaylandRelay::~CWaylandRelay() {
        // The flag is set before the wake, so the thread finds it when poll returns. Descriptors
        // are closed only after the join, or the thread could use a number that had been reused.
        m_quit             = true;
        const uint64_t one = 1;
        if (m_wake >= 0) (void)!write(m_wake, &one, sizeof(one));
        if (m_thread.joinable()) m_thread.join();
        closeFd(m_ours);
        closeFd(m_programEnd);
        closeFd(m_watch);
        closeFd(m_compositor);
        closeFd(m_wake);
    }

    void CWaylandRelay::closeProgramEnd() {
        closeFd(m_programEnd);
    }

    void CWaylandRelay::stopReadingFromProgram() {
        // Set before the wake: woken first, the thread could see the old value and go back to
        // polling the program's socket.
        m_stopped          = true;
        const uint64_t one = 1;
        (void)!write(m_wake, &one, sizeof(one));
        // The thread may be forwarding what it polled before the wake: the count is final only once it is back.
        std::unique_lock lock(m_mutex);
        // A thread that has already left run() will never set m_stopSeen, so m_ended must release
        // the wait too.
        m_changed.wait(lock, [this] { return m_stopSeen || m_ended; });
    }

    size_t CWaylandRelay::waitingFromProgram() const {
        int queued = 0;
        // Counts the unread bytes queued at our end; a failed query also gives 0.
        return ioctl(m_ours, SIOCINQ, &queued) == 0 && queued > 0 ? static_cast<size_t>(queued) : 0;
    }

    bool CWaylandRelay::programCannotSend() const {
        // The kernel refuses a send once the memory charged to the sender reaches its send buffer.
        int       charged = 0, limit = 0;
        socklen_t size = sizeof(limit);
        if (m_watch < 0 || ioctl(m_watch, SIOCOUTQ, &charged) < 0 || getsockopt(m_watch, SOL_SOCKET, SO_SNDBUF, &limit, &size) < 0)
            return false;
        // With a limit of 4608, for example, 4607 charged still gives false and 4608 gives true.
        // After stopWatchingProgram() the answer is false whatever the socket holds.
        return charged >= limit;
    }

    void CWaylandRelay::stopWatchingProgram() {
        closeFd(m_watch);
    }

    // Moves at most 4096 bytes per call without regard to message borders, so a burst of 10000
    // takes at least three calls.
    bool CWaylandRelay::forward(int from, int to, std::atomic<size_t>* count) {
        char                  data[4096];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_FDS)];
        iovec                 iov{.iov_base = data, .iov_len = sizeof(data)};
        msghdr                msg{};
        msg.msg_iov        = &iov;
        msg.msg_iovlen     = 1;
        msg.msg_control    = control;
        msg.msg_controllen = sizeof(control);
        ssize_t n;
        while ((n = recvmsg(from, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
        }
        // Zero is the end of the stream and a negative value an error; run() ends the relay on
        // both.
        if (n <= 0) return false;
        if (count) *count += static_cast<size_t>(n);

        std::vector<int> fds;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                // cmsg_len covers the header as well: with two 4-byte descriptors, 8 bytes remain
                // after the subtraction, giving k = 2.
                const size_t k = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                const auto*  p = reinterpret_cast<const int*>(CMSG_DATA(c));
                fds.insert(fds.end(), p, p + k);
            }

        // The descriptors go with the first byte; the rest follows as plain data.
        msghdr out{};
        iovec  outIov{.iov_base = data, .iov_len = static_cast<size_t>(n)};
        out.msg_iov    = &outIov;
        out.msg_iovlen = 1;
        alignas(cmsghdr) char outControl[CMSG_SPACE(sizeof(int) * MAX_FDS)];
        if (!fds.empty()) {
            out.msg_control    = outControl;
            // The buffer length must be set before CMSG_FIRSTHDR, which returns null when no
            // header fits. It includes trailing padding, while cmsg_len below does not.
            out.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
            cmsghdr* c         = CMSG_FIRSTHDR(&out);
            c->cmsg_level      = SOL_SOCKET;
            c->cmsg_type       = SCM_RIGHTS;
            c->cmsg_len        = CMSG_LEN(sizeof(int) * fds.size());
            std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
        }
        bool ok = true;
        while (outIov.iov_len > 0) {
            // Without MSG_NOSIGNAL, a peer that has gone would raise SIGPIPE in the test process
            // instead of returning an error.
            const ssize_t sent = sendmsg(to, &out, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent <= 0) {
                ok = false;
                break;
            }
            // After a partial send of 1000 out of 4096 bytes, the next round starts at byte 1000
            // with 3096 left. The control data is dropped so that the descriptors are not passed
            // twice.
            outIov.iov_base = static_cast<char*>(outIov.iov_base) + sent;
            outIov.iov_len -= static_cast<size_t>(sent);
            out.msg_control    = nullptr;
            out.msg_controllen = 0;
        }
        // The receiver gets its own references, so ours are closed whether or not the send
        // succeeded.
        for (const int fd : fds)
            close(fd);
        return ok;
    }

    void CWaylandRelay::run() {
        // The flag changes under the mutex, so a waiter cannot miss the notification between
        // testing its condition and going to sleep.
        const auto ended = [this] {
            const std::lock_guard lock(m_mutex);
            m_ended = true;
            m_changed.notify_all();
        };
        while (!m_quit) {
            // Answered at the top of the loop, when no forward() is in progress, so m_fromProgram
            // no longer changes once the waiter returns.
            if (m_stopped) {
                const std::lock_guard lock(m_mutex);
                if (!m_stopSeen) {
                    m_stopSeen = true;
                    m_changed.notify_all();
                }
            }
            // poll ignores a negative descriptor, so after a stop the program's data stays queued
            // while compositor events still pass.
            pollfd fds[3] = {
                {.fd = m_wake, .events = POLLIN, .revents = 0},
                {.fd = m_compositor, .events = POLLIN, .revents = 0},
                {.fd = m_stopped ? -1 : m_ours, .events = POLLIN, .revents = 0},
            };
            // There is no timeout: with both sockets idle, only m_wake makes the thread look at
            // its flags again.
            if (poll(fds, 3, -1) < 0) {
                if (errno == EINTR) continue;
                ended();
                return;
            }
            if (fds[0].revents & POLLIN) {
                // Reading resets the eventfd counter; left set, it would make every later poll
                // return at once.
                uint64_t v = 0;
                (void)!read(m_wake, &v, sizeof(v));
            }
            // Either side gone: the other sees its end, as with a compositor that went away.
            if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && !forward(m_compositor, m_ours, nullptr)) break;
            if ((fds[2].revents & (POLLIN | POLLHUP | POLLERR)) && !forward(m_ours, m_compositor, &m_fromProgram)) break;
        }
        // shutdown gives both peers their end at once but leaves the descriptors open for the
        // destructor to close after the join.
        shutdown(m_ours, SHUT_RDWR);
        shutdown(m_compositor, SHUT_RDWR);
        ended();
    }
} // namespace FaultTest
