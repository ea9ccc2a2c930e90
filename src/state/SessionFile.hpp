// SPDX-License-Identifier: MIT
#pragma once

// A record of what was open when the shutdown began, written before anything is asked to close, so that
// a later session can bring it back.

#include "state/App.hpp"

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>
#include <zorbutils/Memory.hpp>

namespace SessionFile {
    inline constexpr std::chrono::milliseconds NAMES_WAIT{2000};

    // Window address -> the name of its workspace.
    using Workspaces = std::unordered_map<std::string, std::string>;

    // Window class -> the name the rows show for it (its desktop entry's); a class not here is its own name.
    using Names = std::unordered_map<std::string, std::string>;

    // The JSON text of a snapshot of `apps`, with each process's command line and working directory as
    // the process table gives them now, and each window's workspace and name.
    std::string snapshot(const std::vector<Zorbutils::Memory::CSharedPointer<CApp>>& apps, const Workspaces& workspaces,
                         const Names& names);

    // Which workspace each window of a "j/clients" reply is on; empty when the reply cannot tell.
    Workspaces workspacesOf(std::string_view clientsReply);

    // Replaces `path` with `content` all at once: missing directories above it made (mode 0700), a temporary file
    // beside it (mode 0600), fsync, rename, fsync of the directory. On failure no file is left behind and the
    // old file (if any) is untouched.
    std::expected<void, std::string> writeAtomically(const std::string& path, std::string_view content);

    // The snapshot, written atomically, with one log line for the outcome; a failure never stops the shutdown.
    // The windows' names are looked up first, by a helper waited for at most NAMES_WAIT.
    void write(const std::string& path, const std::vector<Zorbutils::Memory::CSharedPointer<CApp>>& apps, const Workspaces& workspaces);
} // namespace SessionFile
