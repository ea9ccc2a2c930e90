// SPDX-License-Identifier: MIT
#include "core/Pid.hpp"
#include "ipc/KorvaneIPC.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>
#include <zorbutils/ScopeGuard.hpp>

namespace fs = std::filesystem;

namespace KorvaneIPC {

    namespace {
        constexpr std::string_view LOCK_FILE_NAME = "korvane.lock";
        // Only the first two lines are read, and no pid with blanks around it is this long: a file
        // without a line end is not read to its end.
        constexpr size_t LOCK_READ_LIMIT = 4096;
        // How much of a line that is no pid an error text quotes.
        constexpr size_t QUOTED_LINE = 40;

        // Line reading with getline's meaning: at the end of the text there is no further line,
        // and a last line without a newline still counts.
        class CLineReader {
        public:
            explicit CLineReader(std::string_view text) : m_text(text) {}

            std::optional<std::string_view> next() {
                if (m_pos >= m_text.size()) return std::nullopt;
                const size_t end  = m_text.find('\n', m_pos);
                const size_t stop = end == std::string_view::npos ? m_text.size() : end;
                const auto   line = m_text.substr(m_pos, stop - m_pos);
                m_pos             = end == std::string_view::npos ? m_text.size() : end + 1;
                return line;
            }

        private:
            std::string_view m_text;
            size_t           m_pos = 0;
        };

        // The start of the lock file, or why it cannot be had. Only a regular file is read: opening a FIFO
        // would wait for a writer for ever (hence O_NONBLOCK, which means nothing for a regular file), and
        // a device such as /dev/zero would never end its first line.
        std::expected<std::string, std::string> readLockFile(const fs::path& path) {
            int fd;
            do {
                fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
            } while (fd < 0 && errno == EINTR);
            if (fd < 0) return std::unexpected(strerror(errno));
            Zorbutils::Utils::CScopeGuard closeFd([fd] { close(fd); });
            struct stat                   info {};
            if (fstat(fd, &info) != 0) return std::unexpected(strerror(errno));
            if (!S_ISREG(info.st_mode)) return std::unexpected("not a regular file");

            std::string text(LOCK_READ_LIMIT, '\0');
            size_t      filled = 0;
            while (filled < text.size() && std::count(text.data(), text.data() + filled, '\n') < 2) {
                const ssize_t got = read(fd, text.data() + filled, text.size() - filled);
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) return std::unexpected(strerror(errno));
                if (got == 0) break;
                filled += static_cast<size_t>(got);
            }
            text.resize(filled);
            return text;
        }

        std::string_view trimBlanks(std::string_view text) {
            constexpr std::string_view BLANKS = " \t\r";
            const size_t               first  = text.find_first_not_of(BLANKS);
            if (first == std::string_view::npos) return {};
            return text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
        }

        // A line as an error text may quote it: cut short, and every byte that is no printable ASCII shown as '?'.
        std::string quoted(std::string_view line) {
            std::string out;
            for (const char c : line.substr(0, QUOTED_LINE))
                out += c >= 0x20 && c < 0x7f ? c : '?';
            return fmt::format("\"{}{}\"", out, line.size() > QUOTED_LINE ? "..." : "");
        }

        bool isCompositorAlive(uint64_t pid) {
            const auto target = Pid::usable(pid);
            if (!target) return false;
            // EPERM means the process exists but is someone else's; only ESRCH means gone.
            return kill(*target, 0) == 0 || errno != ESRCH;
        }
    } // namespace

    std::string getRuntimeDir() {
        if (const char* xdg = getenv("XDG_RUNTIME_DIR")) return fmt::format("{}/zorb", xdg);
        return fmt::format("/run/user/{}/zorb", getuid());
    }

    std::optional<uint64_t> parseNumber(std::string_view text) {
        if (text.empty()) return std::nullopt;
        uint64_t value = 0;
        for (const char c : text) {
            if (c < '0' || c > '9') return std::nullopt;
            const auto digit = static_cast<uint64_t>(c - '0');
            if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
            value = value * 10 + digit;
        }
        return value;
    }

    std::expected<uint64_t, std::string> lockFilePid(std::string_view lockFileText) {
        CLineReader lines{lockFileText};
        const auto  first = lines.next();
        if (!first) return std::unexpected("it is empty");
        if (const auto pid = parseNumber(trimBlanks(*first))) return *pid;
        return std::unexpected(fmt::format("its first line is no process id: {}", quoted(*first)));
    }

    std::optional<SInstance> parseInstance(std::string_view dirName, std::string_view lockFileText) {
        SInstance instance;
        instance.signature = dirName;

        const size_t first = dirName.find('_');
        const size_t last  = dirName.rfind('_');
        if (first == std::string_view::npos || last <= first) return std::nullopt;
        const auto signatureNumber = parseNumber(dirName.substr(first + 1, last - first - 1));
        if (!signatureNumber) return std::nullopt;
        instance.signatureNumber = *signatureNumber;

        const auto pid = lockFilePid(lockFileText);
        if (!pid) return std::nullopt;
        instance.pid = *pid;

        CLineReader lines{lockFileText};
        lines.next();
        instance.secondLine = std::string{lines.next().value_or("")};
        return instance;
    }

    std::expected<uint64_t, std::string> readLockFilePid(std::string_view signature) {
        const fs::path path = fs::path{getRuntimeDir()} / signature / LOCK_FILE_NAME;
        const auto     text = readLockFile(path);
        if (!text) return std::unexpected(fmt::format("cannot read {}: {}", path.native(), text.error()));
        const auto pid = lockFilePid(*text);
        if (!pid) return std::unexpected(fmt::format("{}: {}", path.native(), pid.error()));
        return *pid;
    }

    bool instanceDirectoryExists(std::string_view signature) {
        if (signature.empty() || signature == "." || signature == ".." || signature.find('/') != std::string_view::npos) return false;
        const std::string path = fmt::format("{}/{}", getRuntimeDir(), signature);
        struct stat       info {};
        if (stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
        return errno != ENOENT && errno != ENOTDIR;
    }

    std::vector<SInstance> getInstances() {
        std::vector<SInstance> instances;
        const fs::path         runtimeDir = getRuntimeDir();

        std::error_code ec;
        if (!fs::exists(runtimeDir, ec) || ec) return instances;

        fs::directory_iterator it{runtimeDir, fs::directory_options::skip_permission_denied, ec};
        if (ec) return instances;

        // An error while advancing ends the walk; what was found so far is kept.
        for (; !ec && it != fs::directory_iterator{}; it.increment(ec)) {
            std::error_code typeEc;
            // Follows symlinks; a dangling link, a vanished entry or an undeterminable type is skipped.
            if (!it->is_directory(typeEc) || typeEc) continue;

            const auto lockText = readLockFile(it->path() / LOCK_FILE_NAME);
            if (!lockText) continue;

            if (auto instance = parseInstance(it->path().filename().native(), *lockText)) instances.push_back(std::move(*instance));
        }

        std::erase_if(instances, [](const SInstance& instance) { return !isCompositorAlive(instance.pid); });
        std::ranges::sort(instances, {}, &SInstance::signatureNumber);
        return instances;
    }
} // namespace KorvaneIPC
