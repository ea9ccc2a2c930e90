// SPDX-License-Identifier: MIT
#include "state/ProcessTable.hpp"

#include "core/Pid.hpp"

#include <charconv>
#include <sys/stat.h>

#if defined(__FreeBSD__)
#include <sys/sysctl.h>
#include <sys/types.h>
#include <sys/user.h>
#else
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zorbutils/ScopeGuard.hpp>
#endif

namespace ProcessTable {
    std::optional<SStat> parseStat(std::string_view text) {
        const auto open  = text.find('(');
        const auto close = text.rfind(')');
        if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;

        SStat stat;
        stat.comm = std::string(text.substr(open + 1, close - open - 1));

        // After the name: " <state> <ppid> ..."
        std::string_view rest       = text.substr(close + 1);
        auto             skipBlanks = [&] {
            while (!rest.empty() && rest.front() == ' ')
                rest.remove_prefix(1);
        };
        skipBlanks();
        if (rest.empty()) return std::nullopt;
        const auto stateEnd = rest.find(' ');
        if (stateEnd == std::string_view::npos) return std::nullopt;
        stat.state = rest.front();
        rest.remove_prefix(stateEnd);
        skipBlanks();

        int64_t ppid   = 0;
        auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ppid);
        if (ec != std::errc{} || ptr == rest.data() || ppid < 0) return std::nullopt;
        stat.ppid = ppid;

        // The start time is field 22; the parent was field 4.
        rest.remove_prefix(static_cast<size_t>(ptr - rest.data()));
        for (int field = 5; field < 22; ++field) {
            skipBlanks();
            const auto end = rest.find(' ');
            if (end == std::string_view::npos) return stat;
            rest.remove_prefix(end);
        }
        skipBlanks();
        uint64_t startTime = 0;
        if (std::from_chars(rest.data(), rest.data() + rest.size(), startTime).ec == std::errc{}) stat.startTime = startTime;
        return stat;
    }

    std::vector<std::string> splitArguments(std::string_view raw) {
        std::vector<std::string> args;
        while (!raw.empty()) {
            const auto end = raw.find('\0');
            args.emplace_back(raw.substr(0, end));
            raw = end == std::string_view::npos ? std::string_view{} : raw.substr(end + 1);
        }
        return args;
    }

#if defined(__FreeBSD__)
    static constexpr size_t KINFO_PROC_SIZE = 1088;

    std::vector<int64_t> allProcessIds() {
        int    mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PROC, 0};
        size_t size   = 0;
        if (sysctl(mib, 4, nullptr, &size, nullptr, 0) != 0) return {};
        std::vector<kinfo_proc> procs(size / KINFO_PROC_SIZE);
        size = procs.size() * sizeof(kinfo_proc);
        if (sysctl(mib, 4, procs.data(), &size, nullptr, 0) != 0) return {};
        std::vector<int64_t> ids;
        for (size_t i = 0; i < size / sizeof(kinfo_proc); ++i)
            ids.push_back(procs[i].ki_pid);
        return ids;
    }

    static std::optional<kinfo_proc> procInfo(int64_t pid) {
        const auto target = Pid::usable(pid);
        if (!target) return std::nullopt;
        int        mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, *target};
        kinfo_proc info   = {};
        size_t     size   = sizeof(info);
        if (sysctl(mib, 4, &info, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
        return info;
    }

    std::optional<SStat> readStat(int64_t pid) {
        auto info = procInfo(pid);
        if (!info) return std::nullopt;
        return SStat{.ppid      = info->ki_ppid,
                     .state     = info->ki_stat == SZOMB ? 'Z' : 'R',
                     .comm      = info->ki_comm,
                     .startTime = static_cast<uint64_t>(info->ki_start.tv_sec) * 1000000 + static_cast<uint64_t>(info->ki_start.tv_usec)};
    }

    int64_t parentPid(int64_t pid) {
        auto info = procInfo(pid);
        return info ? info->ki_ppid : -1;
    }

    std::string processName(int64_t pid) {
        auto info = procInfo(pid);
        return info ? std::string(info->ki_comm) : std::string{};
    }

    std::optional<std::vector<std::string>> commandLine(int64_t pid) {
        const auto target = Pid::usable(pid);
        if (!target) return std::nullopt;
        int    mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_ARGS, static_cast<int>(*target)};
        size_t size   = 0;
        if (sysctl(mib, 4, nullptr, &size, nullptr, 0) != 0) return std::nullopt;
        std::string raw(size, '\0');
        if (sysctl(mib, 4, raw.data(), &size, nullptr, 0) != 0) return std::nullopt;
        raw.resize(size);
        return splitArguments(raw);
    }

    // The directory is kept in the process's file table, which this table does not give.
    std::optional<std::string> workingDirectory(int64_t) {
        return std::nullopt;
    }

    char processState(int64_t pid) {
        auto info = procInfo(pid);
        if (!info) return 0;
        return info->ki_stat == SZOMB ? 'Z' : 'R';
    }

    // No /proc to ask; the program's own records are still never tracked by pid.
    std::optional<SFileId> executableOf(int64_t) {
        return std::nullopt;
    }

    std::optional<std::string> executableName(int64_t) {
        return std::nullopt;
    }
#else
    std::vector<int64_t> allProcessIds() {
        std::vector<int64_t> ids;
        DIR*                 dir = opendir("/proc");
        if (!dir) return ids;
        Zorbutils::Utils::CScopeGuard guard([dir] { closedir(dir); });
        while (const dirent* entry = readdir(dir)) {
            const std::string_view name = entry->d_name;
            int64_t                pid  = 0;
            auto [ptr, ec]              = std::from_chars(name.data(), name.data() + name.size(), pid);
            if (ec == std::errc{} && ptr == name.data() + name.size() && Pid::usable(pid)) ids.push_back(pid);
        }
        return ids;
    }

    // The whole text of one of the process's /proc files.
    static std::optional<std::string> readProcFile(int64_t pid, std::string_view name) {
        const auto target = Pid::usable(pid);
        if (!target) return std::nullopt;
        const int fd = open(fmt::format("/proc/{}/{}", *target, name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        Zorbutils::Utils::CScopeGuard guard([fd] { close(fd); });
        std::string                   text;
        char                          buf[4096];
        while (true) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::nullopt;
            if (n == 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        return text;
    }

    std::optional<SStat> readStat(int64_t pid) {
        const auto text = readProcFile(pid, "stat");
        return text ? parseStat(*text) : std::nullopt;
    }

    int64_t parentPid(int64_t pid) {
        auto stat = readStat(pid);
        return stat ? stat->ppid : -1;
    }

    std::string processName(int64_t pid) {
        auto stat = readStat(pid);
        return stat ? std::move(stat->comm) : std::string{};
    }

    std::optional<std::vector<std::string>> commandLine(int64_t pid) {
        const auto raw = readProcFile(pid, "cmdline");
        if (!raw) return std::nullopt;
        return splitArguments(*raw);
    }

    std::optional<std::string> workingDirectory(int64_t pid) {
        const auto usable = Pid::usable(pid);
        if (!usable) return std::nullopt;
        const std::string link = fmt::format("/proc/{}/cwd", *usable);
        // The link's length is not known beforehand; a result that fills the buffer may be cut.
        for (size_t size = 256; size <= 65536; size *= 4) {
            std::string   target(size, '\0');
            const ssize_t n = readlink(link.c_str(), target.data(), target.size());
            if (n < 0) return std::nullopt;
            if (static_cast<size_t>(n) < size) {
                target.resize(static_cast<size_t>(n));
                return target;
            }
        }
        return std::nullopt;
    }

    char processState(int64_t pid) {
        auto stat = readStat(pid);
        return stat ? stat->state : 0;
    }

    std::optional<SFileId> executableOf(int64_t pid) {
        const auto target = Pid::usable(pid);
        if (!target) return std::nullopt;
        struct stat info {};
        if (stat(fmt::format("/proc/{}/exe", *target).c_str(), &info) != 0) return std::nullopt;
        return SFileId{.device = static_cast<uint64_t>(info.st_dev), .inode = static_cast<uint64_t>(info.st_ino)};
    }

    std::optional<std::string> executableName(int64_t pid) {
        const auto target = Pid::usable(pid);
        if (!target) return std::nullopt;
        char          path[4096];
        const ssize_t length = readlink(fmt::format("/proc/{}/exe", *target).c_str(), path, sizeof path);
        if (length <= 0 || static_cast<size_t>(length) == sizeof path) return std::nullopt;
        std::string_view file(path, static_cast<size_t>(length));
        // A browser keeps running from the file an upgrade has since replaced.
        constexpr std::string_view DELETED = " (deleted)";
        if (file.ends_with(DELETED)) file.remove_suffix(DELETED.size());
        const auto slash = file.rfind('/');
        if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
        if (file.empty()) return std::nullopt;
        return std::string(file);
    }
#endif
}
