// SPDX-License-Identifier: MIT
#pragma once

#include "power/PowerRules.hpp"
#include "ui/AppLooks.hpp"
#include "ui/View.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <zorbtoolkit/Zorbtoolkit.hpp>
#include <zorbutils/Memory.hpp>
#include <zorbutils/Signal.hpp>

class CMonitorState;
class CInhibitorWatch;
struct SOverlaySetup;

// What main hands the controller before it runs.
struct SUISettings {
    bool                       noExit = false;
    std::optional<std::string> postCmd;
    // Powering off or rebooting afterwards: the post command is waited for, for as long as POST_CMD_LIMIT.
    std::optional<Power::eAction> then;
    std::string                   topLabel;
    // Unattended shutdown: force quit at this time unless the apps are gone or the user cancelled.
    std::optional<std::chrono::steady_clock::time_point> forceQuitAt;
    // The user's theme; the toolkit's own looks without one.
    std::optional<Zorbtoolkit::CPalette> palette;
    std::string                          font;
    // The rows' names and icons: icons off shows names alone; an empty theme is the user's.
    bool        icons = true;
    std::string iconTheme;
};

// The overlay controller: owns the toolkit backend's loop and one overlay per output.
class CUI {
public:
    explicit CUI(SUISettings settings = {}) : m_settings(std::move(settings)) {}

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
    // One step of the wait (the progress tick's body): finish when nothing is left, else refresh, now and
    // then re-close, re-arm. `ticksSinceReclose` is the tick's own count.
    void progress(uint16_t& ticksSinceReclose);
    // The compositor was asked to exit (and the post command was started).
    bool exitRequested() const { return m_exitRequested; }
    // How the shutdown ended; empty when the loop ended without an ending (the display was lost).
    std::optional<eEnding> ending() const { return m_ending; }
    // logind's block inhibitors of the power off or reboot, as listed last; their rows lead the list.
    void setInhibitors(std::vector<Power::SInhibitor> blocking);
    // A power off or reboot is held up by them: the session may not end yet. A finishing exit asked for
    // meanwhile (the list emptied, "Force quit") waits for them, and Cancel still works.
    bool exitHeld() const { return m_settings.then && !m_inhibitors.empty(); }

    // The user's requests from the overlays' buttons and keys, and the countdown's. Each only records what
    // was asked and asks for one refresh at the next pass of the loop, where it is carried out: no window
    // goes inside its own input dispatch.
    void requestEnd(eEnding ending);
    // "Show list": the questions asked now are sent away, and any step-aside ends.
    void requestShowList();
    // A row's "Show": the overlay steps aside until "Show list" or until the app ends.
    void requestStepAside(const Zorbutils::Memory::CWeakPointer<CApp>& app);
    // A click on the veil beside the panel: the overlay steps aside to every app until "Show list".
    void requestStepAsideToApps();
    // A row's "Force quit" and "Close": that app only.
    void requestForceQuitApp(const Zorbutils::Memory::CWeakPointer<CApp>& app);
    void requestCloseApp(const Zorbutils::Memory::CWeakPointer<CApp>& app);

    // One overlay per output, in the order the outputs came.
    const std::vector<Zorbutils::Memory::CSharedPointer<CMonitorState>>& overlays() const { return m_overlays; }
    // SIGTERM or SIGINT when one cancelled the shutdown, 0 otherwise.
    int stopSignal() const { return m_stopSignal; }

    static constexpr std::chrono::seconds POST_CMD_LIMIT{60};

    // The tick's cadence.
    static constexpr auto PROGRESS_TICK_INTERVAL = std::chrono::milliseconds(150);
    static constexpr int  RECLOSE_EVERY_TICKS    = 31;
    // How long one tick's share of a re-close round may keep the loop waiting on the compositor.
    static constexpr auto RECLOSE_PASS_BUDGET = std::chrono::milliseconds(50);
    // Init's close requests wait this long at most for every overlay's first frame.
    static constexpr auto FIRST_FRAME_WAIT = std::chrono::seconds(1);
    // A process's end is followed by a refresh at once, but never sooner than this after the last such one:
    // apps ending one after another do not make a refresh each.
    static constexpr auto EXITS_REFRESH_SPACING = std::chrono::milliseconds(40);
    // How often a woken refresh looks again for an ended process whose window is still listed.
    static constexpr int EXITS_RETRIES = 5;

private:
    // One thing the user asked for, carried out at the next pass.
    struct SRequest {
        enum eKind : uint8_t { SHOW_LIST, STEP_ASIDE, STEP_ASIDE_TO_APPS, FORCE_QUIT_APP, CLOSE_APP } kind;
        Zorbutils::Memory::CWeakPointer<CApp> app;
    };

    // Follows logind's block inhibitors in the loop, on a connection of its own.
    void                                  watchInhibitors();
    void                                  openOverlay(const Zorbutils::Memory::CSharedPointer<Zorbtoolkit::IOutput>& output);
    SOverlaySetup                         overlaySetup();
    std::chrono::steady_clock::time_point now() const;
    // Keeps the bar a question brought up, for its hold, from the view of this moment.
    void noteQuestion(const SView& view, std::chrono::steady_clock::time_point at);
    // Works out the view of this moment and shows it where it differs from the one shown.
    void refresh();
    // A row's "Force quit" or "Close" was carried out: its row holds its place for a while.
    void notePress(const Zorbutils::Memory::CSharedPointer<CApp>& app, bool forceQuit);
    void request(SRequest r);
    void scheduleRefresh();
    void carryOutRequests();
    // The one way an ending is carried out, whoever asked: kills every app first when force quitting,
    // then exits.
    void end(eEnding ending);
    void finishExit();
    // The compositor closed this overlay's window: it leaves the list, and its output gets a new one on
    // the next tick if the output is still there.
    void overlayClosed(const CMonitorState* overlay);
    // Opens the overlays owed since the last call on outputs that are still present.
    void reopenClosedOverlays();
    // Shows the seconds left on every overlay and arms itself for the next whole second.
    void countdownTick();
    void onStopSignal(int fd);
    // Init's close requests go once every overlay has shown its first frame (or FIRST_FRAME_WAIT has
    // passed), one budgeted share of the round per pass of the loop; the tick starts when the round is out.
    void awaitFirstFrames();
    void overlayShown();
    void startFirstRound();
    void firstRoundPass();
    // A tracked process ended (its pidfd woke the loop): the refresh runs now, not at the next tick.
    void onProcessEnded();
    void refreshAfterExits();
    // A frame is out: from now on the names and icons the rows wait for are looked up between frames.
    void overlayDrawn();
    // Queues one pass of lookups, when any wait and none is queued.
    void scheduleLookups();
    // The largest scale of the outputs present, at least 1: icons are drawn for it.
    int iconScale() const;

    SUISettings                                                           m_settings;
    Zorbutils::Memory::CSharedPointer<Zorbtoolkit::IBackend>              m_backend;
    Zorbutils::Memory::CAtomicSharedPointer<Zorbtoolkit::CTimer>          m_timer;
    Zorbutils::Memory::CAtomicSharedPointer<Zorbtoolkit::CTimer>          m_countdownTimer;
    std::vector<Zorbutils::Memory::CSharedPointer<CMonitorState>>         m_overlays;
    Zorbutils::Memory::CSharedPointer<Zorbutils::Signal::CSignalListener> m_newOutputListener;
    // Outputs whose overlay the compositor closed, waiting for the next tick.
    std::vector<Zorbutils::Memory::CWeakPointer<Zorbtoolkit::IOutput>> m_closedOverlayOutputs;
    int                                                                m_stopSignal = 0;
    // The view the overlays show now; they share it, as it is, until the next one.
    Zorbutils::Memory::CSharedPointer<const SView> m_view = Zorbutils::Memory::makeShared<const SView>();
    // The inputs of the view shown (writeViewKey), and room for those of the next one.
    std::string m_viewKey, m_nextViewKey;
    // The bar a question brought up last, for the view's hold once no question is listed.
    std::optional<SQuestionShown> m_lastQuestion;

    std::vector<Power::SInhibitor>   m_inhibitors;
    std::shared_ptr<CInhibitorWatch> m_inhibitorWatch;
    // A finishing exit is waiting for the inhibitors to go.
    bool m_finishWhenFree = false;
    // The first ending asked for decides; empty until one is.
    std::optional<eEnding> m_ending;
    bool                   m_exited         = false; // exit() has run
    bool                   m_exitRequested  = false;
    bool                   m_refreshPending = false;
    std::vector<SRequest>  m_requests;
    SUserChoices           m_choices;
    // Every app in the order the rows first showed them.
    std::vector<Zorbutils::Memory::CWeakPointer<CApp>>           m_order;
    std::unique_ptr<CAppLooks>                                   m_looks;
    bool                                                         m_lookupsStarted    = false;
    bool                                                         m_firstRoundStarted = false;
    Zorbutils::Memory::CAtomicSharedPointer<Zorbtoolkit::CTimer> m_firstFrameTimer;
    Zorbutils::Memory::CSharedPointer<Zorbtoolkit::CFdWatch>     m_exitsWatch;
    Zorbutils::Memory::CAtomicSharedPointer<Zorbtoolkit::CTimer> m_exitsTimer;
    std::chrono::steady_clock::time_point                        m_lastExitsRefresh;
    int                                                          m_exitsRetries = 0;
};
