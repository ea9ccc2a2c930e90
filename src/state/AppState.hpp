// SPDX-License-Identifier: MIT
#pragma once

#include "state/App.hpp"
#include "state/Compositor.hpp"
#include "state/ProcessTree.hpp"
#include "state/ProtectedPids.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include <zorbutils/Memory.hpp>

// The executables that end by a signal unless the config file says otherwise.
inline constexpr std::array<std::string_view, 7> DEFAULT_CLOSE_BY_SIGNAL = {"chromium", "chrome",      "google-chrome", "brave",
                                                                            "msedge",   "vivaldi-bin", "opera"};

// What still runs under the compositor; built once by init, afterwards it only shrinks.
class CAppState {
public:
    // What the list is built from: the instances found in the runtime directory and the compositor's
    // replies to "j/status", "j/clients" and "j/layers" (each the text, or why there was none).
    struct SInitReplies {
        std::vector<KorvaneIPC::SInstance> instances;
        CCompositor::Reply                 status;
        CCompositor::Reply                 clients;
        CCompositor::Reply                 layers;
        // The compositor as the kernel names the process serving its socket (-1: it does not say),
        // and as its lock file does (or why that names none). Neither naming it, no process may be
        // signalled: any record could carry the compositor's pid.
        int64_t                              server  = -1;
        std::expected<uint64_t, std::string> lockPid = std::unexpected("not read");
        // The process table (stat only): the compositor's children are found in it.
        ProcessTree::STree processes = {};
    };

    // Queries the compositor, builds the list and asks every app to close (unless dry run).
    // False when the windows or the layers could not be read.
    bool init();
    // init's rules over what it fetched: builds the list (with the compositor's children from the
    // snapshot of the process table), writes the session file and sends the first close round. False when the clients
    // or the layers are missing or cannot be read.
    bool applyInit(const SInitReplies& replies);
    // Asks every app to close again, the whole round at once.
    void reexitApps();
    // Init's close requests form a round like a re-close's, sent by the caller over the loop's passes
    // (continueReclose) once the overlay shows, rather than all at once by init; they change their apps' rows
    // as they go. An app whose process has ended before its turn gets nothing.
    bool firstRoundByLoop = false;
    bool firstRoundPending() const { return m_roundFirst && reclosePending(); }
    // The same round spread over passes of the loop: begin takes the apps as listed now, grouped by
    // process; each continue goes on where the last stopped, process after process in list order of
    // their first app, each process's apps back to back, until `budget` has passed (after at least one
    // request), also inside a process, and says whether the round is done.
    void beginReclose();
    bool continueReclose(std::chrono::nanoseconds budget);
    bool reclosePending() const { return m_roundNext < m_round.size(); }
    // Drops what is left of the round. The rows of the apps it reached say so from here on.
    void endReclose();
    // Marks the processes that have ended since they were last asked about (one ppoll over every pidfd);
    // their pidfds close and so leave the set exitsFd() stands for.
    void noteExits() { pollProcessExits(); }
    // Readable while a tracked process has ended and not yet been noted: the loop waits on it.
    static int exitsFd();
    // SIGKILLs every app; does not wait and does not change the list.
    void killAllApps();
    // Asks the compositor for its windows and applies the reply; false when there is none.
    bool update();
    // The refresh's rules over one "j/clients" reply: drops finished apps, SIGTERMs processes whose
    // windows are gone and notices questions. True when an app was dropped; false, and nothing changes,
    // when the reply cannot be read. What the rows show is the controller's to compare.
    bool applyClients(std::string_view reply);
    // The row's "Close": asks the app to close once more; it is closing again.
    void closeApp(const Zorbutils::Memory::CSharedPointer<CApp>& app);
    // The row's "Force quit": SIGKILLs that app's process only. Other apps of the process go with it
    // at the next refresh.
    void killApp(const Zorbutils::Memory::CSharedPointer<CApp>& app);

    // Whether anything of ours may signal this pid: never the compositor, this program, its
    // ancestors or init. Every signal to an app's process is sent only after asking here.
    bool maySignal(int64_t pid) const { return m_protected.why(pid).empty(); }

    // How long a process lives on without any window before the refresh sends it SIGTERM: an app
    // often still writes its files after its last window went (an editor after "Discard").
    static constexpr std::chrono::milliseconds WINDOWLESS_GRACE{3000};
    // After the grace the SIGTERM still waits while the process works: until it and its children have used
    // no CPU time for WINDOWLESS_IDLE, and at most until WINDOWLESS_LIMIT after its last window went (a
    // browser saving its session, an office suite writing its file and removing its lock).
    static constexpr std::chrono::milliseconds WINDOWLESS_IDLE{1000};
    static constexpr std::chrono::milliseconds WINDOWLESS_LIMIT{30000};
    // Descriptors never taken by pidfds: the display, its buffers, the IPC sockets, fonts, the
    // session file, the programs we start.
    static constexpr size_t DESCRIPTOR_RESERVE = 128;

    // Every request to the compositor goes through here.
    CCompositor compositor;
    bool        luaConfigProvider = false;
    bool        dryRun            = false;
    // Where init records what was open before the first close request; nothing is written without it.
    std::optional<std::string>                           sessionFile;
    std::vector<Zorbutils::Memory::CSharedPointer<CApp>> apps;
    // Pids the refresh already sent its one SIGTERM.
    std::unordered_set<int32_t> sigtermedPids;
    // Executable names (base names of /proc/PID/exe) of apps that lose their open windows when those
    // are closed one by one, and keep them all when their process gets one SIGTERM: init signals
    // these processes instead of closing their windows.
    std::vector<std::string> closeBySignal{DEFAULT_CLOSE_BY_SIGNAL.begin(), DEFAULT_CLOSE_BY_SIGNAL.end()};
    // Programs whose jobs lose nothing when their terminal goes: such a job does not hold its terminal.
    std::vector<std::string> closeWithJobs{DEFAULT_CLOSE_WITH_JOBS.begin(), DEFAULT_CLOSE_WITH_JOBS.end()};
    // The clock of the refresh's grace and of a re-close pass's budget; tests give it their own.
    std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
    // Where the process table is read (CPU time, terminals' sessions); tests may give a directory of their own.
    ProcessTree::CReader processReader;

private:
    // The apps of one process, in list order; an app without a pid is a group of its own.
    using CAppGroup = std::vector<Zorbutils::Memory::CWeakPointer<CApp>>;
    std::vector<CAppGroup> groupByProcess() const;
    // Init's close requests for one process, back to back, or its one SIGTERM, from the round's next app on,
    // as recloseGroup; nothing once the process has ended.
    bool firstRoundGroup(const CAppGroup& group, std::chrono::steady_clock::time_point start, std::chrono::nanoseconds budget);
    // Some process below `pid` has "--type=zygote" or "--type=renderer" among its arguments, as every
    // browser of the family the close-by-signal list names has.
    bool runsBrowserHelpers(int64_t pid) const;
    // True when the group's process ends by a signal and was sent it.
    bool signalGroup(const std::vector<Zorbutils::Memory::CSharedPointer<CApp>>& group);
    // A re-close of one process's apps, back to back, from the round's next app on, until `budget` has
    // passed since `start` (after at least one); true once the whole group has been sent.
    bool recloseGroup(const CAppGroup& group, std::chrono::steady_clock::time_point start, std::chrono::nanoseconds budget);

    // The windows of the last clients reply. While nothing changes the compositor sends the same
    // text tick after tick, and an unchanged reply is not read again: its length and digest tell, so the
    // text itself is not kept. The index owns its keys, so a copy of the state is as sound as the original.
    struct SWindowIndex {
        bool                            valid  = false; // a reply of this length and digest was read
        size_t                          length = 0;
        uint64_t                        digest = 0;
        std::unordered_set<std::string> addresses;
        std::unordered_set<int64_t>     pids;
        // Per pid of a tracked window app: the title of the first window of that pid, in reply order,
        // whose address no app has. Which windows are tracked cannot change while the reply stays the
        // same (an app is dropped only once its address is no longer listed), so this keeps too.
        std::unordered_map<int64_t, std::string> questions;
        // A window counts as a question once it has been listed by two refreshes in a row, so that one
        // that comes and goes (an app replacing its window) is not taken for a dialog. On the refresh
        // that reads a new reply only `confirmed` counts: the same, of the windows the reply before
        // listed too; on the next ones (the same text again) every window of `questions` has been.
        std::unordered_map<int64_t, std::string> confirmed;
        std::unordered_set<std::string>          candidates;    // those windows, as "pid address", for the next reply
        bool                                     fresh = false; // read by the refresh under way
    };

    // False when the reply cannot be read; the index then stays as it was.
    bool indexWindows(std::string_view reply);
    void detectConfigProvider(std::string_view statusReply);
    bool appendRecords(const CCompositor::Reply& reply, std::string_view failText, bool layers);
    void appendChildProcesses(const std::vector<KorvaneIPC::SInstance>& instances, const ProcessTree::STree& table);
    // Protects the compositor as the socket and the lock file name it, and says so where they fail.
    void nameCompositor(int64_t server, const std::expected<uint64_t, std::string>& lockPid);
    // Whether a record's process may be tracked at all: never this program, nor another copy of it.
    bool isOurProgram(int64_t pid);
    // One handle per pid while init builds the list, taken when the pid is first seen, shared by its apps.
    // A protected pid is named once, here.
    CApp::HProcess processFor(int64_t pid, std::string_view appClass);
    // The refresh's SIGTERM to apps whose process has lived on without a window for the grace.
    void signalWindowless();
    // Once per refresh, before the first liveness answer: one ppoll over the apps' pidfds.
    void pollProcessExits();
    // Whether the app's process still runs, polling the pidfds first on the refresh's first question.
    bool aliveNow(const CApp& app);
    // What a quit() that got through makes of the app: `closeRequested` after a close request.
    void noteQuit(CApp& app, eQuitResult sent, eAppActivity closeRequested);
    // A window of its process that no app tracks is listed: a question, perhaps not yet confirmed.
    bool mayBeAsking(const CApp& app) const;
    // Asking apps from the index's questions; an answered question leaves the app kept open or closing.
    void updateQuestions();
    // Init: the window apps whose process is a terminal with jobs are held, not closed.
    void holdTerminals();
    // Gives the held apps of `pid` their jobs (the first of them names them all); false when none is held.
    bool setJobs(int64_t pid, std::vector<TerminalJobs::SJob> jobs);
    // The refresh: the held terminals' sessions are read again (only theirs); one whose jobs have all ended is
    // asked to close, as init would have, even while the user is at the apps: ending the job was the word.
    void updateHeld();

    std::vector<int64_t> m_heldPids; // the processes of held apps, in list order
    ProcessTree::STree   m_heldTree; // what the last look at them read

    bool                        m_polled = false; // this refresh polled the pidfds
    bool                        m_mayAsk = false; // an app was asking after the last refresh
    std::unordered_set<int64_t> m_claimedPids;    // pids whose question went to an app in this refresh

    std::vector<CAppGroup> m_round;                // the re-close round under way
    size_t                 m_roundNext    = 0;     // the group under way
    size_t                 m_roundNextApp = 0;     // its next app
    bool                   m_roundFirst   = false; // the round under way is init's
    // What the round's requests make of their apps, applied when the round ends: the rows change once
    // per round, so a round spread over many passes rebuilds and draws the list once, not on every pass.
    struct SRoundSent {
        Zorbutils::Memory::CWeakPointer<CApp> app;
        eAppActivity                          before; // its activity when the request went
        eAppActivity                          after;
    };
    std::vector<SRoundSent> m_roundSent;
    // Gives the apps the round reached their new activity, unless something newer changed it meanwhile.
    void settleRound();

    CProtectedPids m_protected;
    // Per pid of a window or layer app that lives on without a window: since when, and its CPU time as the
    // refreshes saw it.
    struct SWindowless {
        std::chrono::steady_clock::time_point since;
        std::chrono::steady_clock::time_point lastBusy; // the last refresh that saw its CPU time change
        uint64_t                              cpuTicks = 0;
        uint64_t                              sampled  = 0; // the refresh that read cpuTicks
    };
    std::unordered_map<int32_t, SWindowless> m_windowless;
    uint64_t                                 m_refreshes = 0; // counts the refreshes
    // Whether the windowless process still works: its CPU time is read once per refresh.
    bool stillWorking(int32_t pid, SWindowless& windowless, std::chrono::steady_clock::time_point now);

    SWindowIndex                                m_windowIndex;
    std::unordered_map<int64_t, CApp::HProcess> m_processes;
    std::vector<CProcessHandle*>                m_pollHandles;
};

// The one application state, made on first use.
Zorbutils::Memory::CSharedPointer<CAppState> getState();
