// SPDX-License-Identifier: MIT
#include "ipc/KorvaneIPC.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <zorbutils/ScopeGuard.hpp>

namespace KorvaneIPC {

    namespace {
        // Bounds every blocking step: connect to a full backlog, write, and each read.
        constexpr timeval TIMEOUT{.tv_sec = 5, .tv_usec = 0};
        constexpr size_t  READ_SIZE = 8192;
        // How long a writer may pause between pieces of one reply.
        constexpr std::chrono::milliseconds SETTLE_TIME{100};
        // Longer paths are cut; the full path is still the one named in the error text.
        constexpr size_t MAX_ADDRESS_PATH = 103;

        const std::optional<std::string>& instanceSignature() {
            // Read once per process: the instance we run under does not change.
            static const std::optional<std::string> signature = []() -> std::optional<std::string> {
                const char* value = getenv("KORVANE_INSTANCE_SIGNATURE");
                if (!value) return std::nullopt;
                return std::string{value};
            }();
            return signature;
        }

        bool connectTo(int fd, const std::string& path) {
            sockaddr_un address{};
            address.sun_family  = AF_UNIX;
            const size_t length = std::min(path.size(), MAX_ADDRESS_PATH);
            std::memcpy(address.sun_path, path.data(), length);
            const auto addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(address.sun_path));

            // An interrupted Unix-socket connect leaves the socket unconnected, so it can simply be retried.
            while (connect(fd, reinterpret_cast<const sockaddr*>(&address), addressLength) < 0) {
                if (errno != EINTR) return false;
            }
            return true;
        }

        // Short writes and interruptions are retried, within one time-out for the whole request:
        // each send waits up to the time-out by itself, and a peer that drains slowly must not
        // stretch that without end. MSG_NOSIGNAL: a vanished peer is EPIPE, not a deadly SIGPIPE.
        bool sendAll(int fd, std::string_view data) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{TIMEOUT.tv_sec};
            while (!data.empty()) {
                const ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
                if (sent < 0 && errno != EINTR) return false;
                if (sent > 0) data.remove_prefix(static_cast<size_t>(sent));
                if (!data.empty() && std::chrono::steady_clock::now() >= deadline) return false;
            }
            return true;
        }

        // True when bytes or the end of stream can be read within `wait`; false when the peer stays quiet.
        bool waitReadable(int fd, std::chrono::milliseconds wait) {
            const auto deadline = std::chrono::steady_clock::now() + wait;
            while (true) {
                const auto left  = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                pollfd     entry = {.fd = fd, .events = POLLIN, .revents = 0};
                const int  ready = poll(&entry, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
                if (ready >= 0) return ready > 0;
                if (errno != EINTR) return true; // let the read report the error
            }
        }

        ssize_t readOnce(int fd, char* buffer, size_t size) {
            ssize_t got;
            do {
                got = read(fd, buffer, size);
            } while (got < 0 && errno == EINTR);
            return got;
        }

        // What has already arrived, without waiting for more.
        ssize_t readQueued(int fd, char* buffer, size_t size) {
            ssize_t got;
            do {
                got = recv(fd, buffer, size, MSG_DONTWAIT);
            } while (got < 0 && errno == EINTR);
            return got;
        }
    } // namespace

    std::string socketPath(std::string_view signature) {
        return fmt::format("{}/{}/.socket.sock", getRuntimeDir(), signature);
    }

    std::expected<std::string, std::string> exchange(const std::string& path, const std::string& request) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::unexpected(fmt::format("couldn't open a socket: {}", strerror(errno)));

        // Failing to set a time-out is not fatal: the exchange still works, only unbounded.
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &TIMEOUT, sizeof(TIMEOUT));
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &TIMEOUT, sizeof(TIMEOUT));

        Zorbutils::Utils::CScopeGuard closeSocket([fd] { close(fd); });

        if (!connectTo(fd, path))
            return std::unexpected(fmt::format("couldn't connect to the korvane socket at {}: {}", path, strerror(errno)));

        if (!sendAll(fd, request)) return std::unexpected("couldn't write (4)");

        // The reply is read in chunks of READ_SIZE and ends with the first chunk that is not full.
        std::string                           reply;
        std::array<char, READ_SIZE>           buffer{};
        std::chrono::steady_clock::time_point settleUntil;
        for (bool firstChunk = true;; firstChunk = false) {
            ssize_t got = readOnce(fd, buffer.data(), buffer.size());
            if (got < 0)
                return std::unexpected(firstChunk && (errno == EAGAIN || errno == EWOULDBLOCK) ? "Korvane IPC didn't respond in time"
                                                                                               : "couldn't read (5)");
            // A writer that keeps trickling must not hold the loop for longer than one time-out.
            if (firstChunk) settleUntil = std::chrono::steady_clock::now() + std::chrono::seconds{TIMEOUT.tv_sec};
            auto filled = static_cast<size_t>(got);
            // A short read may come mid-reply: the chunk is topped up until it is full, the stream ends,
            // the writer pauses for SETTLE_TIME, or a read fails; the reply is what has arrived by then.
            while (got > 0 && filled < READ_SIZE && std::chrono::steady_clock::now() < settleUntil) {
                got = readQueued(fd, buffer.data() + filled, buffer.size() - filled);
                if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    if (!waitReadable(fd, SETTLE_TIME)) break;
                    got = 1; // more has come: read it on the next pass
                    continue;
                }
                if (got > 0) filled += static_cast<size_t>(got);
            }
            reply.append(buffer.data(), filled);
            if (filled < READ_SIZE) break;
        }

        return reply;
    }

    std::expected<std::string, std::string> getFromSocket(const std::string& request) {
        const auto& signature = instanceSignature();
        if (!signature || signature->empty()) return std::unexpected("KORVANE_INSTANCE_SIGNATURE empty: are we under korvane?");
        return exchange(socketPath(*signature), request);
    }
} // namespace KorvaneIPC
