// SPDX-License-Identifier: MIT
#include "ui/UI.hpp"
#include "core/Globals.hpp"
#include "core/Log.hpp"
#include "core/StopSignals.hpp"
#include "ipc/KorvaneIPC.hpp"
#include "state/AppState.hpp"
#include "ui/MonitorState.hpp"
#include "ui/ProgressTick.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <unistd.h>
#include <utility>
#include <zorbutils/Process.hpp>
#include <zorbutils/ScopeGuard.hpp>

using namespace Zorbutils;
using namespace Zorbtoolkit;

bool CUI::run() {
    SBackendCreationData data;
    auto                 connection = Memory::makeShared<CLI::CLoggerConnection>(g_logger);
    connection->setName("zorbtoolkit");
    connection->setLogLevel(LOG_DEBUG);
    data.logConnection = connection;

    return run(IBackend::createWithData(data));
}

bool CUI::run(Memory::CSharedPointer<IBackend> given) {
    backend = std::move(given);
    if (!backend) return false;
    // Before the first text is laid out: every measurement depends on the family.
    setFontFamily(fontFamily);
    if (palette) backend->setPalette(*palette);

    m_rowKeys          = rowKeys();
    const auto outputs = backend->currentOutputs();
    for (const auto& output : outputs)
        registerOutput(output);

    newOutputListener = backend->newOutput.listen([this](Memory::CSharedPointer<IOutput> output) { registerOutput(output); });

    Log::log(LOG_DEBUG, "Found {} output(s)", outputs.size());

    setTimer();
    if (forceQuitAt) countdownTick();

    // While the loop runs, SIGTERM and SIGINT (blocked since start-up) cancel the shutdown.
    const int                stopFd = StopSignals::open();
    const Utils::CScopeGuard closeStopFd([stopFd] {
        if (stopFd >= 0) close(stopFd);
    });
    const auto               stopWatch = stopFd >= 0 ? backend->watchFd(stopFd, [this, stopFd] { onStopSignal(stopFd); }) : nullptr;
    if (!stopWatch) {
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

void CUI::openOverlay(const Memory::CSharedPointer<IOutput>& output) {
    overlays.emplace_back(Memory::makeShared<CMonitorState>(output, currentFace()));
}

// An app's name for the bar: its window's title, or its class where it has none.
static const std::string& shownName(const CApp& app) {
    return app.title.empty() ? app.appClass : app.title;
}

SFace CUI::currentFace() {
    const auto  state   = getState();
    const auto& apps    = state->apps;
    const auto  tracked = [&](const Memory::CSharedPointer<CApp>& app) { return app && std::ranges::find(apps, app) != apps.end(); };

    // A question sent away stays away only while that app asks just that; the step-aside ends with its app.
    std::erase_if(m_sentAway, [&](const SSentAway& s) {
        const auto app = s.app.lock();
        return !tracked(app) || app->activity != APP_ASKING || app->question != s.question;
    });
    std::erase_if(m_steppedAside, [&](const auto& weak) { return !tracked(weak.lock()); });

    std::vector<const CApp*> asking;
    bool                     unanswered = false;
    for (const auto& app : apps) {
        if (app->activity != APP_ASKING) continue;
        asking.push_back(app.get());
        unanswered = unanswered || std::ranges::none_of(m_sentAway, [&](const SSentAway& s) { return s.app.lock() == app; });
    }
    if (!unanswered && !userAtApps()) return {};

    if (asking.size() == 1) {
        const CApp& app = *asking[0];
        if (!app.questionSaysSomething()) return {FACE_BAR, fmt::format("{} is asking you something", shownName(app))};
        return {FACE_BAR, fmt::format("{} asks: {}", shownName(app), app.question)};
    }
    if (asking.size() > 1) return {FACE_BAR, fmt::format("{} apps are asking you something", asking.size())};
    // Through the veil the user went to every app still open; through a row's "Show" to that one.
    const size_t waiting = m_atApps ? apps.size() : m_steppedAside.size();
    if (waiting == 1) return {FACE_BAR, fmt::format("{} has not closed yet", shownName(m_atApps ? *apps[0] : *m_steppedAside[0].lock()))};
    return {FACE_BAR, fmt::format("{} apps have not closed yet", waiting)};
}

void CUI::refreshFace() {
    const auto face = currentFace();
    // Copied: a face change of an overlay may run no callbacks, but the list must not move under the loop.
    const auto shown = overlays;
    for (const auto& overlay : shown)
        overlay->showFace(face);
}

std::vector<CUI::SRowKey> CUI::rowKeys() const {
    std::vector<SRowKey> keys;
    const auto&          apps = getState()->apps;
    keys.reserve(apps.size());
    for (const auto& app : apps)
        keys.push_back({app.get(), app->activityText(), app->hasPid(), app->offersClose(), app->offersShow()});
    return keys;
}

void CUI::refreshRows() {
    auto keys = rowKeys();
    if (keys == m_rowKeys) return;
    m_rowKeys = std::move(keys);
    for (const auto& overlay : overlays)
        overlay->rebuildAppList();
}

void CUI::showList() {
    for (const auto& app : getState()->apps)
        if (app->activity == APP_ASKING) m_sentAway.push_back({app, app->question});
    m_steppedAside.clear();
    m_atApps = false;
    refreshFace();
}

void CUI::stepAsideToApps() {
    m_atApps = true;
    refreshFace();
}

void CUI::stepAside(const Memory::CWeakPointer<CApp>& app) {
    m_steppedAside.push_back(app);
    refreshFace();
}

void CUI::forceQuitApp(const Memory::CWeakPointer<CApp>& weak) {
    const auto app = weak.lock();
    if (!app) return;
    getState()->killApp(app);
    refreshFace();
}

void CUI::closeApp(const Memory::CWeakPointer<CApp>& weak) {
    const auto app = weak.lock();
    if (!app) return;
    getState()->closeApp(app);
    refreshRows();
    refreshFace();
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
    m_exitQueued = true;
    // Cancel stops the countdown as well.
    if (countdownTimer) countdownTimer->cancel();
    overlays.clear();
    closedOverlayOutputs.clear();
    if (backend) backend->addIdleCallback([this, finish] { finishExit(finish); });
}

void CUI::finishExit(bool finish) {
    // A second queued exit finds the backend already released; the first one decided.
    if (!backend) return;
    backend->terminate();
    // The overlays' windows went in exit(); the compositor sees them go before it is asked to end.
    (void)backend->flush();
    backend.reset();

    const auto state = getState();
    if (!finish || noExit || state->dryRun) return;

    // Neither a reply nor an error changes what follows.
    (void)KorvaneIPC::getFromSocket(std::string(KorvaneIPC::exitRequest(state->luaConfigProvider)));

    if (postCmd) OS::CProcess("/bin/sh", {"-c", *postCmd}).runAsync();
}

void CUI::onStopSignal(int fd) {
    const int sig = StopSignals::take(fd);
    // An exit already queued (the last app gone, a click) has decided how this ends.
    if (!sig || m_exitQueued) return;
    stopSignal = sig;
    Log::log(LOG_DEBUG, "CUI: {} received, cancelling the shutdown", StopSignals::name(sig));
    exit(false);
}

void CUI::setTimer() {
    timer = backend->addTimer(PROGRESS_TICK_INTERVAL, progressTick, nullptr, false);
}

void CUI::forceQuit() {
    getState()->killAllApps();
    exit(true);
}

int CUI::secondsToForceQuit() const {
    if (!forceQuitAt) return 0;
    const auto left = std::chrono::ceil<std::chrono::seconds>(*forceQuitAt - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::seconds::rep>(0, left.count()));
}

std::string CUI::countdownText() const {
    return fmt::format("Force quit in {} s", secondsToForceQuit());
}

void CUI::countdownTick() {
    if (!backend || !forceQuitAt) return;
    const int left = secondsToForceQuit();
    if (left <= 0) {
        Log::log(LOG_DEBUG, "CUI::countdownTick: time is up, force quitting");
        forceQuit();
        return;
    }
    // Only the text changes, so each overlay redraws once a second and nothing else.
    const auto text = countdownText();
    for (const auto& overlay : overlays)
        for (const auto& line : {overlay->tree.countdownText, overlay->bar.countdownText})
            if (line) line->setText(text);

    // Aligned to the deadline, so that the last tick falls on it and a slow loop does not add up.
    const auto next  = *forceQuitAt - std::chrono::seconds(left - 1);
    const auto delay = std::max(std::chrono::nanoseconds(0), next - std::chrono::steady_clock::now());
    countdownTimer   = backend->addTimer(
          delay, [this](Memory::CAtomicSharedPointer<CTimer>, void*) { countdownTick(); }, nullptr, false);
}
