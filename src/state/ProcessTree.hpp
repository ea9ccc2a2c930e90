// SPDX-License-Identifier: MIT
#pragma once

// A snapshot of part of the process table as plain data, and the thin layer that reads it from a /proc
// directory. The rules over it (which app is a terminal, what holds it, whether a process still works) take
// the snapshot alone, so they are tested over fixture directories of stat, status and cmdline files.

#include "state/ProcessTable.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ProcessTree {
    struct SProcess {
        int64_t             pid  = -1;
        ProcessTable::SStat stat = {};
        // Read only for DETAIL_FULL:
        std::optional<std::string> executable    = {};    // base name of the file it runs; none when unreadable
        std::vector<std::string>   commandLine   = {};    // empty for a zombie or when unreadable
        bool                       ignoresHangup = false; // SIGHUP is in its SigIgn mask (nohup)
    };

    // Processes by pid, with each one's children as the snapshot knows them.
    struct STree {
        std::unordered_map<int64_t, SProcess>             processes;
        std::unordered_map<int64_t, std::vector<int64_t>> children;

        // Files the process under its parent; a pid seen twice keeps its first record.
        void            add(SProcess process);
        const SProcess* find(int64_t pid) const;
        // `pid` and every process below it, `pid` first; empty when the tree does not hold it.
        std::vector<const SProcess*> subtree(int64_t pid) const;
    };

    enum eDetail : uint8_t {
        DETAIL_STAT, // stat only: parents, groups, sessions, terminals, CPU time
        DETAIL_FULL, // also the executable, the command line and the ignored signals
    };

    // The CPU time (clock ticks) `pid` and everything below it in the tree used; 0 without `pid`.
    uint64_t cpuTicksBelow(const STree& tree, int64_t pid);

    // Every process of the system's table with its stat (parent, name), in the table's order: each parent's
    // children in the order the table lists them. Read through ProcessTable, so it works where there is no /proc.
    STree readSystemTable();

    // Reads from a /proc directory; tests give a fixture directory instead.
    class CReader {
    public:
        explicit CReader(std::string root = "/proc") : m_root(std::move(root)) {}

        // One process; nullopt when it has gone or its stat cannot be read.
        std::optional<SProcess> read(int64_t pid, eDetail detail) const;
        // The direct children of `pid` from its threads' children files; nullopt when the system keeps no such
        // files, an empty list when the process has gone.
        std::optional<std::vector<int64_t>> childrenOf(int64_t pid) const;
        // The base name of the file the process runs, as ProcessTable::executableBaseName gives it; nullopt
        // when its exe link cannot be read.
        std::optional<std::string> executable(int64_t pid) const;
        // Every process under the root.
        STree readAll(eDetail detail) const;
        // The processes at and below `roots`, through the children files (one scan of everything where the
        // system has none).
        STree readSubtrees(std::span<const int64_t> roots, eDetail detail) const;

        // The SigIgn line of a status text has SIGHUP; false where there is no such line.
        static bool statusIgnoresHangup(std::string_view status);

    private:
        std::optional<std::string> readFile(int64_t pid, std::string_view name) const;
        std::vector<int64_t>       allPids() const;

        std::string m_root;
    };
}
