// SPDX-License-Identifier: MIT
#include "state/ProcessTree.hpp"

#include "core/Pid.hpp"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <unordered_set>
#include <zorbutils/ScopeGuard.hpp>

namespace ProcessTree {
    // Builds snapshots of the process table and answers questions over them. CReader turns the
    // text files of one process directory into an SProcess, and STree::add files that record by
    // pid and lists the pid under its parent. subtree and cpuTicksBelow then work on the stored
    // records alone, without reading the system again. Processes may end between two reads, so a
    // record that cannot be read is left out instead of failing the whole snapshot.
    void STree::add(SProcess process) {
        // Both ids are copied out first, because the record is moved into the map before children
        // is updated.
        const int64_t pid    = process.pid;
        const int64_t parent = process.stat.ppid;
        // A repeated pid stops here, so it is not listed a second time under a parent. The parent
        // itself need not be in the tree: its child list is kept under its pid all the same.
        if (!processes.try_emplace(pid, std::move(process)).second) return;
        children[parent].push_back(pid);
    }

    const SProcess* STree::find(int64_t pid) const {
        const auto it = processes.find(pid);
        return it == processes.end() ? nullptr : &it->second;
    }

    // The pointers lead into this tree's own map, so they are good only while the tree lives and
    // keeps those records.
    std::vector<const SProcess*> STree::subtree(int64_t pid) const {
        std::vector<const SProcess*> out;
        if (const SProcess* top = find(pid)) out.push_back(top);
        // Breadth first; a pid is visited once even if a stale record names it twice.
        std::unordered_set<int64_t> seen{pid};
        // out is the result and the queue at once, walked by index because push_back may move its
        // storage. With 1 the parent of 2 and 3, and 2 the parent of 4, it grows to 1, 2, 3, 4.
        for (size_t i = 0; i < out.size(); ++i) {
            const auto kids = children.find(out[i]->pid);
            if (kids == children.end()) continue;
            for (const int64_t kid : kids->second)
                if (seen.insert(kid).second)
                    if (const SProcess* p = find(kid)) out.push_back(p);
        }
        return out;
    }

    // A child's ticks enter its parent's figure only once it is reaped, so the living processes
    // below can be added on top.
    uint64_t cpuTicksBelow(const STree& tree, int64_t pid) {
        uint64_t ticks = 0;
        for (const SProcess* p : tree.subtree(pid))
            ticks += p->stat.cpuTicks;
        return ticks;
    }

    // The records hold the stat alone; executable, commandLine and ignoresHangup keep their
    // defaults.
    STree readSystemTable() {
        STree tree;
        for (const int64_t pid : ProcessTable::allProcessIds())
            if (auto stat = ProcessTable::readStat(pid)) tree.add({.pid = pid, .stat = std::move(*stat)});
        return tree;
    }

    bool CReader::statusIgnoresHangup(std::string_view status) {
        constexpr std::string_view KEY = "SigIgn:";
        for (size_t at = 0; at < status.size();) {
            // The last line may lack a newline: find then gives npos, which min cuts to the text's
            // size, and the next start lies past the end and stops the loop.
            const size_t     end  = std::min(status.find('\n', at), status.size());
            std::string_view line = status.substr(at, end - at);
            at                    = end + 1;
            if (!line.starts_with(KEY)) continue;
            line.remove_prefix(KEY.size());
            while (!line.empty() && (line.front() == '\t' || line.front() == ' '))
                line.remove_prefix(1);
            // A mask of 64 signals in hex, signal N at bit N-1; SIGHUP is 1, the last digit's lowest bit.
            if (line.empty()) return false;
            const char last  = static_cast<char>(std::tolower(static_cast<unsigned char>(line.back())));
            const auto digit = std::string_view("0123456789abcdef").find(last);
            // npos is an odd number, so without the first test a character that is no hex digit
            // would count as ignoring SIGHUP. A mask ending in 1 gives true; one ending in 6 holds
            // signals 2 and 3 only and gives false.
            return digit != std::string_view::npos && (digit & 1) != 0;
        }
        return false;
    }

    std::optional<std::string> CReader::readFile(int64_t pid, std::string_view name) const {
        const int fd = open(fmt::format("{}/{}/{}", m_root, pid, name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        Zorbutils::Utils::CScopeGuard guard([fd] { close(fd); });
        std::string                   text;
        char                          buf[4096];
        while (true) {
            // Read until 0 bytes come back, since files under /proc commonly report a size of 0
            // and cannot be measured beforehand.
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            // An error halfway drops what was read so far, so callers do not parse a cut text.
            if (n < 0) return std::nullopt;
            if (n == 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        return text;
    }

    std::optional<SProcess> CReader::read(int64_t pid, eDetail detail) const {
        if (!Pid::usable(pid)) return std::nullopt;
        // The stat is the one file a record cannot do without. The later ones may fail, as when
        // the process ends in between, and then leave their fields at the defaults.
        const auto statText = readFile(pid, "stat");
        if (!statText) return std::nullopt;
        auto stat = ProcessTable::parseStat(*statText);
        if (!stat) return std::nullopt;
        SProcess process;
        process.pid  = pid;
        process.stat = std::move(*stat);
        if (detail == DETAIL_STAT) return process;

        if (const auto raw = readFile(pid, "cmdline")) process.commandLine = ProcessTable::splitArguments(*raw);
        if (const auto status = readFile(pid, "status")) process.ignoresHangup = statusIgnoresHangup(*status);
        process.executable = executable(pid);
        return process;
    }

    std::optional<std::string> CReader::executable(int64_t pid) const {
        if (!Pid::usable(pid)) return std::nullopt;
        char          target[4096];
        const ssize_t length = readlink(fmt::format("{}/{}/exe", m_root, pid).c_str(), target, sizeof target);
        // readlink adds no NUL and cuts a long target without an error, so a length that fills all
        // 4096 bytes may be a cut path and is refused.
        if (length <= 0 || static_cast<size_t>(length) >= sizeof target) return std::nullopt;
        return ProcessTable::executableBaseName(std::string_view(target, static_cast<size_t>(length)));
    }

    // The numbers of a text of blank-separated numbers, or of a directory's entries that are numbers.
    static void appendNumbers(std::string_view text, std::vector<int64_t>& out) {
        while (!text.empty()) {
            const size_t           end  = std::min(text.find_first_of(" \n"), text.size());
            const std::string_view word = text.substr(0, end);
            int64_t                n    = 0;
            auto [ptr, ec]              = std::from_chars(word.data(), word.data() + word.size(), n);
            // The whole word must be a number: "12" is taken, "12a", "self" and ".." are not. Two
            // blanks in a row give an empty word, which is passed over.
            if (!word.empty() && ec == std::errc{} && ptr == word.data() + word.size() && Pid::usable(n)) out.push_back(n);
            // Drops the word and its separator. For "12 34" the first round removes 3 characters;
            // the second would remove 3 of the 2 left, so min holds it to the size.
            text.remove_prefix(std::min(end + 1, text.size()));
        }
    }

    static std::optional<std::vector<int64_t>> numberedEntries(const std::string& path) {
        DIR* dir = opendir(path.c_str());
        // nullopt means the directory would not open, with errno still telling childrenOf why; an
        // opened directory without numbers gives an empty list.
        if (!dir) return std::nullopt;
        Zorbutils::Utils::CScopeGuard guard([dir] { closedir(dir); });
        std::vector<int64_t>          out;
        while (const dirent* entry = readdir(dir))
            appendNumbers(entry->d_name, out);
        return out;
    }

    std::vector<int64_t> CReader::allPids() const {
        return numberedEntries(m_root).value_or(std::vector<int64_t>{});
    }

    std::optional<std::vector<int64_t>> CReader::childrenOf(int64_t pid) const {
        // Empty and not nullopt, since readSubtrees takes nullopt as a system without children
        // files and scans everything.
        if (!Pid::usable(pid)) return std::vector<int64_t>{};
        // A child is listed under the thread that made it.
        const auto threads = numberedEntries(fmt::format("{}/{}/task", m_root, pid));
        if (!threads) {
            // The process is there but tells nothing of its threads: not a table that lists children.
            if (errno == ENOENT && access(fmt::format("{}/{}", m_root, pid).c_str(), F_OK) == 0) return std::nullopt;
            return std::vector<int64_t>{};
        }
        std::vector<int64_t> kids;
        for (const int64_t thread : *threads) {
            const auto text = readFile(pid, fmt::format("task/{}/children", thread));
            if (!text) {
                // Gone meanwhile, or a kernel without these files.
                if (errno == ENOENT && access(fmt::format("{}/{}/task/{}", m_root, pid, thread).c_str(), F_OK) == 0) return std::nullopt;
                // Only this thread's list is lost; the other threads are still asked.
                continue;
            }
            appendNumbers(*text, kids);
        }
        return kids;
    }

    STree CReader::readAll(eDetail detail) const {
        STree tree;
        for (const int64_t pid : allPids())
            if (auto process = read(pid, detail)) tree.add(std::move(*process));
        return tree;
    }

    STree CReader::readSubtrees(std::span<const int64_t> roots, eDetail detail) const {
        STree                       tree;
        std::vector<int64_t>        pending(roots.begin(), roots.end());
        std::unordered_set<int64_t> seen;
        // pending is a stack, so the child listed last is read first. seen lets a root that also
        // lies below another root be read only once.
        while (!pending.empty()) {
            const int64_t pid = pending.back();
            pending.pop_back();
            if (!seen.insert(pid).second) continue;
            auto process = read(pid, detail);
            // The children of a process that has gone are not looked for through it.
            if (!process) continue;
            const auto kids = childrenOf(pid);
            if (!kids) {
                // No children files: the parents in one scan of everything say the same.
                const STree all = readAll(detail);
                // Records are copied out because all ends with this block. Where roots overlap, or
                // the walk had already added a process, add keeps the first record.
                for (const int64_t root : roots)
                    for (const SProcess* p : all.subtree(root))
                        tree.add(*p);
                return tree;
            }
            tree.add(std::move(*process));
            pending.insert(pending.end(), kids->begin(), kids->end());
        }
        return tree;
    }
}
