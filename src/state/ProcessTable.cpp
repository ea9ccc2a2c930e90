// SPDX-License-Identifier: MIT
#include "state/ProcessTable.hpp"

#include "core/Pid.hpp"

#include <algorithm>
#include <charconv>
#include <span>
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
    // The name runs from the first '(' to the last ')', because it may itself hold blanks and
    // parentheses: "12 (a) b) S 1" gives comm "a) b", state 'S' and ppid 1. A missing name, state
    // or ppid, or a malformed number up to the start time, refuses the whole line.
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
        // The state must be followed by a blank; a text that stops here has no parent pid to give.
        const auto stateEnd = rest.find(' ');
        if (stateEnd == std::string_view::npos) return std::nullopt;
        stat.state = rest.front();
        rest.remove_prefix(stateEnd);
        skipBlanks();

        // The next blank-separated number; false at the end of the line, nullopt for anything else.
        auto next = [&](int64_t& value) -> std::optional<bool> {
            skipBlanks();
            if (rest.empty() || rest.front() == '\n') return false;
            auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
            // The number has to end at a blank, a newline or the end of the text, so "12x" is
            // refused, and so is a value too large for int64_t.
            if (ec != std::errc{} || ptr == rest.data() || (ptr != rest.data() + rest.size() && *ptr != ' ' && *ptr != '\n'))
                return std::nullopt;
            rest.remove_prefix(static_cast<size_t>(ptr - rest.data()));
            return true;
        };

        int64_t    ppid = 0;
        const auto got  = next(ppid);
        // Here the end of the line is a failure too, unlike in the loop below. A ppid of 0 is
        // accepted: the first process has it.
        if (!got || !*got || ppid < 0) return std::nullopt;
        stat.ppid = ppid;

        // Fields 5 to 22: pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime cutime cstime,
        // priority nice num_threads itrealvalue starttime.
        int64_t fields[18] = {-1, -1, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        // A line that ends early is still accepted: the fields it lacks keep their initial values,
        // -1 for the process group, session and tpgid, 0 for the others. Nothing after the start
        // time is parsed, so odd values there cannot spoil the result.
        for (auto& field : fields) {
            const auto more = next(field);
            if (!more) return std::nullopt;
            if (!*more) break;
        }
        stat.pgrp    = fields[0];
        stat.session = fields[1];
        stat.ttyNr   = fields[2];
        stat.tpgid   = fields[3];
        // Indexes 9 to 12 are fields 14 to 17: the process's own user and system time plus that of
        // the children it has waited for. Ticks of 5, 3, 2 and 0 add up to 10. Negative values
        // count as 0, since the cast would turn them into huge ones.
        for (const int64_t ticks : std::span(fields).subspan(9, 4))
            stat.cpuTicks += static_cast<uint64_t>(std::max<int64_t>(ticks, 0));
        // CProcessHandle compares this value for equality to tell a process from a later owner of
        // its number, and takes 0 as unknown.
        stat.startTime = static_cast<uint64_t>(std::max<int64_t>(fields[17], 0));
        return stat;
    }

    // Each NUL ends an argument, so "a\0\0b\0" gives "a", "" and "b": an empty argument in the
    // middle is kept, while the final NUL adds none. A last argument without its NUL is taken as
    // it stands, and an empty text gives an empty list.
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
        // The second sysctl has set size to the bytes it filled in, so only real records are read,
        // not the unused end of the vector.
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
        // The call overwrites size with what it delivered; 0 means no record came back and info
        // still holds only zeros.
        if (sysctl(mib, 4, &info, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
        return info;
    }

    // The state is reduced to 'Z' for a zombie and 'R' for everything else. The start time is in
    // microseconds, so 5 s and 20 us give 5000020; it can be compared only with other values read
    // by this branch. Fields not set here keep SStat's defaults.
    std::optional<SStat> readStat(int64_t pid) {
        auto info = procInfo(pid);
        if (!info) return std::nullopt;
        return SStat{.ppid      = info->ki_ppid,
                     .state     = info->ki_stat == SZOMB ? 'Z' : 'R',
                     .comm      = info->ki_comm,
                     .startTime = static_cast<uint64_t>(info->ki_start.tv_sec) * 1000000 + static_cast<uint64_t>(info->ki_start.tv_usec)};
    }

    // Gives -1 when the process cannot be read, because 0 can be a real parent.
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
        // Cut to the bytes delivered: NULs left over from the first size would be split into empty
        // arguments.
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
            // from_chars stops at the first character that is not a digit, so "12ab" would pass as
            // 12 without the check that the whole name was used. Names such as "self" fail at
            // once. A listed process may have ended before its pid is used.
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
        // Files in /proc do not tell their length beforehand, so the text is read until read()
        // returns 0. An interrupted read is repeated; any other error drops what was gathered, so
        // that no caller parses half a file.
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

    // A process without arguments, such as a kernel thread, gives an empty list; nullopt means
    // that its file could not be read.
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
            // readlink neither ends the text with a NUL nor reports a cut, so only a result
            // shorter than the buffer is known to be whole. A path of 300 bytes fills the first
            // 256 and is read again with 1024; one that fills even 65536 gives nullopt.
            if (static_cast<size_t>(n) < size) {
                target.resize(static_cast<size_t>(n));
                return target;
            }
        }
        return std::nullopt;
    }

    // 0 stands for a process that cannot be read; it is no state letter.
    char processState(int64_t pid) {
        auto stat = readStat(pid);
        return stat ? stat->state : 0;
    }

    std::optional<SFileId> executableOf(int64_t pid) {
        const auto target = Pid::usable(pid);
        if (!target) return std::nullopt;
        struct stat info {};
        // stat() follows the link to the running file itself, so processes running the same file
        // give the same device and inode, whatever path started them.
        if (stat(fmt::format("/proc/{}/exe", *target).c_str(), &info) != 0) return std::nullopt;
        return SFileId{.device = static_cast<uint64_t>(info.st_dev), .inode = static_cast<uint64_t>(info.st_ino)};
    }

    std::optional<std::string> executableName(int64_t pid) {
        const auto target = Pid::usable(pid);
        if (!target) return std::nullopt;
        char          path[4096];
        const ssize_t length = readlink(fmt::format("/proc/{}/exe", *target).c_str(), path, sizeof path);
        // A result that fills the buffer may be cut, and its last part would then be a wrong name;
        // none is given instead.
        if (length <= 0 || static_cast<size_t>(length) == sizeof path) return std::nullopt;
        return executableBaseName(std::string_view(path, static_cast<size_t>(length)));
    }
#endif

    // Reduces "/opt/x/brave (deleted)" to "brave". The suffix goes first, as it would otherwise
    // stay on the name and spoil comparisons with a plain executable name. A path ending in a
    // slash leaves nothing and gives nullopt; a text without any slash is taken whole.
    std::optional<std::string> executableBaseName(std::string_view file) {
        // A browser keeps running from the file an upgrade has since replaced.
        constexpr std::string_view DELETED = " (deleted)";
        if (file.ends_with(DELETED)) file.remove_suffix(DELETED.size());
        const auto slash = file.rfind('/');
        if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
        if (file.empty()) return std::nullopt;
        return std::string(file);
    }
}
