// SPDX-License-Identifier: MIT
#pragma once

// Which window apps are terminals, and which of their sessions run work that would be lost with them: a
// terminal closes at once when asked, and its shell takes every job down with it.

#include "state/ProcessTree.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Programs whose sessions lose nothing when their terminal goes: pagers and viewers, and the clients of
// multiplexers, whose sessions live on.
inline constexpr std::array<std::string_view, 11> DEFAULT_CLOSE_WITH_JOBS = {"less",  "more", "man",        "htop", "top",   "btop",
                                                                             "watch", "tail", "journalctl", "tmux", "screen"};

// The shells a terminal's session may be led by, by the base name of their executable.
inline constexpr std::array<std::string_view, 13> SHELLS = {"bash", "zsh", "fish", "sh",     "dash",  "ksh", "mksh",
                                                            "tcsh", "csh", "nu",   "elvish", "xonsh", "yash"};

namespace TerminalJobs {
    // One job: the process group a shell started, or a session led by something other than a shell.
    struct SJob {
        std::string              name;        // as the rows show it: "vim notes.txt"
        std::vector<std::string> commandLine; // its group leader's arguments, as they are

        bool operator==(const SJob&) const = default;
    };

    struct SJobs {
        // Some child of the process leads a session on a terminal.
        bool isTerminal = false;
        // What would be lost with the terminal: its sessions in pid order, in each the foreground job first,
        // then the stopped ones by group.
        std::vector<SJob> jobs;
    };

    // What runs in the sessions of `pid`'s children. A child that leads a session on a terminal is one of
    // them. Such a session has work to lose when its foreground group is not its shell's, when a job of it
    // is stopped, or when it is led by something other than a shell; not for work running in the background,
    // nor for a job that ignores SIGHUP or whose program is in `closeWithJobs`.
    SJobs jobsOf(const ProcessTree::STree& tree, int64_t pid, std::span<const std::string> closeWithJobs);

    // What jobsOf needs of the processes `pids`: everything below them, and the leader of each session's
    // foreground group where it is not below them (its parent went before it). With `known`, the tree this gave
    // before, a process it holds under the same pid and name keeps its executable, arguments and ignored
    // signals from there: a refresh then reads only each process's stat and children.
    ProcessTree::STree readTerminals(const ProcessTree::CReader& reader, std::span<const int64_t> pids,
                                     const ProcessTree::STree* known = nullptr);

    // The name a process goes by: its executable's base name, else its first argument's (without the dash of
    // a login shell), else its short command name.
    std::string programName(const ProcessTree::SProcess& process);
    // A job as the user typed it: its command line, the program by its base name, control characters as
    // blanks, cut after JOB_NAME_MAX bytes; the short command name when it has no command line.
    inline constexpr size_t JOB_NAME_MAX = 200;
    std::string             jobName(const ProcessTree::SProcess& process);
}
