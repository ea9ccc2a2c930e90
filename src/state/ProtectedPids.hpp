// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <sys/types.h>
#include <unordered_set>

// Processes that no signal of ours may reach, whatever a record claims: the compositor (every app
// would go down with it, unsaved work and all), this program and every process above it (the
// launcher, a terminal, the session's manager), and init. A record naming one of them is still
// tracked, since a window can be closed through the compositor; only its signals are withheld.
class CProtectedPids {
public:
    // Takes the chain of our ancestors as it is now. Run after detaching: a detached program's parents
    // have gone, and the one that adopts us later (a subreaper) was an ancestor already.
    void learnAncestors();
    // The pid in the first line of the compositor's lock file, when it names a process.
    void setCompositor(std::optional<pid_t> pid) { m_compositor = pid.value_or(-1); }

    // Why `pid` must not be signalled ("the compositor", "this program", ...); empty when it may be.
    std::string_view why(int64_t pid) const;

private:
    std::unordered_set<pid_t> m_ancestors;
    pid_t                     m_compositor = -1;
};
