#pragma once

#include "state/App.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
    // text tick after tick, and an unchanged reply is not read again. The index owns its keys, so a
    // copy of the state is as sound as the original.
    struct SWindowIndex {
        bool                            valid = false; // `reply` was read
        std::string                     reply;
        std::unordered_set<std::string> addresses;
        std::unordered_set<int64_t>     pids;
    };

    // False when the reply cannot be read; the index then stays as it was.
    bool indexWindows(std::string&& reply);
    void detectConfigProvider();
    bool appendRecords(const std::string& request, std::string_view failText, bool layers);
    void appendChildProcesses();
    // Whether a record's process may be tracked at all: never this program, nor another copy of it.
    bool isOurProgram(int64_t pid);
    // One handle per pid while init builds the list, taken when the pid is first seen, shared by its apps.
    CApp::HProcess processFor(int64_t pid);
    // Once per refresh, before the first liveness answer: one ppoll over the apps' pidfds.
    void pollProcessExits();

    SWindowIndex                                m_windowIndex;
    std::unordered_map<int64_t, CApp::HProcess> m_processes;
    std::vector<CProcessHandle*>                m_pollHandles;
};

// The one application state, made on first use.
Zorbutils::Memory::CSharedPointer<CAppState> getState();
