// SPDX-License-Identifier: MIT
#pragma once

// A record of what was open when the shutdown began, written before anything is asked to close, so that
// a later session can bring it back.

#include "state/App.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>
#include <zorbutils/Memory.hpp>

namespace SessionFile {
    // Window address -> the name of its workspace.
    using Workspaces = std::unordered_map<std::string, std::string>;

    // The JSON text of a snapshot of `apps`, with each process's command line and working directory as
    // the process table gives them now, and each window's workspace.
    std::string snapshot(const std::vector<Zorbutils::Memory::CSharedPointer<CApp>>& apps, const Workspaces& workspaces);

    // Which workspace each window of a "j/clients" reply is on; empty when the reply cannot tell.
    Workspaces workspacesOf(std::string_view clientsReply);

    // Replaces `path` with `content` all at once: missing directories above it made (mode 0700), a temporary file
    // beside it (mode 0600), fsync, rename, fsync of the directory. On failure no file is left behind and the
    // old file (if any) is untouched.
    std::expected<void, std::string> writeAtomically(const std::string& path, std::string_view content);

    // The snapshot, written atomically, with one log line for the outcome; a failure never stops the shutdown.
    void write(const std::string& path, const std::vector<Zorbutils::Memory::CSharedPointer<CApp>>& apps, const Workspaces& workspaces);
} // namespace SessionFile
