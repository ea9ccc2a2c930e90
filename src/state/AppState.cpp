// SPDX-License-Identifier: MIT
#include "state/AppState.hpp"
#include "core/Globals.hpp"
#include "core/Log.hpp"
#include "core/Pid.hpp"
#include "state/ProcessTable.hpp"
#include "state/SessionFile.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unistd.h>
#include <unordered_set>
#include <utility>
#include <xxhash.h>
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

CApp::HProcess CAppState::processFor(int64_t pid, std::string_view appClass) {
    const auto usable = Pid::usable(pid);
    if (!usable) return {};
    auto& handle = m_processes[*usable];
    if (!handle) {
        handle = Memory::makeShared<CProcessHandle>(*usable);
        if (const auto why = m_protected.why(*usable); !why.empty()) {
            handle->protect();
            Log::log(LOG_DEBUG, "CAppState: {} has pid {}, {}: it is listed, but never signalled", appClass, *usable, why);
        }
    }
    return handle;
}

void CAppState::pollProcessExits() {
    m_pollHandles.clear();
    for (const auto& app : apps)
        if (CProcessHandle* handle = app->process()) m_pollHandles.push_back(handle);
    CProcessHandle::pollExits(m_pollHandles);
}

void CAppState::detectConfigProvider(std::string_view statusReply) {
    const auto provider = KorvaneIPC::readConfigProvider(statusReply);
    if (!provider || !*provider) return;
    luaConfigProvider = **provider == "lua";
    Log::log(LOG_DEBUG, "Detected config provider: {}", luaConfigProvider ? "lua" : "zorblang");
}

bool CAppState::appendRecords(const CCompositor::Reply& reply, std::string_view failText, bool layers) {
    if (!reply) {
        // With why: a socket that could not even be opened (no descriptor left) reads as any other failure.
        Log::log(LOG_ERR, "{}: {}", failText, reply.error());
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
        apps.emplace_back(Memory::makeShared<CApp>(record, processFor(record.pid, record.appClass)));
    }
    return true;
}

// The instance we run under: the first whose signature is KORVANE_INSTANCE_SIGNATURE's value.
static const KorvaneIPC::SInstance* ownInstance(const std::vector<KorvaneIPC::SInstance>& instances) {
    const char* signature = std::getenv("KORVANE_INSTANCE_SIGNATURE");
    if (!signature || !*signature) return nullptr;
    const auto instance = std::ranges::find_if(instances, [&](const auto& i) { return i.signature == std::string_view(signature); });
    return instance == instances.end() ? nullptr : &*instance;
}

void CAppState::appendChildProcesses(const std::vector<KorvaneIPC::SInstance>& instances, const ProcessTree::STree& table) {
    const char* signature = std::getenv("KORVANE_INSTANCE_SIGNATURE");
    if (!signature || !*signature) {
        Log::log(LOG_ERR, "Can't get children: no KIS");
        return;
    }
    const KorvaneIPC::SInstance* instance = ownInstance(instances);
    if (!instance) {
        Log::log(LOG_ERR, "Can't get children: no instance??");
        return;
    }

    const auto children =
        std::in_range<int64_t>(instance->pid) ? table.children.find(static_cast<int64_t>(instance->pid)) : table.children.end();
    if (children == table.children.end()) return;
    for (const int64_t id : children->second) {
        const ProcessTree::SProcess* child = table.find(id);
        if (!child) continue;
        const std::string& name = child->stat.comm;
        if (std::ranges::find(ignoredChildProcesses, name) != ignoredChildProcesses.end() || isOurProgram(id)) continue;
        apps.emplace_back(Memory::makeShared<CApp>(name, id, processFor(id, name)));
    }
}

bool CAppState::init() {
    auto        instances = KorvaneIPC::getInstances();
    const char* signature = std::getenv("KORVANE_INSTANCE_SIGNATURE");
    auto        lockPid   = signature && *signature ? KorvaneIPC::readLockFilePid(signature)
                                                    : std::expected<uint64_t, std::string>(std::unexpect, "no instance signature");
    auto        status    = compositor.status();
    auto        served    = compositor.clientsAndServer();
    const auto  server    = served ? served->server : -1;
    auto clients = served ? CCompositor::Reply(std::move(served->text)) : CCompositor::Reply(std::unexpect, std::move(served.error()));
    // A list that cannot be had is not asked for twice.
    auto layers = clients ? compositor.layers() : CCompositor::Reply(std::unexpect, "not asked");
    // The children are looked for only once the windows and the layers are there.
    auto processes = clients && layers ? ProcessTree::readSystemTable() : ProcessTree::STree{};
    return applyInit({.instances = std::move(instances),
                      .status    = std::move(status),
                      .clients   = std::move(clients),
                      .layers    = std::move(layers),
                      .server    = server,
                      .lockPid   = std::move(lockPid),
                      .processes = std::move(processes)});
}

void CAppState::nameCompositor(int64_t server, const std::expected<uint64_t, std::string>& lockPid) {
    const auto         fromSocket = Pid::usable(server);
    const auto         fromLock   = lockPid ? Pid::usable(*lockPid) : std::nullopt;
    std::vector<pid_t> pids;
    for (const auto pid : {fromSocket, fromLock})
        if (pid && std::ranges::find(pids, *pid) == pids.end()) pids.push_back(*pid);
    m_protected.setCompositor(pids);
    if (fromLock) return;

    // A lock file naming what no process can be (0, beyond any pid) names nothing.
    const std::string why = lockPid ? fmt::format("its pid {} names no process", *lockPid) : lockPid.error();
    if (fromSocket)
        Log::log(LOG_WARN, "CAppState: the compositor's lock file does not name it ({}); it is pid {}, as its socket says", why,
                 *fromSocket);
    else
        Log::log(LOG_ERR,
                 "CAppState: the compositor cannot be named, by its socket nor by its lock file ({}): no process is sent a signal, "
                 "windows are still asked to close",
                 why);
}

bool CAppState::applyInit(const SInitReplies& replies) {
    // The apps hold their handles from here on; a dropped app's pidfd closes with it.
    Utils::CScopeGuard forgetHandles([this] { m_processes.clear(); });
    m_windowless.clear();
    m_heldPids.clear();
    m_heldTree = {};
    // However many processes the session has, what the overlay and the IPC need stays free.
    CProcessHandle::setPidfdBudget(CProcessHandle::pidfdBudget(DESCRIPTOR_RESERVE));
    // Known before the first record is read: a record may name any of them.
    m_protected.learnAncestors();
    nameCompositor(replies.server, replies.lockPid);

    if (replies.status) detectConfigProvider(*replies.status);
    if (!appendRecords(replies.clients, "Couldn't get clients from socket", false)) return false;
    if (!appendRecords(replies.layers, "Couldn't get layers from socket", true)) return false;
    Log::log(LOG_DEBUG, "Parsed {} apps from socket", apps.size());

    appendChildProcesses(replies.instances, replies.processes);
    holdTerminals();

    if (sessionFile) SessionFile::write(*sessionFile, apps, SessionFile::workspacesOf(*replies.clients));

    if (!dryRun) {
        m_round        = groupByProcess();
        m_roundNext    = 0;
        m_roundNextApp = 0;
        m_roundFirst   = true;
        // Without the loop to send them (firstRoundByLoop), they all go now.
        if (!firstRoundByLoop) continueReclose(std::chrono::nanoseconds::max());
    }
    return true;
}

void CAppState::noteQuit(CApp& app, eQuitResult sent, eAppActivity closeRequested) {
    if (sent == QUIT_CLOSE_REQUEST)
        app.activity = closeRequested;
    else if (sent == QUIT_SIGTERM)
        app.activity = APP_SIGTERM_SENT;
}

std::vector<CAppState::CAppGroup> CAppState::groupByProcess() const {
    std::vector<CAppGroup>              groups;
    std::unordered_map<int64_t, size_t> groupOfPid;
    for (const auto& app : apps) {
        if (!app->hasPid()) {
            groups.push_back({app});
            continue;
        }
        const auto [at, added] = groupOfPid.try_emplace(app->pid, groups.size());
        if (added) groups.emplace_back();
        groups[at->second].emplace_back(app);
    }
    return groups;
}

// Only what is still listed: an app dropped meanwhile has ended.
static std::vector<Memory::CSharedPointer<CApp>> lockGroup(const std::vector<Memory::CWeakPointer<CApp>>& group) {
    std::vector<Memory::CSharedPointer<CApp>> live;
    live.reserve(group.size());
    for (const auto& weak : group)
        if (auto app = weak.lock()) live.push_back(std::move(app));
    return live;
}

bool CAppState::runsBrowserHelpers(int64_t pid) const {
    const int64_t root[] = {pid};
    const auto    tree   = processReader.readSubtrees(root, ProcessTree::DETAIL_FULL);
    const auto    helper = [](const std::string& argument) { return argument == "--type=zygote" || argument == "--type=renderer"; };
    return std::ranges::any_of(
        tree.subtree(pid), [&](const ProcessTree::SProcess* p) { return p->pid != pid && std::ranges::any_of(p->commandLine, helper); });
}

bool CAppState::signalGroup(const std::vector<Memory::CSharedPointer<CApp>>& group) {
    if (group.empty() || !group.front()->hasPid() || closeBySignal.empty()) return false;
    CApp& first = *group.front();
    // Never the compositor, nor ourselves or those above us: their windows are closed as any others.
    if (first.process()->isProtected()) return false;
    const auto name = processReader.executable(first.pid);
    if (!name || std::ranges::find(closeBySignal, *name) == closeBySignal.end()) return false;
    // A name is not enough (an editor with unsaved work may be called anything): such a browser runs its
    // helpers, started with "--type=zygote" or "--type=renderer", below it.
    if (!runsBrowserHelpers(first.pid)) {
        Log::log(LOG_DEBUG, "CAppState: {} (pid {}) runs {}, but no browser's helpers: its windows are closed as any others",
                 first.appClass, first.pid, *name);
        return false;
    }

    Log::log(LOG_DEBUG, "CAppState: {} (pid {}) runs {}, which ends by SIGTERM: sending it instead of closing its windows", first.appClass,
             first.pid, *name);
    // Undelivered, the windows still get their close requests.
    if (const int err = first.signal(SIGTERM)) {
        Log::log(LOG_ERR, "CApp::quit: signal failed for pid {}, err: {}", first.pid, strerror(err));
        return false;
    }
    // It had its SIGTERM: the refresh's own, once its windows are gone, could only cut short the
    // clean end it is making (such browsers take a second SIGTERM as a kill).
    sigtermedPids.insert(static_cast<int32_t>(first.pid));
    for (const auto& app : group)
        app->activity = APP_SIGTERM_SENT;
    return true;
}

bool CAppState::firstRoundGroup(const CAppGroup& weakGroup, std::chrono::steady_clock::time_point start, std::chrono::nanoseconds budget) {
    const auto group = lockGroup(weakGroup);
    // The apps of one process share its handle: all of them have ended, or none.
    if (group.empty() || (group.front()->hasPid() && !group.front()->processAlive())) return true;
    const auto isHeld  = [](const auto& app) { return app && app->activity == APP_HELD; };
    const bool anyHeld = std::ranges::any_of(group, isHeld);
    if (m_roundNextApp == 0 && !anyHeld && signalGroup(group)) return true;
    while (m_roundNextApp < weakGroup.size()) {
        const auto app = weakGroup[m_roundNextApp++].lock();
        if (!app || isHeld(app)) continue;
        noteQuit(*app, app->quit(compositor, luaConfigProvider), APP_CLOSING);
        if (m_roundNextApp < weakGroup.size() && clock() - start >= budget) return false;
    }
    return true;
}

void CAppState::holdTerminals() {
    // Only a process with a child that leads a session on a terminal is read further.
    std::vector<int64_t>        candidates;
    std::unordered_set<int64_t> seen;
    for (const auto& app : apps) {
        if (app->kind != APP_WINDOW || app->address.empty() || !app->hasPid() || !seen.insert(app->pid).second) continue;
        const auto kids  = processReader.childrenOf(app->pid);
        const bool leads = !kids || std::ranges::any_of(*kids, [&](int64_t kid) {
            const auto p = processReader.read(kid, ProcessTree::DETAIL_STAT);
            return p && p->stat.session == kid && p->stat.ttyNr != 0;
        });
        if (leads) candidates.push_back(app->pid);
    }
    if (candidates.empty()) return;
    m_heldTree       = TerminalJobs::readTerminals(processReader, candidates);
    const auto& tree = m_heldTree;
    for (const int64_t pid : candidates) {
        auto jobs = TerminalJobs::jobsOf(tree, pid, closeWithJobs).jobs;
        if (jobs.empty()) continue;
        for (const auto& app : apps)
            if (app->pid == pid && app->kind == APP_WINDOW) app->activity = APP_HELD;
        const std::string what = jobs.front().name;
        if (!setJobs(pid, std::move(jobs))) continue;
        m_heldPids.push_back(pid);
        Log::log(LOG_DEBUG, "CAppState: pid {} is a terminal running {}: it is not closed while that runs", pid, what);
    }
}

bool CAppState::setJobs(int64_t pid, std::vector<TerminalJobs::SJob> jobs) {
    bool first = true;
    for (const auto& app : apps) {
        if (app->pid != pid || app->activity != APP_HELD) continue;
        app->jobs = first ? std::move(jobs) : std::vector<TerminalJobs::SJob>{};
        first     = false;
    }
    return !first;
}

void CAppState::updateHeld() {
    if (m_heldPids.empty()) return;
    m_heldTree       = TerminalJobs::readTerminals(processReader, m_heldPids, &m_heldTree);
    const auto& tree = m_heldTree;
    std::erase_if(m_heldPids, [&](int64_t pid) {
        auto jobs = TerminalJobs::jobsOf(tree, pid, closeWithJobs).jobs;
        if (!jobs.empty()) return !setJobs(pid, std::move(jobs));
        Log::log(LOG_DEBUG, "CAppState: pid {} has no job left: closing it", pid);
        for (const auto& app : apps) {
            if (app->pid != pid || app->activity != APP_HELD) continue;
            app->jobs.clear();
            app->activity = APP_UNTOUCHED;
            if (!dryRun) noteQuit(*app, app->quit(compositor, luaConfigProvider), APP_CLOSING);
        }
        return true;
    });
}

bool CAppState::recloseGroup(const CAppGroup& group, std::chrono::steady_clock::time_point start, std::chrono::nanoseconds budget) {
    // A process with an open question gets nothing more, through none of its windows: another close
    // request could answer the question or open a second dialog. Asked again on each pass of the group.
    // Nor does one its user asked to close since the last list (a row's Close in this very pass): its
    // question may be open already.
    // A dialog listed once is not yet shown as a question, but it may well be one: it gets nothing either.
    if (std::ranges::any_of(group, [this](const auto& weak) {
            const auto app = weak.lock();
            return app && (app->activity == APP_ASKING || app->closeUnseen || mayBeAsking(*app));
        }))
        return true;
    while (m_roundNextApp < group.size()) {
        const auto app = group[m_roundNextApp++].lock();
        // Dropped meanwhile: it has ended. An app its user kept open stays open until the user asks again;
        // a terminal stays while its jobs run.
        if (!app || app->activity == APP_KEPT_OPEN || app->activity == APP_HELD) continue;
        const eQuitResult sent = app->quit(compositor, luaConfigProvider);
        if (sent != QUIT_NOTHING) {
            ++app->recloses;
            m_roundSent.push_back({app, app->activity, sent == QUIT_CLOSE_REQUEST ? APP_ASKED_AGAIN : APP_SIGTERM_SENT});
        }
        if (m_roundNextApp < group.size() && clock() - start >= budget) return false;
    }
    return true;
}

void CAppState::settleRound() {
    for (const auto& s : std::exchange(m_roundSent, {})) {
        const auto app = s.app.lock();
        // Whatever happened to it since (a question, the refresh's SIGTERM) is newer than the round.
        if (app && app->activity == s.before) app->activity = s.after;
    }
}

void CAppState::reexitApps() {
    beginReclose();
    continueReclose(std::chrono::nanoseconds::max());
}

void CAppState::endReclose() {
    settleRound();
    m_round.clear();
    m_roundNext    = 0;
    m_roundNextApp = 0;
    m_roundFirst   = false;
}

int CAppState::exitsFd() {
    return CProcessHandle::exitsFd();
}

void CAppState::beginReclose() {
    endReclose();
    if (dryRun) {
        Log::log(LOG_TRACE, "CAppState::reexitApps: ignoring, dry run");
        return;
    }
    m_round = groupByProcess();
}

bool CAppState::continueReclose(std::chrono::nanoseconds budget) {
    const auto start = clock();
    // What has ended since the last pass is known before anything of this one is sent.
    if (m_roundFirst) pollProcessExits();
    while (m_roundNext < m_round.size()) {
        // A process too large for what is left of the budget goes on where it stopped, in the next pass.
        const CAppGroup& group = m_round[m_roundNext];
        if (!(m_roundFirst ? firstRoundGroup(group, start, budget) : recloseGroup(group, start, budget))) break;
        ++m_roundNext;
        m_roundNextApp = 0;
        if (clock() - start >= budget) break;
    }
    if (reclosePending()) return false;
    endReclose();
    return true;
}

void CAppState::closeApp(const Memory::CSharedPointer<CApp>& app) {
    if (!app) return;
    if (dryRun) {
        Log::log(LOG_TRACE, "CAppState::closeApp: ignoring, dry run");
        return;
    }
    // The user's word: a held terminal is held no more, and is re-closed as any other should this fail.
    if (app->activity == APP_HELD) {
        app->activity = APP_UNTOUCHED;
        app->jobs.clear();
    }
    const eQuitResult sent = app->quit(compositor, luaConfigProvider);
    noteQuit(*app, sent, APP_CLOSING);
    // The round that may begin in this same pass must not ask again before a list has shown what this led to.
    app->closeUnseen = sent == QUIT_CLOSE_REQUEST;
}

void CAppState::killApp(const Memory::CSharedPointer<CApp>& app) {
    if (!app) return;
    if (dryRun) {
        Log::log(LOG_TRACE, "CAppState::killApp: ignoring, dry run");
        return;
    }
    app->kill();
}

void CAppState::killAllApps() {
    if (dryRun) {
        Log::log(LOG_TRACE, "CAppState::killAllApps: ignoring, dry run");
        return;
    }
    for (const auto& app : apps)
        app->kill();
}

bool CAppState::indexWindows(std::string_view reply) {
    // Two texts of one length share a 64-bit digest once in 2^64: far less often than the compositor misses a change.
    const uint64_t digest = XXH3_64bits(reply.data(), reply.size());
    if (m_windowIndex.valid && reply.size() == m_windowIndex.length && digest == m_windowIndex.digest) return true;

    // A question is a window of a tracked window app's process that no app tracks; only those
    // windows' titles are read.
    std::unordered_set<std::string_view> tracked;
    std::unordered_set<int64_t>          windowPids;
    tracked.reserve(apps.size());
    for (const auto& app : apps) {
        if (app->address.empty()) continue;
        tracked.insert(app->address);
        if (!app->signalOnly && app->hasPid()) windowPids.insert(app->pid);
    }
    const auto mayAsk = [&](const KorvaneIPC::SWindowKey& key) {
        return key.hasPid && windowPids.contains(key.pid) && !(key.hasAddress && tracked.contains(key.address));
    };
    auto windows = KorvaneIPC::readWindowKeys(reply, mayAsk);
    if (!windows) return false;

    // Hashed once per new reply, so matching costs apps + windows, not apps × windows.
    auto& index  = m_windowIndex;
    index.valid  = true;
    index.length = reply.size();
    index.digest = digest;
    index.fresh  = true;
    index.addresses.clear();
    index.pids.clear();
    index.questions.clear();
    index.confirmed.clear();
    const auto listedBefore = std::exchange(index.candidates, {});
    index.addresses.reserve(windows->size());
    index.pids.reserve(windows->size());
    for (auto& w : *windows) {
        // The first such window of a process gives its question.
        if (mayAsk(w)) {
            auto key = fmt::format("{} {}", w.pid, w.address);
            if (listedBefore.contains(key)) index.confirmed.try_emplace(w.pid, w.title);
            index.candidates.insert(std::move(key));
            index.questions.try_emplace(w.pid, std::move(w.title));
        }
        if (w.hasAddress) index.addresses.insert(std::move(w.address));
        if (w.hasPid) index.pids.insert(w.pid);
    }
    return true;
}

bool CAppState::aliveNow(const CApp& app) {
    if (!app.hasPid()) return false;
    if (!m_polled) pollProcessExits();
    m_polled = true;
    return app.processAlive();
}

bool CAppState::mayBeAsking(const CApp& app) const {
    // The same apps a question may go to, below; a held terminal's new window is the user's.
    if (app.signalOnly || app.address.empty() || !app.hasPid() || app.activity == APP_UNTOUCHED || app.activity == APP_HELD) return false;
    return m_windowIndex.questions.contains(app.pid);
}

void CAppState::updateQuestions() {
    const auto& questions = m_windowIndex.fresh ? m_windowIndex.confirmed : m_windowIndex.questions;
    m_windowIndex.fresh   = false;
    if (questions.empty() && !m_mayAsk) return;

    m_claimedPids.clear();
    bool asking = false;
    for (const auto& app : apps) {
        const std::string* question = nullptr;
        if (!app->signalOnly && !app->address.empty() && app->hasPid()) {
            const auto found = questions.find(app->pid);
            // The first app of the process in list order gets its question, once it was asked to close.
            // A held terminal's new window is the user's, not a question.
            if (found != questions.end() && m_claimedPids.insert(app->pid).second && app->activity != APP_UNTOUCHED &&
                app->activity != APP_HELD)
                question = &found->second;
        }
        if (question) {
            app->question = *question;
            app->activity = APP_ASKING;
            asking        = true;
        } else if (app->activity == APP_ASKING) {
            // Answered. Its window still listed and its process running: its user kept it. Otherwise it
            // is on its way out, and the refresh treats it as any closing app.
            const bool kept = m_windowIndex.addresses.contains(app->address) && aliveNow(*app);
            app->activity   = kept ? APP_KEPT_OPEN : APP_CLOSING;
        }
    }
    m_mayAsk = asking;
}

void CAppState::signalWindowless() {
    const auto& pids = m_windowIndex.pids;
    const auto  now  = clock();
    for (const auto& app : apps) {
        // Child processes have no window to lose.
        if (app->address.empty() || !app->hasPid()) continue;
        const auto pid = static_cast<int32_t>(app->pid);
        if (pids.contains(app->pid)) {
            // A window came back: its grace starts afresh when it goes again.
            m_windowless.erase(pid);
            continue;
        }
        if (sigtermedPids.contains(pid) || !maySignal(pid) || !aliveNow(*app)) continue;
        auto& windowless = m_windowless.try_emplace(pid, SWindowless{.since = now, .lastBusy = now}).first->second;
        // Read from the start, so that what it did in the grace's last second counts.
        const bool working = stillWorking(pid, windowless, now);
        if (now - windowless.since < WINDOWLESS_GRACE) continue;
        if (working && now - windowless.since < WINDOWLESS_LIMIT) continue;

        sigtermedPids.insert(pid);
        Log::log(LOG_DEBUG, "App {} with pid {} window was closed, but pid is alive. Sending SIGTERM.", app->appClass, app->pid);
        app->signal(SIGTERM);
        if (app->activity != APP_ASKING && app->activity != APP_KEPT_OPEN) app->activity = APP_SIGTERM_SENT;
    }
}

bool CAppState::stillWorking(int32_t pid, SWindowless& windowless, std::chrono::steady_clock::time_point now) {
    if (windowless.sampled != m_refreshes) {
        const int64_t root[] = {pid};
        const auto    ticks  = ProcessTree::cpuTicksBelow(processReader.readSubtrees(root, ProcessTree::DETAIL_STAT), pid);
        if (windowless.sampled != 0 && ticks != windowless.cpuTicks) windowless.lastBusy = now;
        windowless.cpuTicks = ticks;
        windowless.sampled  = m_refreshes;
    }
    return now - windowless.lastBusy < WINDOWLESS_IDLE;
}

bool CAppState::update() {
    const auto reply = compositor.clients();
    if (!reply) {
        Log::log(LOG_ERR, "Couldn't get clients from socket: {}", reply.error());
        return false;
    }
    return applyClients(*reply);
}

bool CAppState::applyClients(std::string_view reply) {
    ++m_refreshes;
    if (!indexWindows(reply)) {
        Log::log(LOG_ERR, "Socket returned bad data");
        return false;
    }
    const auto& addresses = m_windowIndex.addresses;

    const size_t before = apps.size();
    // The lookups come before the liveness answers: while its window is listed an app needs none, and
    // the one ppoll that answers for every pidfd is made only once some app needs an answer.
    m_polled = false;
    // A protected process (the compositor, an ancestor of ours) outlives the shutdown by design: once no
    // window of its app is listed there is nothing more we may do, and it must not hold the shutdown.
    std::erase_if(apps, [&](const auto& app) {
        const bool listed = addresses.contains(app->address);
        app->windowListed = listed && app->kind == APP_WINDOW;
        return !listed && (app->processProtected() || !aliveNow(*app));
    });

    updateQuestions();
    for (const auto& app : apps)
        app->closeUnseen = false;
    updateHeld();

    if (!dryRun) signalWindowless();

    Log::log(LOG_DEBUG, "Updated state: apps size {}", apps.size());
    return apps.size() != before;
}
