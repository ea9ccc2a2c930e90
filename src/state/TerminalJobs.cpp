// SPDX-License-Identifier: MIT
#include "state/TerminalJobs.hpp"

#include <algorithm>

using ProcessTree::SProcess;
using ProcessTree::STree;

namespace TerminalJobs {
    static std::string_view baseName(std::string_view path) {
        const auto slash = path.rfind('/');
        return slash == std::string_view::npos ? path : path.substr(slash + 1);
    }

    // The first argument's program, or nothing: a process that rewrote its arguments into a sentence
    // ("sshd: user [priv]") names no file.
    static std::string_view firstArgumentName(const SProcess& process) {
        if (process.commandLine.empty()) return {};
        std::string_view first = process.commandLine.front();
        if (first.starts_with('-')) first.remove_prefix(1);
        if (first.find(' ') != std::string_view::npos) return {};
        return baseName(first);
    }

    std::string programName(const SProcess& process) {
        if (process.executable && !process.executable->empty()) return *process.executable;
        if (const auto first = firstArgumentName(process); !first.empty()) return std::string(first);
        return process.stat.comm;
    }

    // Never cuts inside a UTF-8 sequence: the text stays whole characters.
    static void cutAt(std::string& text, size_t max) {
        if (text.size() <= max) return;
        size_t end = max;
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            --end;
        text.resize(end);
        text += "…";
    }

    std::string jobName(const SProcess& process) {
        std::string name;
        if (process.commandLine.empty())
            name = process.stat.comm;
        else
            for (size_t i = 0; i < process.commandLine.size() && name.size() <= JOB_NAME_MAX; ++i) {
                const std::string_view arg = process.commandLine[i];
                if (i > 0) name += ' ';
                const std::string_view first = i == 0 ? firstArgumentName(process) : std::string_view{};
                name += first.empty() ? arg : first;
            }
        std::ranges::replace_if(
            name, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }, ' ');
        cutAt(name, JOB_NAME_MAX);
        return name;
    }

    static bool isShell(const SProcess& process) {
        return std::ranges::find(SHELLS, programName(process)) != SHELLS.end();
    }

    static bool listed(const SProcess& process, std::span<const std::string> names) {
        const std::string      program = programName(process);
        const std::string_view first   = firstArgumentName(process);
        return std::ranges::any_of(names, [&](const std::string& n) { return n == program || (!first.empty() && n == first); });
    }

    // The processes of one job: those of the session in its group, the group's leader first.
    static std::vector<const SProcess*> groupMembers(const STree& tree, const std::vector<const SProcess*>& session, int64_t sessionId,
                                                     int64_t pgrp) {
        std::vector<const SProcess*> members;
        for (const SProcess* p : session)
            if (p->stat.pgrp == pgrp) members.push_back(p);
        // The leader may have left the tree below the shell (its parent gone) and still lead the group.
        if (const SProcess* leader = tree.find(pgrp);
            leader && leader->stat.pgrp == pgrp && leader->stat.session == sessionId && std::ranges::find(members, leader) == members.end())
            members.push_back(leader);
        std::ranges::sort(members, [&](const SProcess* a, const SProcess* b) {
            if ((a->pid == pgrp) != (b->pid == pgrp)) return a->pid == pgrp;
            return a->pid < b->pid;
        });
        return members;
    }

    // A job held back from its terminal's close, or nothing when it would lose nothing.
    static void addJob(const STree& tree, const std::vector<const SProcess*>& session, int64_t sessionId, int64_t pgrp,
                       std::span<const std::string> closeWithJobs, std::vector<SJob>& jobs) {
        const auto members = groupMembers(tree, session, sessionId, pgrp);
        if (members.empty()) return;
        const SProcess& leader = *members.front();
        // nohup: it outlives the terminal.
        if (std::ranges::all_of(members, [](const SProcess* p) { return p->ignoresHangup; })) return;
        if (listed(leader, closeWithJobs)) return;
        jobs.push_back({jobName(leader), leader.commandLine});
    }

    static void addSessionJobs(const STree& tree, const SProcess& leader, std::span<const std::string> closeWithJobs,
                               std::vector<SJob>& jobs) {
        std::vector<const SProcess*> session;
        for (const SProcess* p : tree.subtree(leader.pid))
            if (p->stat.session == leader.pid) session.push_back(p);

        // Led by a program that is no shell (a terminal started as "term vim notes.txt"): that program is the job.
        if (!isShell(leader)) {
            addJob(tree, session, leader.pid, leader.stat.pgrp, closeWithJobs, jobs);
            return;
        }
        std::vector<int64_t> groups;
        const int64_t        own = leader.stat.pgrp;
        if (leader.stat.tpgid > 0 && leader.stat.tpgid != own) groups.push_back(leader.stat.tpgid);
        std::vector<int64_t> stopped;
        for (const SProcess* p : session)
            if (p->stat.state == 'T' && p->stat.pgrp != own && p->stat.pgrp > 0) stopped.push_back(p->stat.pgrp);
        std::ranges::sort(stopped);
        for (const int64_t g : stopped)
            if (std::ranges::find(groups, g) == groups.end()) groups.push_back(g);
        for (const int64_t g : groups)
            addJob(tree, session, leader.pid, g, closeWithJobs, jobs);
    }

    SJobs jobsOf(const STree& tree, int64_t pid, std::span<const std::string> closeWithJobs) {
        SJobs      out;
        const auto kids = tree.children.find(pid);
        if (kids == tree.children.end()) return out;
        std::vector<const SProcess*> leaders;
        for (const int64_t kid : kids->second)
            if (const SProcess* p = tree.find(kid); p && p->stat.session == p->pid && p->stat.ttyNr != 0) leaders.push_back(p);
        std::ranges::sort(leaders, {}, &SProcess::pid);
        out.isTerminal = !leaders.empty();
        for (const SProcess* leader : leaders)
            addSessionJobs(tree, *leader, closeWithJobs, out.jobs);
        return out;
    }

    // The details stat does not give, from `known` where it has the process, else read now.
    static void completeDetails(const ProcessTree::CReader& reader, STree& tree, const STree& known) {
        for (auto& [pid, p] : tree.processes) {
            const SProcess* before = known.find(pid);
            if (before && before->stat.comm == p.stat.comm) {
                p.executable    = before->executable;
                p.commandLine   = before->commandLine;
                p.ignoresHangup = before->ignoresHangup;
                continue;
            }
            // Gone meanwhile: what stat said stands, without the rest.
            if (auto full = reader.read(pid, ProcessTree::DETAIL_FULL)) p = std::move(*full);
        }
    }

    ProcessTree::STree readTerminals(const ProcessTree::CReader& reader, std::span<const int64_t> pids, const STree* known) {
        STree tree = reader.readSubtrees(pids, known ? ProcessTree::DETAIL_STAT : ProcessTree::DETAIL_FULL);
        if (known) completeDetails(reader, tree, *known);
        std::vector<int64_t> missing;
        for (const int64_t pid : pids) {
            const auto kids = tree.children.find(pid);
            if (kids == tree.children.end()) continue;
            for (const int64_t kid : kids->second)
                if (const SProcess* p = tree.find(kid); p && p->stat.tpgid > 0 && !tree.find(p->stat.tpgid))
                    missing.push_back(p->stat.tpgid);
        }
        for (const int64_t pid : missing)
            if (auto p = reader.read(pid, ProcessTree::DETAIL_FULL)) tree.add(std::move(*p));
        return tree;
    }
}
