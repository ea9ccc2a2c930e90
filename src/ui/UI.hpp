// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>
#include <zorbtoolkit/Zorbtoolkit.hpp>
#include <zorbutils/Memory.hpp>
#include <zorbutils/Signal.hpp>

class CMonitorState;
class CApp;
struct SFace;

// The overlay controller: owns the toolkit backend's loop and one overlay per output.
class CUI {
public:
    // Runs over the Wayland backend: false at once when it cannot be created; true after the loop has ended.
    bool run();
    // The same over a backend made elsewhere (false at once when it is empty).
    bool run(Zorbutils::Memory::CSharedPointer<Zorbtoolkit::IBackend> given);
    void registerOutput(const Zorbutils::Memory::CSharedPointer<Zorbtoolkit::IOutput>& output);
    // Closes every overlay and queues the exit step; finish false abandons the shutdown.
    void exit(bool finish);
    // Arms one progress tick 150 ms ahead.
    void setTimer();
    // What the "Force quit" button does: kill every app, then finish the shutdown.
    void forceQuit();
    // "Force quit in N s" for the time left until forceQuitAt.
    std::string countdownText() const;
    // The compositor closed this overlay's window: it leaves the list, and its output gets a new one on
    // the next tick if the output is still there.
    void overlayClosed(const CMonitorState* overlay);
    // Opens the overlays owed since the last call on outputs that are still present.
    void reopenClosedOverlays();

    // The face every overlay should show now, from the state and the user's two choices below.
    SFace currentFace();
    // Derives the face and shows it on every overlay (a change of kind replaces each window at once).
    void refreshFace();
    // Rebuilds every overlay's rows when what they show differs from what they were built from.
    void refreshRows();

    // The user's choices, from the bar's and the rows' buttons; each derives the face again at once.
    // "Show list": the questions asked now are sent away, and any step-aside ends.
    void showList();
    // A row's "Show": the overlay steps aside until "Show list" or until the app ends.
    void stepAside(const Zorbutils::Memory::CWeakPointer<CApp>& app);
    // A click on the veil beside the panel: the overlay steps aside until "Show list".
    void stepAsideToApps();
    // The user chose to be at the apps (the veil, a row's "Show"): no app is asked to close again meanwhile.
    bool userAtApps() const { return m_atApps || !m_steppedAside.empty(); }
    // A row's "Force quit" and "Close": that app only.
    void forceQuitApp(const Zorbutils::Memory::CWeakPointer<CApp>& app);
    void closeApp(const Zorbutils::Memory::CWeakPointer<CApp>& app);

    bool                       noExit = false;
    std::optional<std::string> postCmd;
    std::string                topLabel;
    // Unattended shutdown: force quit at this time unless the apps are gone or the user cancelled.
    std::optional<std::chrono::steady_clock::time_point> forceQuitAt;
    // The user's theme; the toolkit's own looks without one.
    std::optional<Zorbtoolkit::CPalette>                                  palette;
    std::string                                                           fontFamily;
    Zorbutils::Memory::CSharedPointer<Zorbtoolkit::IBackend>              backend;
    Zorbutils::Memory::CAtomicSharedPointer<Zorbtoolkit::CTimer>          timer;
    Zorbutils::Memory::CAtomicSharedPointer<Zorbtoolkit::CTimer>          countdownTimer;
    std::vector<Zorbutils::Memory::CSharedPointer<CMonitorState>>         overlays;
    Zorbutils::Memory::CSharedPointer<Zorbutils::Signal::CSignalListener> newOutputListener;
    // Outputs whose overlay the compositor closed, waiting for the next tick.
    std::vector<Zorbutils::Memory::CWeakPointer<Zorbtoolkit::IOutput>> closedOverlayOutputs;
    // SIGTERM or SIGINT when one cancelled the shutdown, 0 otherwise.
    int stopSignal = 0;

private:
    void openOverlay(const Zorbutils::Memory::CSharedPointer<Zorbtoolkit::IOutput>& output);
    void finishExit(bool finish);
    // Shows the seconds left on every overlay and arms itself for the next whole second.
    void countdownTick();
    int  secondsToForceQuit() const;
    void onStopSignal(int fd);

    // A question the user sent away with "Show list": it stays away while the app asks just this.
    struct SSentAway {
        Zorbutils::Memory::CWeakPointer<CApp> app;
        std::string                           question;
    };
    // What a row shows, to tell whether the rows must be made again.
    struct SRowKey {
        const CApp* app = nullptr;
        std::string stateText;
        bool        forceQuit = false, close = false, show = false;

        bool operator==(const SRowKey&) const = default;
    };

    std::vector<SRowKey> rowKeys() const;

    bool                                               m_exitQueued = false;
    bool                                               m_atApps     = false; // stepped aside through the veil
    std::vector<SSentAway>                             m_sentAway;
    std::vector<Zorbutils::Memory::CWeakPointer<CApp>> m_steppedAside;
    std::vector<SRowKey>                               m_rowKeys;
};
