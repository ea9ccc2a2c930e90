#include "state/App.hpp"
#include "core/Log.hpp"
#include "state/AppState.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

CApp::CApp(const KorvaneIPC::SClientRecord& record)
    : address(record.address), title(record.title), appClass(record.appClass), pid(record.pid), signalOnly(record.signalOnly),
      kind(record.signalOnly ? APP_LAYER : APP_WINDOW) {
    if (!usablePid()) pid = -1;
}

CApp::CApp(std::string_view processName, int64_t pid_) : appClass(processName), pid(pid_), signalOnly(true), kind(APP_PROCESS) {
    if (!usablePid()) pid = -1;
}

std::optional<pid_t> usablePid(int64_t pid) {
    if (pid < 1 || pid > INT32_MAX) return std::nullopt;
    return static_cast<pid_t>(pid);
}

void CApp::quit() {
    if (signalOnly) {
        if (pid < 1) {
            Log::log(LOG_WARN, "CApp::quit: app {} has invalid pid {}, skipping SIGTERM", appClass, pid);
            return;
        }
        terminateBySignal();
        return;
    }

    if (!address.empty())
        closeByAddress();
    else if (pid >= 1)
        terminateBySignal();
    else
        Log::log(LOG_WARN, "CApp::quit: app {} has no address and no valid pid, skipping", appClass);
}

void CApp::closeByAddress() {
    Log::log(LOG_TRACE, "CApp::quit: using close for {}", appClass);
    const auto reply = KorvaneIPC::getFromSocket(KorvaneIPC::closeWindowRequest(address, getState()->luaConfigProvider));
    if (!reply)
        Log::log(LOG_ERR, "Failed closing window {}: ipc err", appClass);
    else if (!KorvaneIPC::isDispatchOk(*reply))
        Log::log(LOG_ERR, "Failed closing window {}: {}", appClass, *reply);
}

void CApp::terminateBySignal() {
    Log::log(LOG_TRACE, "CApp::quit: using SIGTERM for {}, pid {}", appClass, pid);
    const auto target = usablePid();
    if (!target) return;
    if (::kill(*target, SIGTERM) != 0) {
        const int err = errno;
        Log::log(LOG_ERR, "CApp::quit: signal failed for pid {}, err: {}", pid, strerror(err));
    }
}

void CApp::kill() {
    const auto target = usablePid();
    if (!target) {
        Log::log(LOG_TRACE, "Can't kill {}: no pid", appClass);
        return;
    }
    Log::log(LOG_TRACE, "CApp::kill: killing {}, pid {}", appClass, pid);
    if (::kill(*target, SIGKILL) != 0) {
        const int err = errno;
        Log::log(LOG_ERR, "CApp::kill: signal failed for pid {}, err: {}", pid, strerror(err));
    }
}
