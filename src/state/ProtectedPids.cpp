// SPDX-License-Identifier: MIT
#include "state/ProtectedPids.hpp"
#include "core/Pid.hpp"
#include "state/ProcessTable.hpp"

#include <algorithm>
#include <unistd.h>

void CProtectedPids::learnAncestors() {
    m_ancestors.clear();
    // Bounded, so that a table that changes under the walk cannot keep it going.
    int64_t pid = getppid();
    for (int steps = 0; pid > 1 && steps < 4096; ++steps) {
        const auto usable = Pid::usable(pid);
        if (!usable || !m_ancestors.insert(*usable).second) break;
        pid = ProcessTable::parentPid(pid);
    }
}

std::string_view CProtectedPids::why(int64_t pid) const {
    // 0 and below name no process here (a container's init has parent 0).
    if (pid < 1) return {};
    if (pid == 1) return "init";
    if (pid == getpid()) return "this program";
    // Asked afresh as well: a parent that changed since the walk is still ours.
    if (pid == getppid() || (pid <= Pid::MAX && m_ancestors.contains(static_cast<pid_t>(pid)))) return "an ancestor of this program";
    if (std::ranges::find(m_compositors, pid) != m_compositors.end()) return "the compositor";
    if (m_compositorUnknown) return "possibly the compositor, which cannot be named";
    return {};
}
