// SPDX-License-Identifier: MIT
#include "ipc/KorvaneIPC.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KorvaneIPC {
    CInstanceLock::~CInstanceLock() {
        if (m_fd >= 0) close(m_fd);
    }

    std::string instanceLockPath(std::string_view signature) {
        return fmt::format("{}/{}/zorbshutdown.lock", getRuntimeDir(), signature);
    }

    std::expected<CInstanceLock, SLockError> lockInstance(std::string_view signature) {
        const std::string path = instanceLockPath(signature);
        int               fd;
        do {
            // Close-on-exec, so that the post command does not hold it on after we are gone.
            fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return std::unexpected(SLockError{.held = false, .error = errno});
        CInstanceLock lock(fd);

        struct stat info {};
        if (fstat(fd, &info) != 0) return std::unexpected(SLockError{.held = false, .error = errno});
        if (!S_ISREG(info.st_mode)) return std::unexpected(SLockError{.held = false, .error = ENOTSUP});

        int result;
        do {
            result = flock(fd, LOCK_EX | LOCK_NB);
        } while (result != 0 && errno == EINTR);
        if (result != 0) return std::unexpected(SLockError{.held = errno == EWOULDBLOCK, .error = errno});
        return lock;
    }
} // namespace KorvaneIPC
