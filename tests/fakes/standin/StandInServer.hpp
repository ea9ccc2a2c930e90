// SPDX-License-Identifier: MIT
#pragma once

// The stand-in's one object, shared by the files that make it up: the transport (StandIn.cpp), the
// connections and their faults (StandInConnections.cpp), the replies (StandInReplies.cpp) and the apps and
// their windows (StandInApps.cpp).

#include "StandIn.hpp"

#include "Fd.hpp"
#include "SwayMirror.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace FakeKorvane::Internal {
    using Clock     = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    using std::chrono::milliseconds;

    inline constexpr size_t       MAX_REQUEST   = 1 << 20;
    inline constexpr milliseconds NO_DATA_LIMIT = milliseconds{60000};
    inline constexpr milliseconds STALL_LIMIT   = milliseconds{120000};
    inline constexpr milliseconds HELLO_LIMIT   = milliseconds{10000};

    bool mkdirs(const std::string& path);

    // Readers poll for these files, so they must never see them half written.
    bool writeFileAtomic(const std::string& path, std::string_view content);

    bool startsWith(std::string_view s, std::string_view prefix);

    // What one request gets back, after every matching fault has been applied.
    using SPlan = SFaultEffects;

    enum eStage : uint8_t {
        STAGE_READ,
        STAGE_DELAY,
        STAGE_WRITE,
        STAGE_PAUSE,
        STAGE_STALL,
    };

    struct SConn {
        CFd                   fd;
        bool                  control = false;
        eStage                stage   = STAGE_READ;
        std::string           in;
        TimePoint             deadline;
        std::string           out;
        size_t                sent       = 0;
        uint64_t              chunk      = 0;
        uint64_t              pauseMs    = 0;
        bool                  stallAfter = false;
        std::function<void()> afterClose;
    };

    struct SProcess {
        const SAppSpec* spec = nullptr;
        CFd             fd;
        pid_t           pid   = -1;
        bool            alive = false;
        std::string     inbuf;
    };

    struct SWindow {
        const SWindowSpec*    spec    = nullptr;
        size_t                process = 0;
        std::string           address;
        bool                  open    = true;
        bool                  pending = false;
        bool                  between = false; // replaced: the old one has gone, the new one is yet to map
        std::optional<size_t> dialogOf;        // a question's dialog: the window that asks
    };

    struct SLayer {
        const SLayerSpec* spec    = nullptr;
        size_t            process = 0;
        std::string       address;
        bool              open = true;
    };

    class CStandIn {
    public:
        CStandIn(SScenario scenario, SStandInOptions options) : m_scenario(std::move(scenario)), m_options(std::move(options)) {}

        int run();

    private:
        bool                       setUp();
        bool                       writeInstances();
        bool                       spawnApps();
        bool                       spawn(SProcess& p);
        std::optional<std::string> appExecutable(const SAppSpec& app);
        bool                       waitForHellos();
        bool                       listenIpc();
        bool                       listenControl();
        void                       armScenarioTimers();

        void loop();
        void addTimer(TimePoint when, std::function<void()> fn) { m_timers.emplace(when, std::move(fn)); }
        // Gives the window a new address every replaceEveryMs from `from` on, while it is open.
        void     replaceWindow(size_t index, TimePoint from);
        uint64_t m_replacements = 0;
        void     runTimers();
        void     onSignal();
        void     onAccept(int listenFd, bool control);
        void     onConn(uint64_t id, short revents);
        void     onConnDeadline(uint64_t id);
        void     closeConn(uint64_t id);
        void     onAppReadable(size_t index);
        void     processGone(size_t index);
        void     checkApps();

        void        requestComplete(uint64_t id);
        void        startReply(SConn& conn, std::string reply, const SPlan& plan);
        void        pumpWrite(uint64_t id);
        SPlan       planFor(std::string_view request);
        std::string answer(std::string_view request, const SPlan& plan, SConn& conn);
        std::string answerControl(std::string_view command, SConn& conn);
        std::string dispatchClose(std::string_view address);

        std::string statusReply() const;
        std::string clientsReply(const SPlan& plan) const;
        std::string clientRecord(const SWindow& w, size_t index, bool badTitle) const;
        std::string mirroredRecord(const SMirroredWindow& w, size_t index) const;
        std::string killMirrored(std::string_view address);
        std::string layersReply() const;
        std::string pidText(const std::optional<std::string>& override, bool noPid, size_t process) const;

        void        closeWindow(size_t index, bool bySelf, uint64_t delayMs);
        void        ask(size_t index);
        std::string answerQuestion(std::string_view target, std::string_view how);
        void        finishClose(size_t index);
        void        tellExit(size_t process, std::string_view reason);
        // "<label> <stranger label>": a new app process, tracked by nobody, takes the ended app's pid.
        std::string reusePid(std::string_view arg);

        void              record(std::string_view request);
        void              vanish();
        void              cleanExit(std::string_view reason);
        [[noreturn]] void die();

        std::string instanceDir() const { return m_options.runtimeDir + "/zorb/" + m_scenario.signature; }
        std::string socketPath() const { return instanceDir() + "/.socket.sock"; }
        std::string recordPath(std::string_view name) const { return m_options.recordDir + "/" + std::string{name}; }

        SScenario             m_scenario;
        SStandInOptions       m_options;
        std::vector<SProcess> m_processes;
        std::vector<SWindow>  m_windows;
        // Specs of the dialogs opened so far; a deque keeps the windows' pointers to them valid.
        std::deque<SWindowSpec>                         m_dialogSpecs;
        std::vector<SLayer>                             m_layers;
        std::vector<CFd>                                m_strangers; // our ends of their connections
        std::map<uint64_t, SConn>                       m_conns;
        uint64_t                                        m_nextConn = 1;
        std::multimap<TimePoint, std::function<void()>> m_timers;
        CFd                                             m_signalFd;
        CFd                                             m_listen;
        CFd                                             m_control;
        CFd                                             m_requestLog;
        bool                                            m_socketPresent = false;
        uint64_t                                        m_requests      = 0;
        uint64_t                                        m_connections   = 0;
        bool                                            m_quit          = false;
        int                                             m_status        = 0;
        std::mt19937                                    m_random{20240611};
    };

    // In a new child: runs the helper app with its end of the socket as descriptor 3 and signals as a fresh
    // process has them.
    [[noreturn]] void execApp(int fd, std::vector<std::string>& args);
} // namespace FakeKorvane::Internal
