// SPDX-License-Identifier: MIT
#pragma once

// A made-up /proc: a directory with one stat, status and cmdline file (and an exe link, and the threads'
// children files) per process, for the process-tree reader and the rules over it.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace ProcFixture {
    struct SProc {
        int64_t                  pid = 0, ppid = 1, pgrp = 0, session = 0, tty = 0, tpgid = -1;
        char                     state    = 'S';
        std::string              exe      = {}; // the exe link's target; empty: no link (unreadable)
        std::vector<std::string> argv     = {}; // empty: an empty cmdline (a zombie)
        bool                     nohup    = false;
        uint64_t                 cpuTicks = 0;
        std::string              comm     = {}; // default: the base name of exe, else of argv[0]
    };

    class CProcDir {
    public:
        // `childrenFiles` false: a system that keeps no children files.
        explicit CProcDir(bool childrenFiles = true) : m_childrenFiles(childrenFiles) {
            char pattern[] = "/tmp/zorbproc.XXXXXX";
            if (mkdtemp(pattern)) m_root = pattern;
        }
        ~CProcDir() {
            std::error_code ec;
            if (!m_root.empty()) std::filesystem::remove_all(m_root, ec);
        }
        CProcDir(const CProcDir&)            = delete;
        CProcDir& operator=(const CProcDir&) = delete;

        const std::string& root() const { return m_root; }

        void add(const SProc& p) {
            const auto dir = std::filesystem::path(m_root) / std::to_string(p.pid);
            std::filesystem::create_directories(dir / "task" / std::to_string(p.pid));
            if (!m_childrenFiles) std::filesystem::remove_all(dir / "task");
            std::string comm = p.comm;
            if (comm.empty()) comm = std::filesystem::path(!p.exe.empty() ? p.exe : p.argv.empty() ? "x" : p.argv[0]).filename().string();
            // utime stime cutime cstime share the ticks out: every one of them counts.
            const uint64_t t = p.cpuTicks;
            std::ofstream(dir / "stat") << fmt::format("{} ({}) {} {} {} {} {} {} 4194560 100 0 0 0 {} {} {} {} 20 0 1 0 5000\n", p.pid,
                                                       comm, p.state, p.ppid, p.pgrp, p.session, p.tty, p.tpgid, t / 2, t / 4, t / 8,
                                                       t - t / 2 - t / 4 - t / 8);
            std::ofstream(dir / "status") << fmt::format("Name:\t{}\nState:\t{}\nSigBlk:\t0000000000000000\nSigIgn:\t{}\nSigCgt:\t0\n",
                                                         comm, p.state, p.nohup ? "0000000000000001" : "0000000000384004");
            std::string cmdline;
            for (const auto& a : p.argv)
                cmdline += a + '\0';
            std::ofstream(dir / "cmdline") << cmdline;
            std::filesystem::remove(dir / "exe");
            if (!p.exe.empty()) std::filesystem::create_symlink(p.exe, dir / "exe");
            if (std::ranges::find(m_children[p.ppid], p.pid) == m_children[p.ppid].end()) m_children[p.ppid].push_back(p.pid);
            if (m_childrenFiles) writeChildren(p.ppid);
            if (m_childrenFiles) writeChildren(p.pid);
        }

        // The process has ended (and was reaped): it leaves its parent's children.
        void remove(int64_t pid, int64_t ppid) {
            std::filesystem::remove_all(std::filesystem::path(m_root) / std::to_string(pid));
            std::erase(m_children[ppid], pid);
            if (m_childrenFiles) writeChildren(ppid);
        }

        void addAll(const std::vector<SProc>& procs) {
            for (const auto& p : procs)
                add(p);
        }

    private:
        void writeChildren(int64_t pid) {
            const auto task = std::filesystem::path(m_root) / std::to_string(pid) / "task" / std::to_string(pid);
            if (!std::filesystem::exists(task)) return;
            std::string text;
            for (const int64_t kid : m_children[pid])
                text += fmt::format("{} ", kid);
            std::ofstream(task / "children") << text;
        }

        std::string                             m_root;
        bool                                    m_childrenFiles;
        std::map<int64_t, std::vector<int64_t>> m_children;
    };
} // namespace ProcFixture
