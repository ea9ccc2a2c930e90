#include "state/AppState.hpp"
#include "core/Globals.hpp"
#include "core/Log.hpp"
#include "state/ProcessTable.hpp"
#include "state/SessionFile.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <string_view>
#include <unistd.h>
#include <unordered_set>

using namespace Zorbutils;

Memory::CSharedPointer<CAppState> getState() {
    static auto state = Memory::makeShared<CAppState>();
    return state;
}

bool isProcessAlive(int64_t pid) {
    const auto target = usablePid(pid);
    return target && (::kill(*target, 0) == 0 || errno == EPERM);
}

void CAppState::detectConfigProvider() {
    const auto reply = KorvaneIPC::getFromSocket(std::string(KorvaneIPC::REQUEST_STATUS));
    if (!reply) return;
    const auto provider = KorvaneIPC::readConfigProvider(*reply);
    if (!provider || !*provider) return;
    luaConfigProvider = **provider == "lua";
    Log::log(LOG_DEBUG, "Detected config provider: {}", luaConfigProvider ? "lua" : "zorblang");
}

bool CAppState::appendRecords(std::string_view request, std::string_view failText, bool layers) {
    const auto reply = KorvaneIPC::getFromSocket(std::string(request));
    if (!reply) {
        g_logger->log(LOG_ERR, failText);
        return false;
    }
    const auto records = layers ? KorvaneIPC::readLayers(*reply) : KorvaneIPC::readClients(*reply);
    if (!records) {
        g_logger->log(LOG_ERR, "Socket returned bad data");
        return false;
    }
    apps.reserve(apps.size() + records->size());
    const pid_t self = getpid();
    for (const auto& record : *records) {
        // We never track ourselves: our own SIGTERM would end the shutdown.
        if (record.pid == self) continue;
        apps.emplace_back(Memory::makeShared<CApp>(record));
    }
    return true;
}

void CAppState::appendChildProcesses() {
    const auto  instances = KorvaneIPC::getInstances();
    const char* signature = std::getenv("KORVANE_INSTANCE_SIGNATURE");
    if (!signature || !*signature) {
        g_logger->log(LOG_ERR, "Can't get children: no KIS");
        return;
    }
    const auto instance = std::ranges::find_if(instances, [&](const auto& i) { return i.signature == std::string_view(signature); });
    if (instance == instances.end()) {
        g_logger->log(LOG_ERR, "Can't get children: no instance??");
        return;
    }

    const int64_t self = getpid();
    for (const int64_t id : ProcessTable::allProcessIds()) {
        const int64_t parent = ProcessTable::parentPid(id);
        if (parent < 0 || static_cast<uint64_t>(parent) != instance->pid || id == self) continue;
        const auto name = ProcessTable::processName(id);
        if (std::ranges::find(ignoredChildProcesses, name) != ignoredChildProcesses.end()) continue;
        apps.emplace_back(Memory::makeShared<CApp>(name, id));
    }
}

bool CAppState::init() {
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
        g_logger->log(LOG_TRACE, "CAppState::reexitApps: ignoring, dry run");
        return;
    }
    for (const auto& app : apps)
        app->quit();
}

void CAppState::killAllApps() {
    if (dryRun) {
        g_logger->log(LOG_TRACE, "CAppState::killAllApps: ignoring, dry run");
        return;
    }
    for (const auto& app : apps)
        app->kill();
}

bool CAppState::indexWindows(std::string&& reply) {
    if (m_windowIndex.valid && reply == m_windowIndex.reply) return true;
    auto windows = KorvaneIPC::readWindowKeys(reply);
    if (!windows) return false;

    // Hashed once per new reply, so matching costs apps + windows, not apps × windows. The views point
    // into `windows`, which is not touched again until the next new reply.
    auto& index   = m_windowIndex;
    index.valid   = true;
    index.reply   = std::move(reply);
    index.windows = std::move(*windows);
    index.addresses.clear();
    index.pids.clear();
    index.addresses.reserve(index.windows.size());
    index.pids.reserve(index.windows.size());
    for (const auto& w : index.windows) {
        if (w.hasAddress) index.addresses.insert(w.address);
        if (w.hasPid) index.pids.insert(w.pid);
    }
    return true;
}

bool CAppState::update() {
    auto reply = KorvaneIPC::getFromSocket(std::string(KorvaneIPC::REQUEST_CLIENTS));
    if (!reply) {
        g_logger->log(LOG_ERR, "Couldn't get clients from socket");
        return false;
    }
    if (!indexWindows(std::move(*reply))) {
        g_logger->log(LOG_ERR, "Socket returned bad data");
        return false;
    }
    const auto& addresses = m_windowIndex.addresses;
    const auto& pids      = m_windowIndex.pids;

    const size_t before = apps.size();
    // The lookups come before the kill(2) probes: while its window is listed an app costs no system call.
    std::erase_if(apps, [&](const auto& app) { return !addresses.contains(app->address) && !isProcessAlive(app->pid); });

    if (!dryRun) {
        for (const auto& app : apps) {
            if (app->address.empty() || pids.contains(app->pid) || sigtermedPids.contains(static_cast<int32_t>(app->pid)) ||
                !isProcessAlive(app->pid))
                continue;
            const auto pid = static_cast<int32_t>(app->pid);
            sigtermedPids.insert(pid);
            Log::log(LOG_DEBUG, "App {} with pid {} window was closed, but pid is alive. Sending SIGTERM.", app->appClass, app->pid);
            ::kill(pid, SIGTERM);
        }
    }

    Log::log(LOG_DEBUG, "Updated state: apps size {}", apps.size());
    return apps.size() != before;
}
