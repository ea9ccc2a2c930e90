// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string_view>
#include <sys/types.h>
#include <unordered_set>
#include <utility>
#include <vector>

// Processes that no signal of ours may reach, whatever a record claims: the compositor (every app
// would go down with it, unsaved work and all), this program and every process above it (the
// launcher, a terminal, the session's manager), and init. A record naming one of them is still
// tracked, since a window can be closed through the compositor; only its signals are withheld.
class CProtectedPids {
public:
    // Takes the chain of our ancestors as it is now. Run after detaching: a detached program's parents
    // have gone, and the one that adopts us later (a subreaper) was an ancestor already.
    void learnAncestors();
    // The compositor as each source names it (the process serving its socket, its lock file): every
    // one of them is protected. When none names it, any record may carry its pid, so none may be
    // signalled at all.
    void setCompositor(std::vector<pid_t> pids) {
        m_compositors       = std::move(pids);
        m_compositorUnknown = m_compositors.empty();
    }
    void setCompositor(pid_t pid) { setCompositor(std::vector<pid_t>{pid}); }

    // Why `pid` must not be signalled ("the compositor", "this program", ...); empty when it may be.
    std::string_view why(int64_t pid) const;

private:
    std::unordered_set<pid_t> m_ancestors;
    std::vector<pid_t>        m_compositors;
    bool                      m_compositorUnknown = false;
};
