// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The system's process table: every process id, a process's parent and its short command name.
namespace ProcessTable {
    std::vector<int64_t> allProcessIds();
    // -1 when the process cannot be read.
    int64_t parentPid(int64_t pid);
    // The short command name (as the kernel keeps it, not the path or arguments); empty when unreadable.
    std::string processName(int64_t pid);
    // The arguments the process runs with, program first; nullopt when they cannot be read, empty for a
    // process that has none (a kernel thread, a zombie).
    std::optional<std::vector<std::string>> commandLine(int64_t pid);
    // The process's working directory; nullopt when it cannot be read.
    std::optional<std::string> workingDirectory(int64_t pid);
    // Splits NUL-separated arguments; a final NUL ends the last one.
    std::vector<std::string> splitArguments(std::string_view raw);
    // The state letter of the process ('R', 'S', 'Z' for a zombie, ...); 0 when it cannot be read.
    char processState(int64_t pid);

    // The file a process runs, by device and inode; nullopt when it cannot be told (another user's, gone).
    struct SFileId {
        uint64_t device = 0, inode = 0;
        bool     operator==(const SFileId&) const = default;
    };
    std::optional<SFileId> executableOf(int64_t pid);
    // The base name of the file a process runs ("chromium" for /usr/lib/chromium/chromium), also after
    // that file was replaced by an upgrade; nullopt when it cannot be read (another user's, gone).
    std::optional<std::string> executableName(int64_t pid);
    // The base name in the target of a process's exe link, without the mark of a replaced file; nullopt
    // when nothing is left.
    std::optional<std::string> executableBaseName(std::string_view linkTarget);

    struct SStat {
        int64_t     ppid  = -1;
        char        state = 0;
        std::string comm;
        // Process group, session, controlling terminal (0: none) and that terminal's foreground group
        // (-1: none); left so where the line ends before them.
        int64_t pgrp = -1, session = -1, ttyNr = 0, tpgid = -1;
        // The CPU time it and its reaped children used, in clock ticks (utime + stime + cutime + cstime).
        uint64_t cpuTicks = 0;
        // When the process started, in the system's own unit (clock ticks after boot on Linux): with
        // the pid it names one process for good, also once the pid has been given to another.
        // 0 when the line stops short of it.
        uint64_t startTime = 0;
    };
    // Reads the text of /proc/PID/stat. The name may hold blanks, parentheses or newlines,
    // so it runs from the first "(" to the last ")" and the fields follow that last ")". Fields past the
    // parent may be missing from the end, but those present must be numbers.
    std::optional<SStat> parseStat(std::string_view text);
    // The process's stat as the system gives it now; nullopt when it cannot be read (gone, hidden).
    std::optional<SStat> readStat(int64_t pid);
}
