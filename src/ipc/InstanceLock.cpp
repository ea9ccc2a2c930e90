// SPDX-License-Identifier: MIT
#include "ipc/KorvaneIPC.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KorvaneIPC {
    namespace {
        // Close-on-exec throughout, so that the post command does not hold a lock on after we are gone.
        int openRetrying(const char* path, int flags, mode_t mode = 0) {
            int fd;
            do {
                fd = open(path, flags | O_CLOEXEC | O_NOCTTY, mode);
            } while (fd < 0 && errno == EINTR);
            return fd;
        }

        // 0, or the errno of flock (EWOULDBLOCK: another holds it).
        int lockExclusive(int fd) {
            int result;
            do {
                result = flock(fd, LOCK_EX | LOCK_NB);
            } while (result != 0 && errno == EINTR);
            return result == 0 ? 0 : errno;
        }

        // The lock file when it is a regular file that can be opened, else -1.
        int openLockFile(const std::string& path) {
            const int fd = openRetrying(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
            if (fd < 0) return -1;
            struct stat info {};
            if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
                close(fd);
                return -1;
            }
            return fd;
        }
    }

    CInstanceLock::~CInstanceLock() {
        if (m_fileFd >= 0) close(m_fileFd);
        if (m_directoryFd >= 0) close(m_directoryFd);
    }

    std::string instanceLockPath(std::string_view signature) {
        return fmt::format("{}/{}/zorbshutdown.lock", getRuntimeDir(), signature);
    }

    std::expected<CInstanceLock, SLockError> lockInstance(std::string_view signature) {
        const std::string directory = fmt::format("{}/{}", getRuntimeDir(), signature);
        const int         dirFd     = openRetrying(directory.c_str(), O_RDONLY | O_DIRECTORY);
        if (dirFd < 0) return std::unexpected(SLockError{.held = false, .error = errno});
        // Owned from here on, whatever follows.
        CInstanceLock lock(dirFd, openLockFile(instanceLockPath(signature)));

        // The file first: a program that locks only the file is seen whatever the directory says.
        for (const int fd : {lock.fileFd(), dirFd}) {
            if (fd < 0) continue;
            if (const int err = lockExclusive(fd)) return std::unexpected(SLockError{.held = err == EWOULDBLOCK, .error = err});
        }
        return lock;
    }
} // namespace KorvaneIPC
