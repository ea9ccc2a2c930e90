#include "state/AppState.hpp"
#include "core/Globals.hpp"
#include "core/Log.hpp"
#include "core/Pid.hpp"
#include "state/ProcessTable.hpp"
#include "state/SessionFile.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string_view>
#include <unistd.h>
#include <unordered_set>
#include <zorbutils/ScopeGuard.hpp>

using namespace Zorbutils;

Memory::CSharedPointer<CAppState> getState() {
    static auto state = Memory::makeShared<CAppState>();
    return state;
}

bool CAppState::isOurProgram(int64_t pid) {
    if (pid == getpid()) return true;
    // Another copy of this program (its overlays are layers too) is never ours to end; compared by
    // file, so that a copy started under another name or path is still recognised.
    static const auto self = ProcessTable::executableOf(getpid());
    return self && ProcessTable::executableOf(pid) == self;
}

CApp::HProcess CAppState::processFor(int64_t pid) {
    const auto usable = Pid::usable(pid);
    if (!usable) return {};
    auto& handle = m_processes[*usable];
    if (!handle) handle = Memory::makeShared<CProcessHandle>(*usable);
    return handle;
}

void CAppState::pollProcessExits() {
    m_pollHandles.clear();
    for (const auto& app : apps)
        if (CProcessHandle* handle = app->process()) m_pollHandles.push_back(handle);
    CProcessHandle::pollExits(m_pollHandles);
}

void CAppState::detectConfigProvider() {
    const auto reply = KorvaneIPC::getFromSocket(KorvaneIPC::REQUEST_STATUS);
    if (!reply) return;
    const auto provider = KorvaneIPC::readConfigProvider(*reply);
    if (!provider || !*provider) return;
    luaConfigProvider = **provider == "lua";
    Log::log(LOG_DEBUG, "Detected config provider: {}", luaConfigProvider ? "lua" : "zorblang");
}

bool CAppState::appendRecords(const std::string& request, std::string_view failText, bool layers) {
    const auto reply = KorvaneIPC::getFromSocket(request);
    if (!reply) {
        Log::log(LOG_ERR, failText);
        return false;
    }
    const auto records = layers ? KorvaneIPC::readLayers(*reply) : KorvaneIPC::readClients(*reply);
    if (!records) {
        Log::log(LOG_ERR, "Socket returned bad data");
        return false;
    }
    apps.reserve(apps.size() + records->size());
    for (const auto& record : *records) {
        // We never track ourselves: our own SIGTERM would end the shutdown.
        if (isOurProgram(record.pid)) continue;
        apps.emplace_back(Memory::makeShared<CApp>(record, processFor(record.pid)));
    }
    return true;
}

void CAppState::appendChildProcesses() {
    const auto  instances = KorvaneIPC::getInstances();
    const char* signature = std::getenv("KORVANE_INSTANCE_SIGNATURE");
    if (!signature || !*signature) {
        Log::log(LOG_ERR, "Can't get children: no KIS");
        return;
    }
    const auto instance = std::ranges::find_if(instances, [&](const auto& i) { return i.signature == std::string_view(signature); });
    if (instance == instances.end()) {
        Log::log(LOG_ERR, "Can't get children: no instance??");
        return;
    }

    for (const int64_t id : ProcessTable::allProcessIds()) {
        const int64_t parent = ProcessTable::parentPid(id);
        if (parent < 0 || static_cast<uint64_t>(parent) != instance->pid) continue;
        const auto name = ProcessTable::processName(id);
        if (std::ranges::find(ignoredChildProcesses, name) != ignoredChildProcesses.end() || isOurProgram(id)) continue;
        apps.emplace_back(Memory::makeShared<CApp>(name, id, processFor(id)));
    }
}

bool CAppState::init() {
    // The apps hold their handles from here on; a dropped app's pidfd closes with it.
    Utils::CScopeGuard forgetHandles([this] { m_processes.clear(); });
    detectConfigProvider();
    if (!appendRecords(KorvaneIPC::REQUEST_CLIENTS, "Couldn't get clients from socket", false)) return false;
    if (!appendRecords(KorvaneIPC::REQUEST_LAYERS, "Couldn't get layers from socket", true)) return false;
    Log::log(LOG_DEBUG, "Parsed {} apps from socket", apps.size());

    appendChildProcesses();

    if (sessionFile) SessionFile::write(*sessionFile, apps);

    if (!dryRun)
        for (const auto& app : apps)
            app->quit();
    return true;
}

void CAppState::reexitApps() {
    if (dryRun) {
        Log::log(LOG_TRACE, "CAppState::reexitApps: ignoring, dry run");
        return;
    }
    for (const auto& app : apps)
        app->quit();
}

void CAppState::killAllApps() {
    if (dryRun) {
        Log::log(LOG_TRACE, "CAppState::killAllApps: ignoring, dry run");
        return;
    }
    for (const auto& app : apps)
        app->kill();
}

bool CAppState::indexWindows(std::string&& reply) {
    if (m_windowIndex.valid && reply == m_windowIndex.reply) return true;
    auto windows = KorvaneIPC::readWindowKeys(reply);
    if (!windows) return false;

    // Hashed once per new reply, so matching costs apps + windows, not apps × windows.
    auto& index = m_windowIndex;
    index.valid = true;
    index.reply = std::move(reply);
    index.addresses.clear();
    index.pids.clear();
    index.addresses.reserve(windows->size());
    index.pids.reserve(windows->size());
    for (auto& w : *windows) {
        if (w.hasAddress) index.addresses.insert(std::move(w.address));
        if (w.hasPid) index.pids.insert(w.pid);
    }
    return true;
}

bool CAppState::update() {
    auto reply = KorvaneIPC::getFromSocket(KorvaneIPC::REQUEST_CLIENTS);
    if (!reply) {
        Log::log(LOG_ERR, "Couldn't get clients from socket");
        return false;
    }
    if (!indexWindows(std::move(*reply))) {
        Log::log(LOG_ERR, "Socket returned bad data");
        return false;
    }
    const auto& addresses = m_windowIndex.addresses;
    const auto& pids      = m_windowIndex.pids;

    const size_t before = apps.size();
    // The lookups come before the liveness answers: while its window is listed an app needs none, and
    // the one ppoll that answers for every pidfd is made only once some app needs an answer.
    bool       polled = false;
    const auto alive  = [&](const CApp& app) {
        if (!app.hasPid()) return false;
        if (!polled) pollProcessExits();
        polled = true;
        return app.processAlive();
    };
    std::erase_if(apps, [&](const auto& app) { return !addresses.contains(app->address) && !alive(*app); });

    if (!dryRun) {
        for (const auto& app : apps) {
            if (app->address.empty() || pids.contains(app->pid) || sigtermedPids.contains(static_cast<int32_t>(app->pid)) || !alive(*app))
                continue;
            sigtermedPids.insert(static_cast<int32_t>(app->pid));
            Log::log(LOG_DEBUG, "App {} with pid {} window was closed, but pid is alive. Sending SIGTERM.", app->appClass, app->pid);
            app->signal(SIGTERM);
        }
    }

    Log::log(LOG_DEBUG, "Updated state: apps size {}", apps.size());
    return apps.size() != before;
}
