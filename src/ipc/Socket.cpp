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
#include <unordered_map>

#include <fmt/format.h>
#include <zorbutils/ScopeGuard.hpp>

namespace KorvaneIPC {

    namespace {
        using Clock = std::chrono::steady_clock;

        constexpr size_t READ_SIZE = 8192;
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

        timeval toTimeval(std::chrono::microseconds time) {
            // A zero time-out would mean none at all.
            time = std::max(time, std::chrono::microseconds{1});
            return {.tv_sec = static_cast<time_t>(time.count() / 1000000), .tv_usec = static_cast<suseconds_t>(time.count() % 1000000)};
        }

        // Failing to set a time-out is not fatal: the step still works, only bounded by the deadline's checks.
        void setTimeout(int fd, int option, std::chrono::microseconds time) {
            const timeval value = toTimeval(time);
            setsockopt(fd, SOL_SOCKET, option, &value, sizeof(value));
        }

        // The process listening on the other end, as the kernel recorded it; -1 where it does not say.
        int64_t serverOf(int fd) {
#if defined(SO_PEERCRED)
            ucred     credentials{};
            socklen_t length = sizeof(credentials);
            if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && length == sizeof(credentials) && credentials.pid > 0)
                return credentials.pid;
#else
            (void)fd;
#endif
            return -1;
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
        // The clock is read only once a send leaves something: a request goes whole in nearly every exchange.
        bool sendAll(int fd, std::string_view data, Clock::duration timeout, Clock::time_point exchangeDeadline) {
            std::optional<Clock::time_point> deadline;
            while (!data.empty()) {
                const ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
                if (sent < 0 && errno != EINTR) return false;
                if (sent > 0) data.remove_prefix(static_cast<size_t>(sent));
                if (data.empty()) break;
                if (!deadline) deadline = std::min(Clock::now() + timeout, exchangeDeadline);
                if (Clock::now() >= *deadline) return false;
            }
            return true;
        }

        // True when bytes or the end of stream can be read within `wait`; false when the peer stays quiet.
        bool waitReadable(int fd, Clock::duration wait) {
            const auto deadline = Clock::now() + wait;
            while (true) {
                const auto left  = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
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

        // Narrows the read time-out once the deadline is nearer than a whole one, so that no read
        // outlasts the exchange; false once the deadline has passed. Normal exchanges never get here.
        bool boundByDeadline(int fd, Clock::time_point deadline, std::chrono::milliseconds readTimeout, bool& narrowed) {
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) return false;
            if (left < readTimeout) {
                setTimeout(fd, SO_RCVTIMEO, std::chrono::ceil<std::chrono::microseconds>(left));
                narrowed = true;
            }
            return true;
        }

        constexpr std::string_view NO_SIGNATURE    = "KORVANE_INSTANCE_SIGNATURE empty: are we under korvane?";
        constexpr std::string_view NO_TIMELY_REPLY = "Korvane IPC didn't respond in time";

        std::expected<std::string, std::string> textOf(std::expected<SReply, std::string>&& reply) {
            if (!reply) return std::unexpected(std::move(reply.error()));
            return std::move(reply->text);
        }
        // A reply at least this long leaves its length for the next reply to the same request: from a few dozen
        // windows on, a list read every tick would otherwise be copied a few times over as its buffer grows.
        constexpr size_t LARGE_REPLY = 2 * READ_SIZE;

        // The length of the last large reply to each request that had one (the lists; never a dispatch, whose
        // replies are short): the next reply is read into room for that much and a little more, so that a list
        // of thousands of windows is not copied again and again as its buffer grows, twice its size at a time.
        std::unordered_map<std::string, size_t>& largeReplies() {
            thread_local std::unordered_map<std::string, size_t> lengths;
            return lengths;
        }

        // The socket of the instance we run under, made again only when the runtime directory moves (tests move
        // it; the program's never does): a refresh and every close request of a round need it. None outside an instance.
        const std::string* ourSocketPath() {
            const auto& signature = instanceSignature();
            if (!signature || signature->empty()) return nullptr;
            struct SMade {
                bool        runtimeSet; // XDG_RUNTIME_DIR as it was when the path was made
                std::string runtime, path;
            };
            thread_local std::optional<SMade> made;
            const char*                       runtime = getenv("XDG_RUNTIME_DIR");
            const std::string_view            now     = runtime ? std::string_view{runtime} : std::string_view{};
            if (!made || made->runtimeSet != (runtime != nullptr) || made->runtime != now)
                made = SMade{.runtimeSet = runtime != nullptr, .runtime = std::string{now}, .path = socketPath(*signature)};
            return &made->path;
        }
    } // namespace

    std::string socketPath(std::string_view signature) {
        return fmt::format("{}/{}/.socket.sock", getRuntimeDir(), signature);
    }

    // `nameServer`: whether the caller wants the process serving the socket named (one more call).
    static std::expected<SReply, std::string> exchangeWith(const std::string& path, const std::string& request,
                                                           const SExchangeLimits& limits, bool nameServer) {
        const auto deadline = Clock::now() + limits.deadline;
        const auto stepTime = std::min(limits.readTimeout, limits.deadline);

        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::unexpected(fmt::format("couldn't open a socket: {}", strerror(errno)));

        setTimeout(fd, SO_RCVTIMEO, stepTime);
        setTimeout(fd, SO_SNDTIMEO, stepTime);

        Zorbutils::Utils::CScopeGuard closeSocket([fd] { close(fd); });

        if (!connectTo(fd, path))
            return std::unexpected(fmt::format("couldn't connect to the korvane socket at {}: {}", path, strerror(errno)));

        SReply result{.text = {}, .server = nameServer ? serverOf(fd) : -1};

        if (!sendAll(fd, request, stepTime, deadline)) return std::unexpected("couldn't write (4)");

        // The reply is read in chunks of READ_SIZE and ends with the first chunk that is not full.
        std::string& reply = result.text;
        auto&        large = largeReplies();
        // Looked up only where some reply was large: most exchanges need no hash of their request.
        if (const auto last = large.empty() ? large.end() : large.find(request); last != large.end())
            reply.reserve(std::min(limits.maxReply, last->second + last->second / 8 + READ_SIZE));
        std::array<char, READ_SIZE> buffer{};
        Clock::time_point           settleUntil;
        bool                        narrowed = false;
        for (bool firstChunk = true;; firstChunk = false) {
            // A reply that never ends must not hold the program: past the deadline it is no reply.
            if (!boundByDeadline(fd, deadline, limits.readTimeout, narrowed)) return std::unexpected(std::string{NO_TIMELY_REPLY});
            ssize_t got = readOnce(fd, buffer.data(), buffer.size());
            if (got < 0)
                return std::unexpected((firstChunk || narrowed) && (errno == EAGAIN || errno == EWOULDBLOCK) ? std::string{NO_TIMELY_REPLY}
                                                                                                             : "couldn't read (5)");
            // A writer that keeps trickling must not hold the loop for longer than one time-out.
            if (firstChunk) settleUntil = std::min(Clock::now() + limits.readTimeout, deadline);
            auto filled = static_cast<size_t>(got);
            // A short read may come mid-reply: the chunk is topped up until it is full, the stream ends,
            // the writer pauses for SETTLE_TIME, or a read fails; the reply is what has arrived by then.
            while (got > 0 && filled < READ_SIZE && Clock::now() < settleUntil) {
                got = readQueued(fd, buffer.data() + filled, buffer.size() - filled);
                if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    if (!waitReadable(fd, std::min<Clock::duration>(SETTLE_TIME, settleUntil - Clock::now()))) break;
                    got = 1; // more has come: read it on the next pass
                    continue;
                }
                if (got > 0) filled += static_cast<size_t>(got);
            }
            // Refused before it is held: a runaway writer must not make us take all memory.
            if (filled > limits.maxReply - reply.size()) return std::unexpected("reply too large");
            reply.append(buffer.data(), filled);
            if (filled < READ_SIZE) break;
        }
        if (reply.size() >= LARGE_REPLY)
            large.insert_or_assign(request, reply.size());
        else if (!large.empty())
            large.erase(request);

        return result;
    }

    std::expected<SReply, std::string> exchangeReply(const std::string& path, const std::string& request, const SExchangeLimits& limits) {
        return exchangeWith(path, request, limits, true);
    }

    std::expected<std::string, std::string> exchange(const std::string& path, const std::string& request, const SExchangeLimits& limits) {
        return textOf(exchangeWith(path, request, limits, false));
    }

    std::expected<SReply, std::string> getReplyFromSocket(const std::string& request) {
        const std::string* path = ourSocketPath();
        if (!path) return std::unexpected(std::string{NO_SIGNATURE});
        return exchangeReply(*path, request);
    }

    std::expected<std::string, std::string> getFromSocket(const std::string& request) {
        const std::string* path = ourSocketPath();
        if (!path) return std::unexpected(std::string{NO_SIGNATURE});
        return exchange(*path, request);
    }
} // namespace KorvaneIPC
