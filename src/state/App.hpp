#pragma once

#include "ipc/KorvaneIPC.hpp"
#include "state/ProcessHandle.hpp"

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

    // Asks the app to close: a window through the compositor, anything else with SIGTERM.
    void quit();
    // Ends the app's process at once with SIGKILL.
    void kill();

    // The pid names a process (it is then above 0); otherwise `pid` is -1.
    bool hasPid() const { return m_process != nullptr; }
    // The process is still running; false without a pid.
    bool processAlive() const { return m_process && m_process->alive(); }
    // Sends through the handle: 0, or the errno of the failure (ESRCH once the process has ended).
    int signal(int sig) const;

    CProcessHandle* process() const { return m_process.get(); }

    std::string address;
    std::string title;
    std::string appClass;
    int64_t     pid        = -1;
    bool        signalOnly = false;
    eAppKind    kind       = APP_WINDOW;

private:
    void adoptProcess(HProcess process);
    void closeByAddress();
    void terminateBySignal();

    HProcess m_process;
};
