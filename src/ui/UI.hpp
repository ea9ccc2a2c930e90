// SPDX-License-Identifier: MIT
#pragma once

#include "power/PowerAction.hpp"
#include "ui/View.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>
#include <zorbtoolkit/Zorbtoolkit.hpp>
#include <zorbutils/Memory.hpp>
#include <zorbutils/Signal.hpp>

class CMonitorState;
struct SOverlaySetup;

// The overlay controller: owns the toolkit backend's loop and one overlay per output.
class CUI {
public:
    // Connects to the Wayland display, with the toolkit logging through "zorbtoolkit"; empty when that
    // fails (the toolkit has said why).
    static Zorbutils::Memory::CSharedPointer<Zorbtoolkit::IBackend> createBackend();
    // Runs over the given backend: false at once when it is empty; true after the loop has ended.
    bool run(Zorbutils::Memory::CSharedPointer<Zorbtoolkit::IBackend> given);
    void registerOutput(const Zorbutils::Memory::CSharedPointer<Zorbtoolkit::IOutput>& output);
    // Closes every overlay and queues the exit step; finish false abandons the shutdown. The first exit
    // (a click, the tick, a signal) decides how it ends.
    void exit(bool finish);
    // Arms one progress tick 150 ms ahead.
    void setTimer();
    // What the "Force quit" button does: kill every app, then finish the shutdown.
    void forceQuit();
    // The compositor closed this overlay's window: it leaves the list, and its output gets a new one on
    // the next tick if the output is still there.
    void overlayClosed(const CMonitorState* overlay);
    // Opens the overlays owed since the last call on outputs that are still present.
    void reopenClosedOverlays();
    // exit() has run: the overlays are gone and the loop is ending.
    bool exiting() const { return m_exited; }
    // The compositor was asked to exit (and the post command was started).
    bool exitRequested() const { return m_exitRequested; }
    // Works out the view of this moment and shows it where it differs from the one shown.
    void refresh();

    // The user's requests from the overlays' buttons and keys. Each only records what was asked and asks
    // for one refresh at the next pass of the loop, where it is carried out: no window goes inside its own
    // input dispatch.
    void requestExit(bool finish, bool killAll = false);
    // "Show list": the questions asked now are sent away, and any step-aside ends.
    void requestShowList();
    // A row's "Show": the overlay steps aside until "Show list" or until the app ends.
    void requestStepAside(const Zorbutils::Memory::CWeakPointer<CApp>& app);
    // A click on the veil beside the panel: the overlay steps aside to every app until "Show list".
    void requestStepAsideToApps();
    // The user chose to be at the apps (the veil, a row's "Show"): the tick asks no app to close again.
    bool userAtTheApps() const { return m_choices.userAtTheApps(); }
    // A row's "Force quit" and "Close": that app only.
    void requestForceQuitApp(const Zorbutils::Memory::CWeakPointer<CApp>& app);
    void requestCloseApp(const Zorbutils::Memory::CWeakPointer<CApp>& app);

    bool                       noExit = false;
    std::optional<std::string> postCmd;
    // Powering off or rebooting afterwards: the post command is waited for, for as long as POST_CMD_LIMIT.
    std::optional<Power::eAction>         then;
    static constexpr std::chrono::seconds POST_CMD_LIMIT{60};
    std::string                           topLabel;
    // Unattended shutdown: force quit at this time unless the apps are gone or the user cancelled.
    std::optional<std::chrono::steady_clock::time_point> forceQuitAt;
    // The user's theme; the toolkit's own looks without one.
    std::optional<Zorbtoolkit::CPalette>                                  palette;
    std::string                                                           font;
    Zorbutils::Memory::CSharedPointer<Zorbtoolkit::IBackend>              backend;
    Zorbutils::Memory::CAtomicSharedPointer<Zorbtoolkit::CTimer>          timer;
    Zorbutils::Memory::CAtomicSharedPointer<Zorbtoolkit::CTimer>          countdownTimer;
    std::vector<Zorbutils::Memory::CSharedPointer<CMonitorState>>         overlays;
    Zorbutils::Memory::CSharedPointer<Zorbutils::Signal::CSignalListener> newOutputListener;
    // Outputs whose overlay the compositor closed, waiting for the next tick.
    std::vector<Zorbutils::Memory::CWeakPointer<Zorbtoolkit::IOutput>> closedOverlayOutputs;
    // SIGTERM or SIGINT when one cancelled the shutdown, 0 otherwise.
    int stopSignal = 0;
    // The view the overlays show now.
    SView view;

private:
    // One thing the user asked for, carried out at the next pass.
    struct SRequest {
        enum eKind : uint8_t { SHOW_LIST, STEP_ASIDE, STEP_ASIDE_TO_APPS, FORCE_QUIT_APP, CLOSE_APP } kind;
        Zorbutils::Memory::CWeakPointer<CApp> app;
    };

    void                                  openOverlay(const Zorbutils::Memory::CSharedPointer<Zorbtoolkit::IOutput>& output);
    SOverlaySetup                         overlaySetup();
    std::chrono::steady_clock::time_point now() const;
    SView                                 currentView();
    // A row's "Force quit" or "Close" was carried out: its row holds its place for a while.
    void notePress(const Zorbutils::Memory::CSharedPointer<CApp>& app, bool forceQuit);
    void request(SRequest r);
    void scheduleRefresh();
    void carryOutRequests();
    void finishExit();
    // Shows the seconds left on every overlay and arms itself for the next whole second.
    void countdownTick();
    void onStopSignal(int fd);

    // The first exit's decision; empty until one is asked for.
    std::optional<bool>   m_finish;
    bool                  m_killAll        = false; // the exit asked for was "Force quit"
    bool                  m_exited         = false; // exit() has run
    bool                  m_exitRequested  = false;
    bool                  m_refreshPending = false;
    std::vector<SRequest> m_requests;
    SUserChoices          m_choices;
    // Every app in the order the rows first showed them.
    std::vector<Zorbutils::Memory::CWeakPointer<CApp>> m_order;
};
