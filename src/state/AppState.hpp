#pragma once

#include "state/App.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>
#include <zorbutils/Memory.hpp>

// What still runs under the compositor; built once by init, afterwards it only shrinks.
class CAppState {
public:
    // Queries the compositor, builds the list and asks every app to close (unless dry run).
    // False when the windows or the layers could not be read.
    bool init();
    // Asks every app to close again.
    void reexitApps();
    // SIGKILLs every app; does not wait and does not change the list.
    void killAllApps();
    // Drops finished apps and SIGTERMs processes whose windows are gone; true when the list changed.
    bool update();

    bool luaConfigProvider = false;
    bool dryRun            = false;
    // Where init records what was open before the first close request; nothing is written without it.
    std::optional<std::string>                           sessionFile;
    std::vector<Zorbutils::Memory::CSharedPointer<CApp>> apps;
    // Pids the refresh already sent its one SIGTERM.
    std::unordered_set<int32_t> sigtermedPids;

private:
    // The windows of the last clients reply. While nothing changes the compositor sends the same
    // text tick after tick, and an unchanged reply is not read again.
    struct SWindowIndex {
        bool                                 valid = false; // `reply` was read
        std::string                          reply;
        std::vector<KorvaneIPC::SWindowKey>  windows;
        std::unordered_set<std::string_view> addresses;
        std::unordered_set<int64_t>          pids;
    };

    // False when the reply cannot be read; the index then stays as it was.
    bool indexWindows(std::string&& reply);
    void detectConfigProvider();
    bool appendRecords(std::string_view request, std::string_view failText, bool layers);
    void appendChildProcesses();

    SWindowIndex m_windowIndex;
};

// The one application state, made on first use.
Zorbutils::Memory::CSharedPointer<CAppState> getState();

// An app's process exists (possibly as another user's); false for pids that name no single process.
bool isProcessAlive(int64_t pid);
