// SPDX-License-Identifier: MIT
#pragma once

#include "state/App.hpp"
#include "state/ProtectedPids.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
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
    // Drops finished apps, SIGTERMs processes whose windows are gone and notices questions; true when
    // the list changed or any app's activity or question did (since the last refresh), so the rows
    // must be rebuilt.
    bool update();
    // The row's "Close": asks the app to close once more; it is closing again.
    void closeApp(const Zorbutils::Memory::CSharedPointer<CApp>& app);
    // The row's "Force quit": SIGKILLs that app's process only. Other apps of the process go with it
    // at the next refresh.
    void killApp(const Zorbutils::Memory::CSharedPointer<CApp>& app);

    // Whether anything of ours may signal this pid: never the compositor, this program, its
    // ancestors or init. Every signal to an app's process is sent only after asking here.
    bool maySignal(int64_t pid) const { return m_protected.why(pid).empty(); }

    // How long a process lives on without any window before the refresh sends it SIGTERM: an app
    // often still writes its files after its last window went (an editor after "Discard").
    static constexpr std::chrono::milliseconds WINDOWLESS_GRACE{3000};

    bool luaConfigProvider = false;
    bool dryRun            = false;
    // Where init records what was open before the first close request; nothing is written without it.
    std::optional<std::string>                           sessionFile;
    std::vector<Zorbutils::Memory::CSharedPointer<CApp>> apps;
    // Pids the refresh already sent its one SIGTERM.
    std::unordered_set<int32_t> sigtermedPids;
    // The refresh's clock; tests give it their own.
    std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };

private:
    // The windows of the last clients reply. While nothing changes the compositor sends the same
    // text tick after tick, and an unchanged reply is not read again. The index owns its keys, so a
    // copy of the state is as sound as the original.
    struct SWindowIndex {
        bool                            valid = false; // `reply` was read
        std::string                     reply;
        std::unordered_set<std::string> addresses;
        std::unordered_set<int64_t>     pids;
        // Per pid of a tracked window app: the title of the first window of that pid, in reply order,
        // whose address no app has. Which windows are tracked cannot change while the reply stays the
        // same (an app is dropped only once its address is no longer listed), so this keeps too.
        std::unordered_map<int64_t, std::string> questions;
    };

    // False when the reply cannot be read; the index then stays as it was.
    bool indexWindows(std::string&& reply);
    void detectConfigProvider();
    bool appendRecords(const std::string& request, std::string_view failText, bool layers);
    void appendChildProcesses(const std::vector<KorvaneIPC::SInstance>& instances);
    // Whether a record's process may be tracked at all: never this program, nor another copy of it.
    bool isOurProgram(int64_t pid);
    // One handle per pid while init builds the list, taken when the pid is first seen, shared by its apps.
    // A protected pid is named once, here.
    CApp::HProcess processFor(int64_t pid, std::string_view appClass);
    // The refresh's SIGTERM to apps whose process has lived on without a window for the grace.
    void signalWindowless();
    // Once per refresh, before the first liveness answer: one ppoll over the apps' pidfds.
    void pollProcessExits();
    // Whether the app's process still runs, polling the pidfds first on the refresh's first question.
    bool aliveNow(const CApp& app);
    // Marks the rows for rebuilding when the activity changes.
    void setActivity(CApp& app, eAppActivity activity);
    // What a quit() that got through makes of the app: `closeRequested` after a close request.
    void noteQuit(CApp& app, eQuitResult sent, eAppActivity closeRequested);
    // Asking apps from the index's questions; an answered question leaves the app kept open or closing.
    void updateQuestions();

    bool                        m_polled      = false; // this refresh polled the pidfds
    bool                        m_rowsChanged = false; // an activity or question changed since the last refresh
    bool                        m_mayAsk      = false; // an app was asking after the last refresh
    std::unordered_set<int64_t> m_claimedPids;         // pids whose question went to an app in this refresh

    CProtectedPids m_protected;
    // Per pid of a window or layer app: the refresh that first found none of its windows listed.
    std::unordered_map<int32_t, std::chrono::steady_clock::time_point> m_windowlessSince;

    SWindowIndex                                m_windowIndex;
    std::unordered_map<int64_t, CApp::HProcess> m_processes;
    std::vector<CProcessHandle*>                m_pollHandles;
};

// The one application state, made on first use.
Zorbutils::Memory::CSharedPointer<CAppState> getState();
