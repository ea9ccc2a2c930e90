#pragma once

#include "ipc/KorvaneIPC.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

// The pid when it can name exactly one process; never 0, negative or wrapped.
std::optional<pid_t> usablePid(int64_t pid);

// What a tracked app was found as.
enum eAppKind : uint8_t {
    APP_WINDOW,
    APP_LAYER,
    APP_PROCESS,
};

// One tracked application: a window, a layer surface or a child process of the compositor.
class CApp {
public:
    // From a client or layer record; a record with a namespace is a layer and only ever signalled.
    explicit CApp(const KorvaneIPC::SClientRecord& record);
    // A child process of the compositor.
    CApp(std::string_view processName, int64_t pid);

    // Asks the app to close: a window through the compositor, anything else with SIGTERM.
    void quit();
    // Ends the app's process at once with SIGKILL.
    void kill();

    std::optional<pid_t> usablePid() const { return ::usablePid(pid); }

    std::string address;
    std::string title;
    std::string appClass;
    int64_t     pid        = -1;
    bool        signalOnly = false;
    eAppKind    kind       = APP_WINDOW;

private:
    void closeByAddress();
    void terminateBySignal();
};
