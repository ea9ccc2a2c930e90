// SPDX-License-Identifier: MIT
#pragma once

// Real resources for the ipc tests: temporary directories, environment overrides,
// a Unix-socket server on its own thread, and running a check in a fresh child process.

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace IpcTest {

    namespace fs = std::filesystem;

    class CTempDir {
    public:
        CTempDir() {
            char pattern[] = "/tmp/zorbipc-XXXXXX";
            if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
            m_path = pattern;
        }
        ~CTempDir() {
            std::error_code ec;
            fs::remove_all(m_path, ec);
        }
        const fs::path& path() const { return m_path; }

    private:
        fs::path m_path;
    };

    // Sets (or unsets, with nullopt) a variable for one scope and restores it afterwards.
    class CEnvOverride {
    public:
        CEnvOverride(std::string name, std::optional<std::string> value) : m_name(std::move(name)) {
            if (const char* old = getenv(m_name.c_str())) m_old = old;
            if (value)
                setenv(m_name.c_str(), value->c_str(), 1);
            else
                unsetenv(m_name.c_str());
        }
        ~CEnvOverride() {
            if (m_old)
                setenv(m_name.c_str(), m_old->c_str(), 1);
            else
                unsetenv(m_name.c_str());
        }

    private:
        std::string                m_name;
        std::optional<std::string> m_old;
    };

    inline bool writeAll(int fd, std::string_view data) {
        while (!data.empty()) {
            const ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0) return false;
            data.remove_prefix(static_cast<size_t>(sent));
        }
        return true;
    }

    // Reads until `size` bytes arrived or the peer closed.
    inline std::string readBytes(int fd, size_t size) {
        std::string data;
        char        buffer[65536];
        while (data.size() < size) {
            const ssize_t got = read(fd, buffer, std::min(sizeof(buffer), size - data.size()));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            data.append(buffer, static_cast<size_t>(got));
        }
        return data;
    }

    // Blocks until the client closes its end: the way a test server "never answers".
    inline void waitForPeerClose(int fd) {
        readBytes(fd, SIZE_MAX);
    }

    // The same, leaving everything the client sends unread so its writes fill the socket buffer.
    inline void waitForPeerCloseWithoutReading(int fd) {
        pollfd entry = {.fd = fd, .events = POLLRDHUP, .revents = 0};
        while (poll(&entry, 1, -1) < 0 && errno == EINTR) {
        }
    }

    inline int listenAt(const std::string& path, int backlog) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error("socket failed");
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof(address.sun_path)) throw std::runtime_error("test socket path too long");
        path.copy(address.sun_path, path.size());
        if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) < 0 || listen(fd, backlog) < 0)
            throw std::runtime_error("bind/listen failed for " + path);
        return fd;
    }

    // Serves connections one after another on its own thread; each accepted connection is handed
    // to the handler and closed afterwards. The destructor stops the thread even while it waits.
    class CTestServer {
    public:
        using FHandler = std::function<void(int clientFd)>;

        CTestServer(const std::string& path, FHandler handler, int backlog = 16)
            : m_path(path), m_listenFd(listenAt(path, backlog)), m_stopFd(eventfd(0, EFD_CLOEXEC)), m_handler(std::move(handler)) {
            m_thread = std::thread([this] { serve(); });
        }
        ~CTestServer() {
            const uint64_t one = 1;
            (void)!write(m_stopFd, &one, sizeof(one));
            m_thread.join();
            close(m_listenFd);
            close(m_stopFd);
            unlink(m_path.c_str());
        }
        int connections() const { return m_connections.load(); }

    private:
        void serve() {
            while (true) {
                pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
                if (poll(fds, 2, -1) < 0) {
                    if (errno == EINTR) continue;
                    return;
                }
                if (fds[1].revents) return;
                const int client = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) continue;
                ++m_connections;
                m_handler(client);
                close(client);
            }
        }

        std::string      m_path;
        int              m_listenFd;
        int              m_stopFd;
        FHandler         m_handler;
        std::atomic<int> m_connections{0};
        std::thread      m_thread;
    };

    // Runs `check` in a forked child, which starts with whatever once-only state this process has
    // not touched yet. Returns the child's failure text, empty on success.
    inline std::string runInChild(const std::function<std::string()>& check) {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) < 0) return "pipe failed";
        const pid_t child = fork();
        if (child < 0) return "fork failed";
        if (child == 0) {
            close(pipeFds[0]);
            const std::string failure = check();
            (void)!write(pipeFds[1], failure.data(), failure.size());
            _exit(0);
        }
        close(pipeFds[1]);
        const std::string failure = readBytes(pipeFds[0], SIZE_MAX);
        close(pipeFds[0]);
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child did not exit cleanly: " + failure;
        return failure;
    }
} // namespace IpcTest
