// SPDX-License-Identifier: MIT
#pragma once

#include <cerrno>
#include <string_view>
#include <unistd.h>
#include <utility>

namespace FakeKorvane {
    // Owns one file descriptor.
    class CFd {
    public:
        CFd() = default;
        explicit CFd(int fd) : m_fd(fd) {}
        CFd(CFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
        CFd& operator=(CFd&& other) noexcept {
            if (this != &other) {
                reset();
                m_fd = std::exchange(other.m_fd, -1);
            }
            return *this;
        }
        CFd(const CFd&)            = delete;
        CFd& operator=(const CFd&) = delete;
        ~CFd() { reset(); }

        int  get() const { return m_fd; }
        bool valid() const { return m_fd >= 0; }
        void reset() {
            // close() is not retried on EINTR: on Linux the descriptor is gone either way
            if (m_fd >= 0) ::close(m_fd);
            m_fd = -1;
        }

    private:
        int m_fd = -1;
    };

    // Writes everything, retrying short writes and EINTR; false on any other failure.
    inline bool writeAll(int fd, std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::write(fd, data.data(), data.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
}
