// SPDX-License-Identifier: MIT
#pragma once

#include "ipc/KorvaneIPC.hpp"
#include "state/Compositor.hpp"
#include "state/ProcessHandle.hpp"
#include "state/TerminalJobs.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <zorbutils/Memory.hpp>

// What a tracked app was found as.
enum eAppKind : uint8_t {
    APP_WINDOW,
    APP_LAYER,
    APP_PROCESS,
};

// What was done to an app and what it is doing; its row shows it.
enum eAppActivity : uint8_t {
    APP_UNTOUCHED,    // nothing sent to it (dry run): the row shows no state text
    APP_CLOSING,      // "closing": its close request was sent
    APP_ASKED_AGAIN,  // "asked again": re-closed at least once
    APP_SIGTERM_SENT, // "SIGTERM sent": by quit (signal-only apps, windows without address) or by the refresh
    APP_ASKING,       // "asks: <question>": a window of its process that we do not track is listed
    APP_KEPT_OPEN,    // "kept open": it asked, the question went, and it still runs
    APP_HELD,         // "running <job>": a terminal whose jobs would be lost with it; not asked to close while they run
};

// Why no signal reaches an app's process any more: its row says so, and offers what the compositor can
// still do for it.
enum eSignalRefusal : uint8_t {
    SIGNAL_REACHES,  // no signal to it has failed
    SIGNAL_NOT_OURS, // EPERM: the process is another user's (a root process's window in the session)
    SIGNAL_GONE,     // ESRCH: no process has the pid any more (while a child holds its window, say)
};

// What one quit() got through. A close request the compositor refused ("window not found" once the
// window has gone) or a signal that failed changed nothing, and the row says nothing new.
enum eQuitResult : uint8_t {
    QUIT_NOTHING,       // no usable way to close it, or the way failed
    QUIT_CLOSE_REQUEST, // the compositor took the close request
    QUIT_SIGTERM,       // SIGTERM was delivered
};

// One tracked application: a window, a layer surface or a child process of the compositor.
class CApp {
public:
    using HProcess = Zorbutils::Memory::CSharedPointer<CProcessHandle>;

    // From a client or layer record; a record with a namespace is a layer and only ever signalled.
    // `process` is the handle of the record's pid when the caller already holds one (apps sharing a
    // process share it); otherwise the app takes its own.
    explicit CApp(const KorvaneIPC::SClientRecord& record, HProcess process = {});
    // A child process of the compositor.
    CApp(std::string_view processName, int64_t pid, HProcess process = {});

    // Asks the app to close: a window through the compositor (its dispatch in the Lua syntax when
    // `luaSyntax`), anything else with SIGTERM.
    eQuitResult quit(const CCompositor& compositor, bool luaSyntax);
    // Ends the app's process at once with SIGKILL.
    void kill();

    // The pid names a process (it is then above 0); otherwise `pid` is -1.
    bool hasPid() const { return m_process != nullptr; }
    // The process is still running; false without a pid.
    bool processAlive() const { return m_process && m_process->alive(); }
    // No signal may reach its process (the state said so when it made the list).
    bool processProtected() const { return m_process && m_process->isProtected(); }
    // Sends through the handle: 0, or the errno of the failure (ESRCH once the process has ended,
    // EPERM for a protected process). A failure is kept in `signalRefusal`.
    int signal(int sig);

    CProcessHandle* process() const { return m_process.get(); }

    std::string address;
    std::string title;
    std::string appClass;
    int64_t     pid        = -1;
    bool        signalOnly = false;
    eAppKind    kind       = APP_WINDOW;
    // Its window is in the compositor's last list (a window app's, from init and each refresh on).
    bool windowListed = false;

    eAppActivity activity = APP_UNTOUCHED;
    std::string  question;     // the dialog's title while APP_ASKING (kept as last seen otherwise)
    uint32_t     recloses = 0; // re-closes sent to it by the tick
    // The user's Close sent a close request after the compositor's last list: a question it led to may be
    // open unseen.
    bool closeUnseen = false;
    // Why the last failed signal to its process failed; SIGNAL_REACHES while none has.
    eSignalRefusal signalRefusal = SIGNAL_REACHES;
    // While APP_HELD, on the first held app of its process: the jobs that hold it.
    std::vector<TerminalJobs::SJob> jobs;

private:
    void adoptProcess(HProcess process);
    bool closeByAddress(const CCompositor& compositor, bool luaSyntax);
    bool terminateBySignal();

    HProcess m_process;
};
