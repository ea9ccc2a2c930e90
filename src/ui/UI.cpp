// SPDX-License-Identifier: MIT
#include "ui/UI.hpp"
#include "core/Log.hpp"
#include "core/StopSignals.hpp"
#include "looks/LookupProcess.hpp"
#include "state/AppState.hpp"
#include "ui/InhibitorWatch.hpp"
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
    m_backend = std::move(given);
    if (!m_backend) return false;
    // Before the first text is laid out: every measurement depends on the family.
    setFont(m_settings.font);
    if (m_settings.palette) m_backend->setPalette(*m_settings.palette);

    m_looks = std::make_unique<CAppLooks>(
        CAppLooks::SOptions{.icons = m_settings.icons, .iconTheme = m_settings.iconTheme, .iconSize = ROW_ICON_SIZE});
    // The state only ever drops apps: this is the order of every row there will be.
    m_order.assign(getState()->apps.begin(), getState()->apps.end());
    const auto outputs = m_backend->currentOutputs();
    for (const auto& output : outputs)
        registerOutput(output);

    m_newOutputListener = m_backend->newOutput.listen([this](Memory::CSharedPointer<IOutput> output) { registerOutput(output); });

    Log::log(LOG_DEBUG, "Found {} output(s)", outputs.size());

    if (getState()->firstRoundPending())
        awaitFirstFrames();
    else {
        // Init has sent them already (or nothing is to be sent).
        m_firstRoundStarted = true;
        setTimer();
    }
    if (const int exits = CAppState::exitsFd(); exits >= 0) m_exitsWatch = m_backend->watchFd(exits, [this] { onProcessEnded(); });
    if (m_settings.forceQuitAt) countdownTick();
    if (m_settings.then) watchInhibitors();

    // While the loop runs, SIGTERM and SIGINT (blocked since start-up) cancel the shutdown.
    const int                stopFd    = StopSignals::open();
    const int                openError = stopFd < 0 ? errno : 0;
    const Utils::CScopeGuard closeStopFd([stopFd] {
        if (stopFd >= 0) close(stopFd);
    });
    const auto               stopWatch = stopFd >= 0 ? m_backend->watchFd(stopFd, [this, stopFd] { onStopSignal(stopFd); }) : nullptr;
    if (!stopWatch) {
        // A signalfd that could not be made says why (no descriptor left, say).
        if (openError)
            Log::log(LOG_ERR, "CUI::run: cannot watch SIGTERM and SIGINT (signalfd: {}); they end the program", strerror(openError));
        else
            Log::log(LOG_ERR, "CUI::run: cannot watch SIGTERM and SIGINT; they end the program");
        StopSignals::unblock();
    }

    // Hold the backend here: the exit step releases the controller's reference inside the loop.
    const auto loopBackend = m_backend;
    loopBackend->runLoop();
    return true;
}

void CUI::watchInhibitors() {
    auto logind = Power::CLogind::connectSystem();
    if (!logind) {
        Log::log(LOG_WARN, "CUI: cannot follow logind's inhibitors, the system bus at {} is out of reach: {}",
                 Power::CLogind::systemBusAddress(), logind.error().text());
        return;
    }
    m_inhibitorWatch = std::make_shared<CInhibitorWatch>(
        std::move(*logind), [this](std::vector<Power::SInhibitor> blocking) { setInhibitors(std::move(blocking)); });
    m_inhibitorWatch->start(m_backend);
}

void CUI::setInhibitors(std::vector<Power::SInhibitor> blocking) {
    if (blocking == m_inhibitors) return;
    for (const auto& i : blocking)
        if (std::ranges::find(m_inhibitors, i) == m_inhibitors.end())
            Log::log(LOG_DEBUG, "CUI: {} blocks the {}: {}", i.who, Power::verb(m_settings.then.value_or(Power::eAction::POWER_OFF)),
                     i.why);
    m_inhibitors = std::move(blocking);
    scheduleRefresh();
}

void CUI::registerOutput(const Memory::CSharedPointer<IOutput>& output) {
    openOverlay(output);

    output->removed.listenStatic([this, weak = Memory::CWeakPointer<IOutput>(output)] {
        const auto gone = weak.lock();
        if (!gone) return;
        const auto name = gone->name();
        std::erase_if(m_overlays, [&](const auto& overlay) { return overlay->outputName == name; });
        if (!m_firstRoundStarted) overlayShown();
    });
}

SOverlaySetup CUI::overlaySetup() {
    return {
        .backend  = m_backend,
        .topLabel = m_settings.topLabel,
        // The palette as the backend has it now; the default one once the backend is gone.
        .palette = [this] { return m_backend ? m_backend->currentPalette() : CPalette::defaultPalette(); },
        .actions = {
            .end             = [this](eEnding ending) { requestEnd(ending); },
            .showList        = [this] { requestShowList(); },
            .forceQuitApp    = [this](const Memory::CWeakPointer<CApp>& app) { requestForceQuitApp(app); },
            .closeApp        = [this](const Memory::CWeakPointer<CApp>& app) { requestCloseApp(app); },
            .stepAside       = [this](const Memory::CWeakPointer<CApp>& app) { requestStepAside(app); },
            .stepAsideToApps = [this] { requestStepAsideToApps(); },
            .closed          = [this](const CMonitorState* overlay) { overlayClosed(overlay); },
            .drawn           = [this] { overlayDrawn(); },
            .shown           = [this](const CMonitorState*) { overlayShown(); },
        },
    };
}

void CUI::openOverlay(const Memory::CSharedPointer<IOutput>& output) {
    if (m_exited) return;
    // Built from the state as it is now, as the other overlays show it.
    refresh();
    m_overlays.emplace_back(Memory::makeShared<CMonitorState>(output, overlaySetup(), m_view));
}

std::chrono::steady_clock::time_point CUI::now() const {
    return m_backend ? m_backend->now() : std::chrono::steady_clock::now();
}

void CUI::noteQuestion(const SView& view, std::chrono::steady_clock::time_point at) {
    if (view.asked)
        m_lastQuestion = SQuestionShown{.face = view.face, .at = at};
    else if (view.face.kind == FACE_FULL)
        m_lastQuestion.reset();
}

void CUI::overlayDrawn() {
    if (m_lookupsStarted) return;
    m_lookupsStarted = true;
    scheduleLookups();
}

void CUI::scheduleLookups() {
    if (!m_lookupsStarted || m_exited || !m_backend || !m_looks) return;
    // What was learnt shows in one refresh, which hands what waits by then to the next helper.
    m_looks->drawFor(iconScale());
    m_looks->lookUpWaiting(*m_backend, [this] {
        if (!m_exited) refresh();
    });
}

int CUI::iconScale() const {
    int scale = 1;
    if (m_backend)
        for (const auto& output : m_backend->currentOutputs())
            scale = std::max(scale, static_cast<int>(output->scale()));
    return scale;
}

void CUI::notePress(const Memory::CSharedPointer<CApp>& app, bool forceQuit) {
    // Nothing is done to an app in a dry run: its row stays as it was.
    if (getState()->dryRun) return;
    std::erase_if(m_choices.pressed, [&](const auto& p) { return p.app == app; });
    m_choices.pressed.push_back({.app = app, .at = now(), .forceQuit = forceQuit});
}

void CUI::refresh() {
    if (m_exited || !m_backend) return;
    const auto& apps = getState()->apps;
    const auto  at   = now();
    forgetSpentChoices(m_choices, apps, at);
    const SViewInput in{.apps         = apps,
                        .choices      = m_choices,
                        .now          = at,
                        .forceQuitAt  = m_settings.forceQuitAt,
                        .order        = m_order,
                        .inhibitors   = m_inhibitors,
                        .then         = m_settings.then.value_or(Power::eAction::POWER_OFF),
                        .looks        = m_looks.get(),
                        .lastQuestion = m_lastQuestion};
    // Most ticks change nothing the screen shows: the view shown is then the one this moment gives.
    writeViewKey(in, m_nextViewKey);
    const bool same = m_nextViewKey == m_viewKey;
    if (m_looks) {
        // Every class is wanted already where the apps are those of the view shown.
        if (!same)
            for (const auto& app : apps)
                m_looks->want(app->appClass);
        m_looks->drawFor(iconScale());
        scheduleLookups();
    }
    if (same) {
        noteQuestion(*m_view, at);
        return;
    }
    auto next = makeView(in);
    noteQuestion(next, at);
    std::swap(m_viewKey, m_nextViewKey);
    if (next == *m_view) return;
    m_view = Memory::makeShared<const SView>(std::move(next));
    // Copied: a face change replaces windows, and the list must not move under the loop.
    const auto shown = m_overlays;
    for (const auto& overlay : shown)
        overlay->show(m_view);
}

void CUI::request(SRequest r) {
    m_requests.push_back(std::move(r));
    scheduleRefresh();
}

void CUI::scheduleRefresh() {
    if (m_refreshPending || !m_backend) return;
    m_refreshPending = true;
    m_backend->addIdleCallback([this] {
        m_refreshPending = false;
        carryOutRequests();
        refresh();
    });
}

void CUI::requestEnd(eEnding ending) {
    if (m_ending) return;
    m_ending = ending;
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
    if (m_ending && !m_exited) {
        m_requests.clear();
        end(*m_ending);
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
    const auto it = std::ranges::find_if(m_overlays, [&](const auto& o) { return o.get() == overlay; });
    if (it == m_overlays.end()) return;
    Log::log(LOG_DEBUG, "CUI: the overlay on {} was closed by the compositor", overlay->outputName);
    // Not at once: a compositor that closes whatever we open would make that a busy loop.
    m_closedOverlayOutputs.emplace_back((*it)->output);
    // Released last: this runs from the window's own signal.
    const auto keep = *it;
    m_overlays.erase(it);
    // The first close requests need not wait for it.
    if (!m_firstRoundStarted) overlayShown();
}

void CUI::reopenClosedOverlays() {
    if (m_closedOverlayOutputs.empty() || !m_backend) return;
    const auto owed    = std::exchange(m_closedOverlayOutputs, {});
    const auto present = m_backend->currentOutputs();
    for (const auto& weak : owed) {
        const auto output = weak.lock();
        if (!output || std::ranges::find(present, output) == present.end()) continue;
        // An output registered again meanwhile already has one.
        if (std::ranges::any_of(m_overlays, [&](const auto& o) { return o->output.lock() == output; })) continue;
        Log::log(LOG_DEBUG, "CUI: opening the overlay on {} again", output->name());
        openOverlay(output);
    }
}

void CUI::end(eEnding ending) {
    if (ending == ENDING_FORCE_QUIT) getState()->killAllApps();
    exit(ending != ENDING_CANCEL);
}

void CUI::exit(bool finish) {
    // A finishing exit waits while a power off's block inhibitors are held: the apps were ended as asked, and
    // the tick ends the session once the inhibitors are gone. Until then this decides nothing, so Cancel still
    // can; a Cancel already asked for wins.
    if (finish && !m_exited && exitHeld() && m_ending != ENDING_CANCEL) {
        m_finishWhenFree = true;
        m_ending.reset();
        return;
    }
    if (!m_ending) m_ending = finish ? ENDING_FINISH : ENDING_CANCEL;
    if (m_exited) return;
    m_exited = true;
    m_requests.clear();
    // Cancel stops the countdown as well, and nothing more wakes the loop for the apps.
    if (m_countdownTimer) m_countdownTimer->cancel();
    for (const auto& timer : {m_firstFrameTimer, m_exitsTimer})
        if (timer) timer->cancel();
    m_exitsWatch.reset();
    m_overlays.clear();
    m_closedOverlayOutputs.clear();
    if (m_backend) m_backend->addIdleCallback([this] { finishExit(); });
}

void CUI::finishExit() {
    if (!m_backend) return;
    // Its connection goes before the power off's own.
    m_inhibitorWatch.reset();
    m_backend->terminate();
    // The overlays' windows went in exit(); the compositor sees them go before it is asked to end.
    (void)m_backend->flush();
    m_backend.reset();

    const auto state = getState();
    if (*m_ending == ENDING_CANCEL || m_settings.noExit || state->dryRun) return;

    // Neither a reply nor an error changes what follows.
    (void)state->compositor.exit(state->luaConfigProvider);
    m_exitRequested = true;

    if (!m_settings.postCmd) return;
    OS::CProcess command("/bin/sh", {"-c", *m_settings.postCmd});
    if (!m_settings.then) {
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
    if (!sig || m_ending) return;
    m_stopSignal = sig;
    Log::log(LOG_DEBUG, "CUI: {} received, cancelling the shutdown", StopSignals::name(sig));
    exit(false);
}

void CUI::setTimer() {
    m_timer = m_backend->addTimer(PROGRESS_TICK_INTERVAL, progressTick, nullptr, false);
}

void CUI::progress(uint16_t& ticks) {
    // The loop has ended (or is ending): nothing left to drive.
    if (!m_backend || m_exited) return;
    CLookupProcess::reapEnded();

    const auto state = getState();
    // While a power off's block inhibitors hold the end back, the overlay stays, showing them, and the
    // tick goes on until they are gone.
    if (state->apps.empty() || m_finishWhenFree) {
        exit(true);
        if (m_exited) return;
    }

    // A round starts every 31st tick, counted from the start of the one before, and goes on over as
    // many ticks as its budget needs; meanwhile the loop still draws and takes clicks and keys. While the
    // user is at the apps nobody is asked to close again: the count starts over when the list returns, and
    // what is left of a round is dropped.
    if (m_choices.userAtTheApps()) {
        ticks = 0;
        if (state->reclosePending()) state->endReclose();
    } else if (ticks < RECLOSE_EVERY_TICKS)
        ++ticks;
    if (ticks >= RECLOSE_EVERY_TICKS && !state->reclosePending()) {
        Log::log(LOG_DEBUG, "Re-closing apps");
        ticks = 0;
        state->beginReclose();
    }
    if (state->reclosePending()) state->continueReclose(RECLOSE_PASS_BUDGET);

    // The overlays change where the view of the state as it is now differs from the one shown.
    (void)state->update();
    refresh();

    // Built from the state as it is now, after the refresh.
    reopenClosedOverlays();

    setTimer();
}

void CUI::awaitFirstFrames() {
    // A compositor that never shows a window must not hold the shutdown up.
    m_firstFrameTimer = m_backend->addTimer(
        FIRST_FRAME_WAIT, [this](Memory::CAtomicSharedPointer<CTimer>, void*) { startFirstRound(); }, nullptr, false);
    // Nothing to wait for without an overlay.
    overlayShown();
}

void CUI::overlayShown() {
    if (std::ranges::all_of(m_overlays, [](const auto& overlay) { return overlay->firstFrameShown || !overlay->window; }))
        startFirstRound();
}

void CUI::startFirstRound() {
    if (m_firstRoundStarted || m_exited || !m_backend) return;
    m_firstRoundStarted = true;
    if (m_firstFrameTimer) m_firstFrameTimer->cancel();
    Log::log(LOG_DEBUG, "CUI: the overlay is up, asking the apps to close");
    m_backend->addIdleCallback([this] { firstRoundPass(); });
}

void CUI::firstRoundPass() {
    if (m_exited || !m_backend) return;
    // An ending asked for is carried out in this pass: nothing more goes before it.
    if (m_ending) {
        m_backend->addIdleCallback([this] { firstRoundPass(); });
        return;
    }
    const auto state = getState();
    const bool done  = !state->firstRoundPending() || state->continueReclose(RECLOSE_PASS_BUDGET);
    // The rows of the apps just asked say so now.
    refresh();
    if (done) {
        setTimer();
        return;
    }
    // The next share after the loop has drawn and taken input.
    m_backend->addIdleCallback([this] { firstRoundPass(); });
}

void CUI::onProcessEnded() {
    const auto state = getState();
    // Noted first, whatever follows: their pidfds leave the watched set, so the loop does not wake for them again.
    state->noteExits();
    // What the first round sends stays as it was: it skips the ended itself, and the tick after it drops them.
    if (m_exited || !m_backend || state->firstRoundPending()) return;
    m_exitsRetries = 0;
    const auto at  = now();
    if (at - m_lastExitsRefresh >= EXITS_REFRESH_SPACING) {
        refreshAfterExits();
        return;
    }
    if (!m_exitsTimer)
        m_exitsTimer = m_backend->addTimer(
            m_lastExitsRefresh + EXITS_REFRESH_SPACING - at,
            [this](Memory::CAtomicSharedPointer<CTimer>, void*) {
                m_exitsTimer.reset();
                refreshAfterExits();
            },
            nullptr, false);
}

void CUI::refreshAfterExits() {
    if (m_exited || !m_backend) return;
    m_lastExitsRefresh = now();
    const auto state   = getState();
    (void)state->update();
    refresh();
    // The last one gone: the session ends now rather than a tick later.
    if (state->apps.empty()) {
        exit(true);
        return;
    }
    // A process that has ended while the compositor still lists its window: it drops the window as soon as it
    // has seen the client go, so look again shortly rather than at the next tick.
    const bool lagging = std::ranges::any_of(state->apps, [](const auto& app) { return app->hasPid() && !app->processAlive(); });
    if (!lagging || m_exitsRetries >= EXITS_RETRIES || m_exitsTimer) return;
    ++m_exitsRetries;
    m_exitsTimer = m_backend->addTimer(
        EXITS_REFRESH_SPACING,
        [this](Memory::CAtomicSharedPointer<CTimer>, void*) {
            m_exitsTimer.reset();
            refreshAfterExits();
        },
        nullptr, false);
}

void CUI::countdownTick() {
    if (!m_backend || !m_settings.forceQuitAt || m_exited) return;
    const auto at   = now();
    const int  left = secondsLeft(*m_settings.forceQuitAt, at);
    if (left <= 0) {
        Log::log(LOG_DEBUG, "CUI::countdownTick: time is up, force quitting");
        // Not from an input dispatch, so at once; an ending asked for meanwhile has decided.
        if (!m_ending) end(ENDING_FORCE_QUIT);
        return;
    }
    // Only the countdown changes, so each overlay redraws once a second and nothing else.
    refresh();

    // Aligned to the deadline, so that the last tick falls on it and a slow loop does not add up.
    const auto next  = *m_settings.forceQuitAt - std::chrono::seconds(left - 1);
    const auto delay = std::max(std::chrono::nanoseconds(0), next - at);
    m_countdownTimer = m_backend->addTimer(
        delay, [this](Memory::CAtomicSharedPointer<CTimer>, void*) { countdownTick(); }, nullptr, false);
}
