// SPDX-License-Identifier: MIT
#include "ui/UI.hpp"
#include "core/Globals.hpp"
#include "core/Log.hpp"
#include "core/StopSignals.hpp"
#include "state/AppState.hpp"
#include "ui/MonitorState.hpp"
#include "ui/ProgressTick.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <unistd.h>
#include <utility>
#include <zorbutils/Process.hpp>
#include <zorbutils/ScopeGuard.hpp>

using namespace Zorbutils;
using namespace Zorbtoolkit;

Memory::CSharedPointer<IBackend> CUI::createBackend() {
    SBackendCreationData data;
    auto                 connection = Memory::makeShared<CLI::CLoggerConnection>(g_logger);
    connection->setName("zorbtoolkit");
    connection->setLogLevel(LOG_DEBUG);
    data.logConnection = connection;
    return IBackend::createWithData(data);
}

bool CUI::run(Memory::CSharedPointer<IBackend> given) {
    backend = std::move(given);
    if (!backend) return false;
    // Before the first text is laid out: every measurement depends on the family.
    setFont(font);
    if (palette) backend->setPalette(*palette);

    // The state only ever drops apps: this is the order of every row there will be.
    m_order.assign(getState()->apps.begin(), getState()->apps.end());
    const auto outputs = backend->currentOutputs();
    for (const auto& output : outputs)
        registerOutput(output);

    newOutputListener = backend->newOutput.listen([this](Memory::CSharedPointer<IOutput> output) { registerOutput(output); });

    Log::log(LOG_DEBUG, "Found {} output(s)", outputs.size());

    setTimer();
    if (forceQuitAt) countdownTick();

    // While the loop runs, SIGTERM and SIGINT (blocked since start-up) cancel the shutdown.
    const int                stopFd    = StopSignals::open();
    const int                openError = stopFd < 0 ? errno : 0;
    const Utils::CScopeGuard closeStopFd([stopFd] {
        if (stopFd >= 0) close(stopFd);
    });
    const auto               stopWatch = stopFd >= 0 ? backend->watchFd(stopFd, [this, stopFd] { onStopSignal(stopFd); }) : nullptr;
    if (!stopWatch) {
        // A signalfd that could not be made says why (no descriptor left, say).
        if (openError)
            Log::log(LOG_ERR, "CUI::run: cannot watch SIGTERM and SIGINT (signalfd: {}); they end the program", strerror(openError));
        else
            Log::log(LOG_ERR, "CUI::run: cannot watch SIGTERM and SIGINT; they end the program");
        StopSignals::unblock();
    }

    // Hold the backend here: the exit step releases the controller's reference inside the loop.
    const auto loopBackend = backend;
    loopBackend->runLoop();
    return true;
}

void CUI::registerOutput(const Memory::CSharedPointer<IOutput>& output) {
    openOverlay(output);

    output->removed.listenStatic([this, weak = Memory::CWeakPointer<IOutput>(output)] {
        const auto gone = weak.lock();
        if (!gone) return;
        const auto name = gone->name();
        std::erase_if(overlays, [&](const auto& overlay) { return overlay->outputName == name; });
    });
}

SOverlaySetup CUI::overlaySetup() {
    return {
        .backend  = backend,
        .topLabel = topLabel,
        // The palette as the backend has it now; the default one once the backend is gone.
        .palette = [this] { return backend ? backend->currentPalette() : CPalette::defaultPalette(); },
        .actions = {
            .cancel          = [this] { requestExit(false); },
            .forceQuit       = [this] { requestExit(true, true); },
            .showList        = [this] { requestShowList(); },
            .forceQuitApp    = [this](const Memory::CWeakPointer<CApp>& app) { requestForceQuitApp(app); },
            .closeApp        = [this](const Memory::CWeakPointer<CApp>& app) { requestCloseApp(app); },
            .stepAside       = [this](const Memory::CWeakPointer<CApp>& app) { requestStepAside(app); },
            .stepAsideToApps = [this] { requestStepAsideToApps(); },
            .closed          = [this](const CMonitorState* overlay) { overlayClosed(overlay); },
        },
    };
}

void CUI::openOverlay(const Memory::CSharedPointer<IOutput>& output) {
    if (m_exited) return;
    // Built from the state as it is now, as the other overlays show it.
    refresh();
    overlays.emplace_back(Memory::makeShared<CMonitorState>(output, overlaySetup(), view));
}

std::chrono::steady_clock::time_point CUI::now() const {
    return backend ? backend->now() : std::chrono::steady_clock::now();
}

SView CUI::currentView() {
    const auto& apps = getState()->apps;
    const auto  at   = now();
    forgetSpentChoices(m_choices, apps, at);
    return makeView({.apps = apps, .choices = m_choices, .now = at, .forceQuitAt = forceQuitAt, .order = m_order});
}

void CUI::notePress(const Memory::CSharedPointer<CApp>& app, bool forceQuit) {
    // Nothing is done to an app in a dry run: its row stays as it was.
    if (getState()->dryRun) return;
    std::erase_if(m_choices.pressed, [&](const auto& p) { return p.app == app; });
    m_choices.pressed.push_back({.app = app, .at = now(), .forceQuit = forceQuit});
}

void CUI::refresh() {
    if (m_exited || !backend) return;
    auto next = currentView();
    if (next == view) return;
    view = std::move(next);
    // Copied: a face change replaces windows, and the list must not move under the loop.
    const auto shown = overlays;
    for (const auto& overlay : shown)
        overlay->show(view);
}

void CUI::request(SRequest r) {
    m_requests.push_back(std::move(r));
    scheduleRefresh();
}

void CUI::scheduleRefresh() {
    if (m_refreshPending || !backend) return;
    m_refreshPending = true;
    backend->addIdleCallback([this] {
        m_refreshPending = false;
        carryOutRequests();
        refresh();
    });
}

void CUI::requestExit(bool finish, bool killAll) {
    if (m_finish) return;
    m_finish  = finish;
    m_killAll = killAll;
    scheduleRefresh();
}

void CUI::requestShowList() {
    request({SRequest::SHOW_LIST, {}});
}

void CUI::requestStepAside(const Memory::CWeakPointer<CApp>& app) {
    request({SRequest::STEP_ASIDE, app});
}

void CUI::requestStepAsideToApps() {
    request({SRequest::STEP_ASIDE_TO_APPS, {}});
}

void CUI::requestForceQuitApp(const Memory::CWeakPointer<CApp>& app) {
    request({SRequest::FORCE_QUIT_APP, app});
}

void CUI::requestCloseApp(const Memory::CWeakPointer<CApp>& app) {
    request({SRequest::CLOSE_APP, app});
}

void CUI::carryOutRequests() {
    const auto state = getState();
    if (m_finish && !m_exited) {
        m_requests.clear();
        if (m_killAll) state->killAllApps();
        exit(*m_finish);
        return;
    }
    for (const auto& r : std::exchange(m_requests, {})) {
        switch (r.kind) {
        case SRequest::SHOW_LIST:
            for (const auto& app : state->apps)
                if (app->activity == APP_ASKING) m_choices.sentAway.push_back({app, app->question});
            m_choices.steppedAside.clear();
            m_choices.atTheApps = false;
            break;
        case SRequest::STEP_ASIDE:
            m_choices.steppedAside.push_back(r.app);
            break;
        case SRequest::STEP_ASIDE_TO_APPS:
            m_choices.atTheApps = true;
            break;
        case SRequest::FORCE_QUIT_APP:
            if (const auto app = r.app.lock()) {
                state->killApp(app);
                notePress(app, true);
            }
            break;
        case SRequest::CLOSE_APP:
            if (const auto app = r.app.lock()) {
                state->closeApp(app);
                notePress(app, false);
            }
            break;
        }
    }
}

void CUI::overlayClosed(const CMonitorState* overlay) {
    const auto it = std::ranges::find_if(overlays, [&](const auto& o) { return o.get() == overlay; });
    if (it == overlays.end()) return;
    Log::log(LOG_DEBUG, "CUI: the overlay on {} was closed by the compositor", overlay->outputName);
    // Not at once: a compositor that closes whatever we open would make that a busy loop.
    closedOverlayOutputs.emplace_back((*it)->output);
    // Released last: this runs from the window's own signal.
    const auto keep = *it;
    overlays.erase(it);
}

void CUI::reopenClosedOverlays() {
    if (closedOverlayOutputs.empty() || !backend) return;
    const auto owed    = std::exchange(closedOverlayOutputs, {});
    const auto present = backend->currentOutputs();
    for (const auto& weak : owed) {
        const auto output = weak.lock();
        if (!output || std::ranges::find(present, output) == present.end()) continue;
        // An output registered again meanwhile already has one.
        if (std::ranges::any_of(overlays, [&](const auto& o) { return o->output.lock() == output; })) continue;
        Log::log(LOG_DEBUG, "CUI: opening the overlay on {} again", output->name());
        openOverlay(output);
    }
}

void CUI::exit(bool finish) {
    if (!m_finish) m_finish = finish;
    if (m_exited) return;
    m_exited = true;
    m_requests.clear();
    // Cancel stops the countdown as well.
    if (countdownTimer) countdownTimer->cancel();
    overlays.clear();
    closedOverlayOutputs.clear();
    if (backend) backend->addIdleCallback([this] { finishExit(); });
}

void CUI::finishExit() {
    if (!backend) return;
    backend->terminate();
    // The overlays' windows went in exit(); the compositor sees them go before it is asked to end.
    (void)backend->flush();
    backend.reset();

    const auto state = getState();
    if (!*m_finish || noExit || state->dryRun) return;

    // Neither a reply nor an error changes what follows.
    (void)state->compositor.exit(state->luaConfigProvider);
    m_exitRequested = true;

    if (!postCmd) return;
    OS::CProcess command("/bin/sh", {"-c", *postCmd});
    if (!then) {
        command.runAsync();
        return;
    }
    // The power off would cut it short: it ends first.
    if (!command.runAndWait(POST_CMD_LIMIT))
        Log::log(LOG_WARN, "CUI: the post command did not end within {} s (or could not start); going on without it",
                 POST_CMD_LIMIT.count());
}

void CUI::onStopSignal(int fd) {
    const int sig = StopSignals::take(fd);
    // An exit already queued (the last app gone, a click) has decided how this ends.
    if (!sig || m_finish) return;
    stopSignal = sig;
    Log::log(LOG_DEBUG, "CUI: {} received, cancelling the shutdown", StopSignals::name(sig));
    exit(false);
}

void CUI::setTimer() {
    timer = backend->addTimer(PROGRESS_TICK_INTERVAL, progressTick, nullptr, false);
}

void CUI::forceQuit() {
    // A button pressed meanwhile has decided.
    if (m_finish) return;
    getState()->killAllApps();
    exit(true);
}

void CUI::countdownTick() {
    if (!backend || !forceQuitAt || m_exited) return;
    const auto at   = now();
    const int  left = secondsLeft(*forceQuitAt, at);
    if (left <= 0) {
        Log::log(LOG_DEBUG, "CUI::countdownTick: time is up, force quitting");
        forceQuit();
        return;
    }
    // Only the countdown changes, so each overlay redraws once a second and nothing else.
    refresh();

    // Aligned to the deadline, so that the last tick falls on it and a slow loop does not add up.
    const auto next  = *forceQuitAt - std::chrono::seconds(left - 1);
    const auto delay = std::max(std::chrono::nanoseconds(0), next - at);
    countdownTimer   = backend->addTimer(
          delay, [this](Memory::CAtomicSharedPointer<CTimer>, void*) { countdownTick(); }, nullptr, false);
}
