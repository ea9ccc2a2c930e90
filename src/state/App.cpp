// SPDX-License-Identifier: MIT
#include "state/App.hpp"
#include "core/Log.hpp"
#include "core/Pid.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>

using namespace Zorbutils;

// Represents one thing to be closed, built from a compositor client record or from a bare process
// name and pid, and asks it to quit or kills it. Both constructors end in adoptProcess, which
// settles the pid and the process handle that signals go through. quit chooses between a close
// request to the compositor and SIGTERM; kill sends SIGKILL. Failed signals leave their reason in
// signalRefusal.
CApp::CApp(const KorvaneIPC::SClientRecord& record, HProcess process)
    : address(record.address), title(record.title), appClass(record.appClass), pid(record.pid), signalOnly(record.signalOnly),
      kind(record.signalOnly ? APP_LAYER : APP_WINDOW), windowListed(kind == APP_WINDOW && !address.empty()) {
    adoptProcess(std::move(process));
}

CApp::CApp(std::string_view processName, int64_t pid_, HProcess process)
    : appClass(processName), pid(pid_), signalOnly(true), kind(APP_PROCESS) {
    adoptProcess(std::move(process));
}

// The one place an app's pid is judged; everything after goes through the handle.
void CApp::adoptProcess(HProcess process) {
    const auto usable = Pid::usable(pid);
    if (!usable) {
        // From here the app counts as having no process: m_process stays empty, and signal answers
        // ESRCH without sending anything.
        pid = -1;
        return;
    }
    // A handle passed in is kept only if it is for this very pid; otherwise a new one is made, so
    // signals cannot go to another process.
    m_process = process && process->pid() == *usable ? std::move(process) : Memory::makeShared<CProcessHandle>(*usable);
}

int CApp::signal(int sig) {
    // Returns 0 or an errno value. Success and other errors leave signalRefusal as it was.
    const int err = m_process ? m_process->signal(sig) : ESRCH;
    // A protected process is never signalled: its EPERM says nothing about whose it is.
    if (err == EPERM && !processProtected())
        signalRefusal = SIGNAL_NOT_OURS;
    else if (err == ESRCH)
        signalRefusal = SIGNAL_GONE;
    return err;
}

eQuitResult CApp::quit(const CCompositor& compositor, bool luaSyntax) {
    if (signalOnly) {
        if (!hasPid()) {
            Log::log(LOG_WARN, "CApp::quit: app {} has invalid pid {}, skipping SIGTERM", appClass, pid);
            return QUIT_NOTHING;
        }
        return terminateBySignal() ? QUIT_SIGTERM : QUIT_NOTHING;
    }

    // The address comes first even when a pid is known, and a failed close request does not fall
    // back to SIGTERM.
    if (!address.empty()) return closeByAddress(compositor, luaSyntax) ? QUIT_CLOSE_REQUEST : QUIT_NOTHING;
    if (hasPid()) return terminateBySignal() ? QUIT_SIGTERM : QUIT_NOTHING;
    Log::log(LOG_WARN, "CApp::quit: app {} has no address and no valid pid, skipping", appClass);
    return QUIT_NOTHING;
}

bool CApp::closeByAddress(const CCompositor& compositor, bool luaSyntax) {
    Log::log(LOG_TRACE, "CApp::quit: using close for {}", appClass);
    const auto reply = compositor.closeWindow(address, luaSyntax);
    if (!reply) {
        Log::log(LOG_ERR, "Failed closing window {}: ipc err", appClass);
        return false;
    }
    // A reply only means that the compositor was reached; its text tells whether it accepted the
    // request.
    if (!KorvaneIPC::isDispatchOk(*reply)) {
        Log::log(LOG_ERR, "Failed closing window {}: {}", appClass, *reply);
        return false;
    }
    return true;
}

bool CApp::terminateBySignal() {
    // Named once when the list was built; a window of it is still asked through the compositor.
    if (processProtected()) return false;
    Log::log(LOG_TRACE, "CApp::quit: using SIGTERM for {}, pid {}", appClass, pid);
    const int err = signal(SIGTERM);
    if (err) Log::log(LOG_ERR, "CApp::quit: signal failed for pid {}, err: {}", pid, strerror(err));
    return err == 0;
}

void CApp::kill() {
    if (!hasPid()) {
        Log::log(LOG_TRACE, "Can't kill {}: no pid", appClass);
        return;
    }
    // As with SIGTERM, a protected process is left alone, here without a log line.
    if (processProtected()) return;
    Log::log(LOG_TRACE, "CApp::kill: killing {}, pid {}", appClass, pid);
    if (const int err = signal(SIGKILL)) Log::log(LOG_ERR, "CApp::kill: signal failed for pid {}, err: {}", pid, strerror(err));
}
