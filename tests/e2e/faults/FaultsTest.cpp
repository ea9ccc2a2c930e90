// SPDX-License-Identifier: MIT
// The real zorbshutdown against a misbehaving compositor. Each row of the table below is one run:
// a scenario for the stand-in (apps, faults), optionally something done before the program starts
// and something done once its overlay is up, how the run ends, and the expected outcome.
//
// Every row also checks, besides its own expectations:
// - the program ends within the row's bound (no exchange hangs longer than its 5 s time-out and the
//   tick carries on after failures) and not by a signal;
// - whether the exit request ("/dispatch exit") reached the stand-in;
// - nobody outside the tracked set got a signal: our sentinel process (its pid is in no record unless
//   the row says so), the stand-in's "bystander" app (no window, not a child) and its "Xwayland" child
//   (ignored by name) record none. The program never signals itself, 0 or -1: that would end it by a
//   signal or reach the bystanders.
//
// Rows named S_* break the compositor at start-up (during init, no click needed); rows named W_* break
// it while the overlay waits, and then the run must still end: by the apps exiting, or by "Cancel" or
// "Force quit" clicked with a virtual pointer.
#include "FaultRun.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

using namespace FaultTest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
    using FStep = std::function<void(CFaultRun&)>;

    enum eEnding {
        ENDS_BY_ITSELF,
        FORCE_QUIT,
        CANCEL,
    };

    struct SFaultCase {
        std::string              name{};
        std::vector<std::string> apps{};   // scenario "apps" elements; placeholders as CFaultRun::start says
        std::string              extra{};  // further top-level scenario members
        FStep                    before{}; // before the program starts
        FStep                    during{}; // once the overlay is up
        eEnding                  ending     = ENDS_BY_ITSELF;
        int                      exitStatus = 0;
        std::vector<std::string> logs{};   // each must appear in the log
        std::vector<std::string> absent{}; // none may appear
        bool                     exitRequest = true;
        std::chrono::seconds     maxWall     = 10s;
        std::set<std::string>    untracked{}; // labels of further apps the program must not track
        bool                     sentinelTracked = false;
        bool                     brokenStderr    = false;
        bool                     programFirst    = false; // the program's pid exists before the scenario: {self}
        FStep                    check{};                 // further checks once the program has ended
    };

    // ---- the scenario pieces ----

    // An editor that answers close requests with "ok" and stays, until the test ends it.
    const std::string STAYING =
        R"({"label": "ed", "child": false, "windows": [{"class": "editor", "title": "notes", "onClose": "ignore"}]})";
    // An editor that closes when asked; a child of the compositor, so also tracked (and SIGTERMed) as a process.
    const std::string CLOSING = R"({"label": "ed", "windows": [{"class": "editor", "title": "notes"}]})";
    // A panel layer whose process ends on SIGTERM.
    const std::string PANEL = R"({"label": "bar", "child": false, "layers": [{"namespace": "bar", "output": "HEADLESS-1", "level": 2}]})";
    // The same panel, kept alive through SIGTERM: it ends when the test says.
    const std::string PANEL_IGNORING_SIGTERM =
        R"({"label": "bar", "child": false, "onSigterm": "ignore", "layers": [{"namespace": "bar", "output": "HEADLESS-1", "level": 2}]})";

    std::string faults(const std::vector<std::string>& list) {
        return fmt::format(R"("faults": [{}])", fmt::join(list, ", "));
    }

    // ---- steps while the overlay is up ----

    FStep steps(std::vector<FStep> list) {
        return [list = std::move(list)](CFaultRun& run) {
            for (const auto& step : list) {
                step(run);
                if (::testing::Test::HasFatalFailure()) return;
            }
        };
    }

    FStep addFault(std::string json) {
        return [json = std::move(json)](CFaultRun& run) { ASSERT_TRUE(run.fake().addFault(json)) << json; };
    }

    FStep control(std::string command) {
        return [command = std::move(command)](CFaultRun& run) {
            auto answer = run.fake().control(command);
            ASSERT_TRUE(answer) << answer.error();
            ASSERT_EQ(*answer, "ok") << command;
        };
    }

    // The log holds `needle` at least `count` times: the fault took effect (and, with count 2, the tick went on).
    FStep awaitLog(std::string needle, size_t count = 1, std::chrono::milliseconds timeout = 15s) {
        return [needle = std::move(needle), count, timeout](CFaultRun& run) {
            ASSERT_TRUE(run.waitForLog(needle, scaled(timeout), count)) << "waiting for " << count << "x " << needle << "\n" << run.log();
        };
    }

    // The log holds `needle` once more than now: the tick went on past this point.
    FStep oneMoreLog(std::string needle, std::chrono::milliseconds timeout = 15s) {
        return [needle = std::move(needle), timeout](CFaultRun& run) {
            const size_t have = run.countInLog(needle);
            ASSERT_TRUE(run.waitForLog(needle, scaled(timeout), have + 1)) << "waiting for one more " << needle << "\n" << run.log();
        };
    }

    // `n` more requests beginning with `prefix` arrive from now on.
    FStep moreRequests(std::string prefix, size_t n) {
        return [prefix = std::move(prefix), n](CFaultRun& run) {
            const size_t have = run.fake().requestsStartingWith(prefix).size();
            ASSERT_TRUE(run.fake().waitForRequest(prefix, scaled(15s), have + n)) << run.log();
        };
    }

    FStep exitApp(std::string label) {
        return [label = std::move(label)](CFaultRun& run) { ASSERT_TRUE(run.fake().exitApp(label)) << label; };
    }

    // ---- checks after the run ----

    FStep appsGone(std::vector<std::string> labels) {
        return [labels = std::move(labels)](CFaultRun& run) {
            for (const auto& label : labels)
                EXPECT_TRUE(run.fake().waitForAppExit(label, scaled(5s))) << label << " still runs";
        };
    }

    // Force quit's SIGKILL: gone, and without the EXIT line an app writes when it ends by itself.
    FStep killed(std::vector<std::string> labels) {
        return [labels = std::move(labels)](CFaultRun& run) {
            for (const auto& label : labels) {
                EXPECT_TRUE(run.fake().waitForAppExit(label, scaled(5s))) << label << " still runs";
                EXPECT_EQ(run.fake().eventCount(label, "EXIT"), 0u) << label << " ended by itself";
            }
        };
    }

    // Cancel leaves every app as it was: running, and not signalled after the first close request.
    FStep untouched(std::string label) {
        return [label = std::move(label)](CFaultRun& run) {
            EXPECT_TRUE(run.fake().isAlive(label)) << label;
            for (const auto& e : run.fake().signals())
                if (e.label == label) {
                    EXPECT_EQ(e.event, "START") << label << " " << e.event << " " << e.detail;
                }
        };
    }

    std::string manyApps(int windowApps, int windowsEach, int layerApps, int layersEach, std::vector<std::string>& labels) {
        std::vector<std::string> apps;
        for (int i = 0; i < windowApps; ++i) {
            std::vector<std::string> windows;
            for (int j = 0; j < windowsEach; ++j)
                windows.push_back(fmt::format(R"({{"class": "app{}", "title": "document {} of app {}", "onClose": "ignore"}})", i, j, i));
            labels.push_back(fmt::format("w{}", i));
            apps.push_back(fmt::format(R"({{"label": "{}", "child": false, "onSigterm": "ignore", "windows": [{}]}})", labels.back(),
                                       fmt::join(windows, ", ")));
        }
        for (int i = 0; i < layerApps; ++i) {
            std::vector<std::string> layers;
            for (int j = 0; j < layersEach; ++j)
                layers.push_back(fmt::format(R"({{"namespace": "layer{}", "output": "HEADLESS-1", "level": {}}})", i, j % 4));
            labels.push_back(fmt::format("l{}", i));
            apps.push_back(fmt::format(R"({{"label": "{}", "child": false, "onSigterm": "ignore", "layers": [{}]}})", labels.back(),
                                       fmt::join(layers, ", ")));
        }
        return fmt::format("{}", fmt::join(apps, ",\n"));
    }

    const std::string NO_CLIENTS   = "Couldn't get clients from socket";
    const std::string BAD_DATA     = "Socket returned bad data";
    const std::string INIT_FAIL    = "Failed to init state";
    const std::string DISPLAY_LOST = "[ERR] The display was lost";

    std::vector<SFaultCase> cases() {
        std::vector<SFaultCase> c;

        // ---- start-up ----
        c.push_back({.name        = "S_NoSocket",
                     .apps        = {CLOSING},
                     .before      = control("vanish"),
                     .exitStatus  = 1,
                     .logs        = {NO_CLIENTS, INIT_FAIL},
                     .exitRequest = false,
                     .maxWall     = 5s});
        c.push_back({.name = "S_Refused",
                     .apps = {CLOSING},
                     .before =
                         [](CFaultRun& run) {
                             ASSERT_EQ(run.fake().control("die").value_or(""), "ok");
                             ASSERT_TRUE(run.fake().waitForExit(scaled(5s)));
                         },
                     .exitStatus  = 1,
                     .logs        = {NO_CLIENTS, INIT_FAIL},
                     .exitRequest = false,
                     .maxWall     = 5s});
        // The first connection waits in the backlog and times out unanswered; the next cannot even connect.
        c.push_back({.name        = "S_NeverAccept",
                     .apps        = {CLOSING},
                     .extra       = R"("neverAccept": true)",
                     .exitStatus  = 1,
                     .logs        = {NO_CLIENTS, INIT_FAIL},
                     .exitRequest = false,
                     .maxWall     = 16s});
        c.push_back({.name        = "S_CloseBeforeRead",
                     .apps        = {CLOSING},
                     .extra       = faults({R"({"closeBeforeRead": true})"}),
                     .exitStatus  = 1,
                     .logs        = {NO_CLIENTS, INIT_FAIL},
                     .exitRequest = false,
                     .maxWall     = 5s});
        c.push_back({.name        = "S_SilentClients",
                     .apps        = {CLOSING},
                     .extra       = faults({R"({"match": "j/clients", "silent": true})"}),
                     .exitStatus  = 1,
                     .logs        = {NO_CLIENTS, INIT_FAIL},
                     .exitRequest = false,
                     .maxWall     = 10s});
        c.push_back({.name        = "S_SilentLayers",
                     .apps        = {CLOSING, PANEL},
                     .extra       = faults({R"({"match": "j/layers", "silent": true})"}),
                     .exitStatus  = 1,
                     .logs        = {"Couldn't get layers from socket", INIT_FAIL},
                     .absent      = {"CApp::quit"},
                     .exitRequest = false,
                     .maxWall     = 10s,
                     .check       = [](CFaultRun& run) { EXPECT_TRUE(run.fake().requestTimes("/dispatch closewindow").empty()); }});
        c.push_back({.name        = "S_Exact8192",
                     .apps        = {CLOSING},
                     .extra       = faults({R"({"match": "j/clients", "exact8192": true})"}),
                     .exitStatus  = 1,
                     .logs        = {NO_CLIENTS, INIT_FAIL},
                     .exitRequest = false,
                     .maxWall     = 10s});
        c.push_back({.name        = "S_Truncate",
                     .apps        = {CLOSING},
                     .extra       = faults({R"({"match": "j/clients", "truncate": 40})"}),
                     .exitStatus  = 1,
                     .logs        = {BAD_DATA, INIT_FAIL},
                     .exitRequest = false,
                     .maxWall     = 5s});
        c.push_back({.name    = "S_Trickle",
                     .apps    = {CLOSING, PANEL},
                     .extra   = faults({R"({"match": "j/", "trickle": true})"}),
                     .logs    = {"Parsed 2 apps from socket", "CApp::quit: using close for editor", "CApp::quit: using SIGTERM for bar"},
                     .absent  = {BAD_DATA, NO_CLIENTS},
                     .maxWall = 15s});
        // A writer that pauses longer than a reader waits for more is taken to have finished.
        c.push_back({.name        = "S_SlowTrickle",
                     .apps        = {CLOSING},
                     .extra       = faults({R"({"match": "j/clients", "trickle": 64, "tricklePauseMs": 400})"}),
                     .exitStatus  = 1,
                     .logs        = {BAD_DATA, INIT_FAIL},
                     .exitRequest = false,
                     .maxWall     = 5s});
        c.push_back({.name    = "S_Pad5MiB",
                     .apps    = {CLOSING, PANEL},
                     .extra   = faults({R"({"match": "j/clients", "padTo": 5242880})", R"({"match": "j/layers", "padTo": 5242880})"}),
                     .logs    = {"Parsed 2 apps from socket"},
                     .absent  = {BAD_DATA, NO_CLIENTS},
                     .maxWall = 15s});
        c.push_back({.name        = "S_GarbageClients",
                     .apps        = {CLOSING},
                     .extra       = faults({R"({"match": "j/clients", "garbage": true})"}),
                     .exitStatus  = 1,
                     .logs        = {BAD_DATA, INIT_FAIL},
                     .exitRequest = false,
                     .maxWall     = 5s});
        c.push_back(
            {.name   = "S_GarbageStatus",
             .apps   = {CLOSING},
             .extra  = R"("configProvider": "lua", )" + faults({R"({"match": "j/status", "garbage": "{\"configProvider\": \"lua\""})"}),
             .absent = {"Detected config provider", BAD_DATA},
             .check  = [](CFaultRun& run) {
                 EXPECT_EQ(run.fake().requestTimes("/dispatch closewindow address:").size(), 1u);
                 EXPECT_EQ(run.fake().requestTimes("/dispatch exit").size(), 1u);
             }});
        c.push_back({.name        = "S_ClientsObject",
                     .apps        = {CLOSING},
                     .extra       = faults({R"({"match": "j/clients", "reply": "{\"address\": \"0x1\"}"})"}),
                     .exitStatus  = 1,
                     .logs        = {BAD_DATA, INIT_FAIL},
                     .exitRequest = false,
                     .maxWall     = 5s});
        c.push_back({.name        = "S_ClientsStrings",
                     .apps        = {CLOSING},
                     .extra       = faults({R"({"match": "j/clients", "reply": "[\"0x1\", \"editor\"]"})"}),
                     .exitStatus  = 1,
                     .logs        = {BAD_DATA, INIT_FAIL},
                     .exitRequest = false,
                     .maxWall     = 5s});
        c.push_back({.name        = "S_LayersArray",
                     .apps        = {CLOSING, PANEL},
                     .extra       = faults({R"({"match": "j/layers", "reply": "[]"})"}),
                     .exitStatus  = 1,
                     .logs        = {BAD_DATA, INIT_FAIL},
                     .absent      = {"CApp::quit"},
                     .exitRequest = false,
                     .maxWall     = 5s,
                     .check       = [](CFaultRun& run) { EXPECT_TRUE(run.fake().requestTimes("/dispatch closewindow").empty()); }});
        c.push_back({.name   = "S_InvalidUtf8",
                     .apps   = {R"({"label": "ed", "windows": [{"class": "editor", "address": "0xbad", "titleHex": "6e6f746573ff"}]})"},
                     .extra  = faults({R"({"match": "j/clients", "invalidUtf8Titles": true})"}),
                     .logs   = {"Parsed 1 apps from socket", "CApp::quit: using close for editor"},
                     .absent = {BAD_DATA},
                     .check  = [](CFaultRun& run) {
                         EXPECT_EQ(run.fake().requestTimes("/dispatch closewindow address:0xbad").size(), 1u);
                         appsGone({"ed"})(run);
                     }});
        // The compositor carries a close out whatever it answers; the answer is only logged.
        c.push_back({.name  = "S_CloseReplyBad",
                     .apps  = {CLOSING},
                     .extra = faults({R"({"match": "/dispatch closewindow", "reply": "denied"})"}),
                     .logs  = {"Failed closing window editor: denied"}});
        c.push_back({.name    = "S_CloseIpcErr",
                     .apps    = {CLOSING},
                     .extra   = faults({R"({"match": "/dispatch closewindow", "silent": true})"}),
                     .logs    = {"Failed closing window editor: ipc err"},
                     .maxWall = 12s});
        c.push_back({.name      = "S_StaleLock",
                     .apps      = {CLOSING, R"({"label": "kid", "child": true})"},
                     .extra     = R"("lock": "{dead}\nwayland-1\n")",
                     .logs      = {"Can't get children: no instance??"},
                     .untracked = {"kid"}});
        // The program cannot tell a process that took over an ended app's pid from the app, so it trusts the
        // pids the compositor reports; what must hold is that it signals only those. A live stranger becomes a
        // tracked app (close request by address, then exactly one SIGTERM from the refresh once its window is
        // gone); an ended process is dropped once its window is gone, and nothing is ever sent to its pid.
        c.push_back({.name            = "S_StrangerPid",
                     .apps            = {R"({"label": "ed", "child": false, "windows": [{"class": "stranger", "pid": {sentinel}},
                                                                        {"class": "ghost", "pid": {dead}}]})"},
                     .logs            = {"App stranger with pid {sentinel} window was closed, but pid is alive. Sending SIGTERM."},
                     .absent          = {"pid {dead}", "signal failed"},
                     .sentinelTracked = true,
                     .check           = [](CFaultRun& run) {
                         EXPECT_EQ(run.sentinelSignals(), std::vector<int>{SIGTERM});
                         EXPECT_FALSE(run.sentinelAlive());
                     }});
        // Pids no signal may be sent to: 0 and -1 (our group, everyone), a negative pid (the sentinel's group),
        // and one that becomes the sentinel's when cut to 32 bits. Each is read as "no pid" (-1).
        c.push_back({.name   = "S_HostilePids",
                     .apps   = {R"({"label": "odd", "child": false, "windows": [{"class": "w0", "pid": 0}, {"class": "wm1", "pid": -1},
                                  {"class": "wneg", "pid": {-sentinel}}, {"class": "wbig", "pid": {sentinel+2^32}}],
                                  "layers": [{"namespace": "l0", "pid": 0}, {"namespace": "lm1", "pid": -1},
                                             {"namespace": "lneg", "pid": {-sentinel}}, {"namespace": "lbig", "pid": {sentinel+2^32}}]})"},
                     .logs   = {"Parsed 8 apps from socket", "CApp::quit: app l0 has invalid pid -1, skipping SIGTERM",
                                "CApp::quit: app lm1 has invalid pid -1, skipping SIGTERM",
                                "CApp::quit: app lneg has invalid pid -1, skipping SIGTERM",
                                "CApp::quit: app lbig has invalid pid -1, skipping SIGTERM"},
                     .absent = {"using SIGTERM", "Sending SIGTERM"},
                     .check  = [](CFaultRun& run) { EXPECT_EQ(run.fake().requestTimes("/dispatch closewindow").size(), 4u); }});
        // Records naming the program itself: never tracked, so it never asks itself to end.
        c.push_back(
            {.name = "S_OwnPid",
             .apps = {CLOSING, R"({"label": "selfie", "child": false, "windows": [{"class": "mirror", "pid": {self}, "onClose": "ignore"}],
                                       "layers": [{"namespace": "mirrorbar", "pid": {self}}]})"},
             .logs         = {"Parsed 1 apps from socket"},
             .untracked    = {"selfie"},
             .programFirst = true,
             .check        = [](CFaultRun& run) {
                 EXPECT_EQ(run.fake().requestTimes("/dispatch closewindow").size(), 1u) << "only the editor's";
             }});
        c.push_back(
            {.name  = "S_ForkAndExit",
             .apps  = {R"({"label": "daemon", "child": true, "forkAndExit": true, "windows": [{"class": "daemon", "onClose": "keep"}]})",
                       R"({"label": "dock", "forkAndExit": true, "layers": [{"namespace": "dock", "output": "HEADLESS-1"}]})"},
             .logs  = {"App daemon with pid", "window was closed, but pid is alive. Sending SIGTERM."},
             .check = [](CFaultRun& run) {
                 // The forks are what the compositor lists; each gets its one SIGTERM and ends with it.
                 EXPECT_EQ(run.fake().eventCount("daemon", "SIGTERM"), 1u);
                 EXPECT_GE(run.fake().eventCount("dock", "SIGTERM"), 1u);
                 EXPECT_LE(run.fake().eventCount("dock", "SIGTERM"), 2u);
             }});
        {
            std::vector<std::string> labels;
            const std::string        apps = manyApps(10, 100, 10, 20, labels);
            c.push_back({.name    = "S_Many",
                         .apps    = {apps},
                         .extra   = R"("requestIdleMs": 1)",
                         .ending  = FORCE_QUIT,
                         .logs    = {"Parsed 1200 apps from socket"},
                         .absent  = {BAD_DATA, NO_CLIENTS},
                         .maxWall = 30s,
                         .check   = [labels](CFaultRun& run) {
                             // The first round goes out once the overlay shows, over the loop's passes, and
                             // Force quit cuts it short at the next pass: no window is asked twice.
                             EXPECT_LE(run.fake().requestTimes("/dispatch closewindow").size(), 1000u);
                             appsGone(labels)(run);
                         }});
        }
        // More processes than descriptors: those beyond the pidfds' share are tracked by pid, and the
        // display, its buffers and the sockets still get theirs.
        {
            std::vector<std::string> apps;
            for (int i = 0; i < 1100; ++i)
                apps.push_back(fmt::format(
                    R"({{"label": "p{0}", "child": false, "windows": [{{"address": "0xf{0}", "class": "p{0}", "closeDelayMs": {1}}}]}})", i,
                    scaled(3000ms).count()));
            c.push_back({.name  = "S_ManyProcesses",
                         .apps  = {fmt::format("{}", fmt::join(apps, ",\n"))},
                         .extra = R"("requestIdleMs": 1)",
                         .before =
                             [](CFaultRun& run) {
                                 run.programPrefix = {"prlimit", "--nofile=1024"};
                             },
                         // Nothing to do while the overlay waits: that it shows at all is the point.
                         .during  = [](CFaultRun&) {},
                         .logs    = {"Parsed 1100 apps from socket", "are tracked by pid"},
                         .absent  = {NO_CLIENTS, "Couldn't get layers", "failed"},
                         .maxWall = 40s,
                         .check =
                             [](CFaultRun& run) {
                                 const auto            closes = run.fake().requestsStartingWith("/dispatch closewindow address:");
                                 std::set<std::string> asked(closes.begin(), closes.end());
                                 EXPECT_EQ(asked.size(), 1100u);
                             }});
        }
        // The compositor, as its lock file names it (here our sentinel), is never signalled: not by the first
        // close, the refresh, the re-close or Force quit. Its window is still asked through the compositor.
        c.push_back(
            // Its window answers close requests and stays: that app stays listed until Force quit, while the
            // layer goes from the list at the first refresh, since nothing more may be done for it.
            {.name      = "S_CompositorPid",
             .apps      = {CLOSING,
                           R"({"label": "comp", "child": false, "windows": [{"class": "compwin", "pid": {sentinel}, "onClose": "ignore"}],
                                            "layers": [{"namespace": "complayer", "pid": {sentinel}}]})"},
             .extra     = R"("lock": "{sentinel}\nwayland-1\n")",
             .during    = steps({awaitLog("Re-closing apps", 1, 20s)}),
             .ending    = FORCE_QUIT,
             .logs      = {"CAppState: compwin has pid {sentinel}, the compositor: it is listed, but never signalled"},
             .absent    = {"SIGTERM for compwin", "SIGTERM for complayer", "killing compwin", "killing complayer", "App compwin"},
             .maxWall   = 20s,
             .untracked = {"comp"},
             .check     = [](CFaultRun& run) {
                 EXPECT_GE(run.fake().requestTimes("/dispatch closewindow address:").size(), 3u) << "both windows, then compwin's again";
                 EXPECT_TRUE(run.sentinelAlive());
             }});
        // The compositor's own pid on a layer, whatever form its lock file has, or none: the socket names
        // the compositor too, so the layer gets no signal and the session lives on to its exit request.
        {
            const struct {
                std::string name, lock;
            } locks[] = {
                {"S_LockCrLf", "{pid}\\r\\nwayland-1\\r\\n"},
                {"S_LockBlankBefore", " {pid}\\nwayland-1\\n"},
                {"S_LockBlankAfter", "{pid} \\nwayland-1\\n"},
                {"S_LockPlus", "+{pid}\\nwayland-1\\n"},
                {"S_LockEmptyFirstLine", "\\n{pid}\\nwayland-1\\n"},
                {"S_LockOneLine", "{pid}"},
                {"S_LockThirdLine", "{pid}\\nwayland-1\\na newer field\\n"},
                {"S_LockHugeFirstLine", std::string(size_t{1} << 20, 'x') + "\\nwayland-1\\n"},
                {"S_LockMissing", ""},
            };
            const std::string PROTECTED = "CAppState: mislabelled has pid {compositor}, the compositor: it is listed, but never signalled";
            const std::string UNNAMED_BY_LOCK = "CAppState: the compositor's lock file does not name it";
            for (const auto& l : locks) {
                const bool named = !l.lock.starts_with('+') && !l.lock.starts_with('\\') && l.lock.contains("{pid}");
                c.push_back(
                    {.name  = l.name,
                     .apps  = {CLOSING,
                               R"({"label": "mis", "child": false, "layers": [{"namespace": "mislabelled", "pid": "{compositor}"}]})"},
                     .extra = l.lock.empty() ? "" : fmt::format(R"("lock": "{}")", l.lock),
                     .before =
                         [missing = l.lock.empty()](CFaultRun& run) {
                             if (missing) {
                                 ASSERT_TRUE(fs::remove(fs::path(run.fake().instanceDir()) / "korvane.lock"));
                             }
                         },
                     .logs      = named ? std::vector<std::string>{PROTECTED} : std::vector<std::string>{PROTECTED, UNNAMED_BY_LOCK},
                     .absent    = {"SIGTERM for mislabelled", "killing mislabelled", named ? UNNAMED_BY_LOCK : "cannot be named"},
                     .untracked = {"mis"},
                     .check     = [](CFaultRun& run) { EXPECT_EQ(run.fake().exitReason(), "exit-request"); }});
            }
        }
        // The exit request is sent last; an unanswered one costs its time-out and nothing else.
        c.push_back({.name    = "S_ExitUnanswered",
                     .apps    = {CLOSING},
                     .extra   = faults({R"({"match": "/dispatch exit", "silent": true})"}),
                     .maxWall = 12s});
        // A writer that never pauses long enough to end the reply, nor finishes it (a valid list, then 1 MiB of
        // blanks 16 bytes at a time): the reply is what came within one time-out, here the whole list.
        c.push_back({.name    = "S_TrickleForever",
                     .apps    = {CLOSING},
                     .extra   = faults({R"({"match": "j/clients", "trickle": 16, "tricklePauseMs": 20, "padTo": 1048576})"}),
                     .logs    = {"Parsed 1 apps from socket"},
                     .maxWall = 20s});
        c.push_back({.name = "S_BrokenStderr", .apps = {CLOSING, PANEL}, .brokenStderr = true, .check = appsGone({"ed", "bar"})});
        // Without a display the shutdown could be neither followed nor cancelled: nothing at all is sent.
        for (const bool unset : {true, false})
            c.push_back({.name = unset ? "S_NoDisplay" : "S_WrongDisplay",
                         .apps = {CLOSING, PANEL},
                         .before =
                             [unset](CFaultRun& run) {
                                 if (unset)
                                     run.programPrefix = {"/usr/bin/env", "-u", "WAYLAND_DISPLAY"};
                                 else
                                     run.programEnvironment = {"WAYLAND_DISPLAY=nowhere-9"};
                             },
                         .exitStatus = 1,
                         .logs       = {unset ? "cannot connect to the Wayland display (WAYLAND_DISPLAY unset)"
                                              : "cannot connect to the Wayland display nowhere-9: No such file or directory",
                                  "No overlay can be shown, so nothing was asked to close"},
                         .exitRequest = false,
                         .maxWall     = 5s,
                         .check =
                             [](CFaultRun& run) {
                                 EXPECT_EQ(run.fake().requests(), std::vector<std::string>{});
                                 for (const auto* label : {"ed", "bar"}) {
                                     EXPECT_TRUE(run.fake().isAlive(label)) << label;
                                     EXPECT_EQ(run.fake().eventCount(label, "SIGTERM"), 0u) << label;
                                 }
                             }});

        // ---- while the overlay waits ----
        c.push_back({.name        = "W_Vanish",
                     .apps        = {STAYING},
                     .during      = steps({control("vanish"), awaitLog(NO_CLIENTS, 2)}),
                     .ending      = CANCEL,
                     .exitStatus  = 2,
                     .exitRequest = false,
                     .check       = untouched("ed")});
        c.push_back({.name        = "W_CloseBeforeRead",
                     .apps        = {STAYING},
                     .during      = steps({addFault(R"({"closeBeforeRead": true})"), awaitLog(NO_CLIENTS, 2)}),
                     .ending      = CANCEL,
                     .exitStatus  = 2,
                     .exitRequest = false,
                     .check       = untouched("ed")});
        // A click waits for the blocked exchange to end, then the loop handles it.
        c.push_back({.name        = "W_Silent",
                     .apps        = {STAYING},
                     .during      = steps({addFault(R"({"match": "j/clients", "silent": true})"), awaitLog(NO_CLIENTS)}),
                     .ending      = CANCEL,
                     .exitStatus  = 2,
                     .exitRequest = false,
                     .maxWall     = 25s,
                     .check       = untouched("ed")});
        c.push_back({.name        = "W_TrickleForever",
                     .apps        = {STAYING},
                     .during      = steps({addFault(R"({"match": "j/clients", "trickle": 16, "tricklePauseMs": 20, "padTo": 1048576})"),
                                           moreRequests("j/clients", 1)}),
                     .ending      = CANCEL,
                     .exitStatus  = 2,
                     .exitRequest = false,
                     .maxWall     = 25s,
                     .check       = untouched("ed")});
        // Full chunks now and then that never make a whole reply (8 KiB every 2 s of 1 MiB): the exchange
        // ends at its deadline, and Cancel, clicked while it reads, acts right after.
        c.push_back({.name        = "W_EndlessReply",
                     .apps        = {STAYING},
                     .during      = steps({addFault(R"({"match": "j/clients", "trickle": 8192, "tricklePauseMs": 2000, "padTo": 1048576})"),
                                           moreRequests("j/clients", 1)}),
                     .ending      = CANCEL,
                     .exitStatus  = 2,
                     .logs        = {"Couldn't get clients from socket: Korvane IPC didn't respond in time"},
                     .exitRequest = false,
                     .maxWall     = 20s,
                     .check       = untouched("ed")});
        c.push_back({.name    = "W_Exact8192",
                     .apps    = {STAYING},
                     .during  = steps({addFault(R"({"match": "j/clients", "exact8192": true})"), awaitLog(NO_CLIENTS)}),
                     .ending  = FORCE_QUIT,
                     .maxWall = 25s,
                     .check   = killed({"ed"})});
        c.push_back(
            {.name   = "W_Truncate",
             .apps   = {STAYING},
             .during = steps({addFault(R"({"match": "j/clients", "truncate": 40, "nth": 1})"), awaitLog(BAD_DATA), exitApp("ed")})});
        c.push_back({.name   = "W_Trickle",
                     .apps   = {STAYING},
                     .during = steps({addFault(R"({"match": "j/clients", "trickle": true})"), moreRequests("j/clients", 3), exitApp("ed")}),
                     .absent = {BAD_DATA, NO_CLIENTS},
                     .maxWall = 15s});
        c.push_back({.name    = "W_Pad5MiB",
                     .apps    = {STAYING},
                     .during  = steps({addFault(R"({"match": "j/clients", "padTo": 5242880, "padWith": "windows"})"),
                                       moreRequests("j/clients", 3), exitApp("ed")}),
                     .absent  = {BAD_DATA, NO_CLIENTS},
                     .maxWall = 20s});
        c.push_back(
            {.name   = "W_Garbage",
             .apps   = {STAYING},
             .during = steps({addFault(R"({"match": "j/clients", "garbage": true, "nth": 1})"), awaitLog(BAD_DATA), exitApp("ed")})});
        c.push_back({.name   = "W_ClientsObject",
                     .apps   = {STAYING},
                     .during = steps({addFault(R"({"match": "j/clients", "reply": "{\"address\": \"0x1\"}", "nth": 1})"),
                                      awaitLog(BAD_DATA), exitApp("ed")})});
        // Valid JSON that lists no window: the editor's window counts as gone while its process lives.
        c.push_back({.name   = "W_ClientsStrings",
                     .apps   = {STAYING},
                     .during = addFault(R"({"match": "j/clients", "reply": "[\"0x1\", \"editor\"]"})"),
                     .logs   = {"App editor with pid", "window was closed, but pid is alive. Sending SIGTERM."},
                     .check  = [](CFaultRun& run) { EXPECT_EQ(run.fake().eventCount("ed", "SIGTERM"), 1u); }});
        c.push_back({.name   = "W_InvalidUtf8",
                     .apps   = {STAYING},
                     .during = steps(
                         {addFault(R"({"match": "j/clients", "invalidUtf8Titles": true})"), moreRequests("j/clients", 3), exitApp("ed")}),
                     .absent = {BAD_DATA}});
        // The panel outlives its SIGTERM and ends only once no refresh can succeed, so that it stays listed
        // however many refreshes came before the directory went: Force quit still reaches for it.
        c.push_back(
            {.name        = "W_RuntimeDirGone",
             .apps        = {STAYING, PANEL_IGNORING_SIGTERM},
             .during      = steps({[](CFaultRun& run) { ASSERT_TRUE(run.removeRuntimeDir()); }, awaitLog(NO_CLIENTS, 1), exitApp("bar"),
                                   [](CFaultRun& run) { ASSERT_TRUE(run.fake().waitForAppExit("bar", scaled(5s))); }, oneMoreLog(NO_CLIENTS)}),
             .ending      = FORCE_QUIT,
             .logs        = {"CApp::kill: killing bar"},
             .exitRequest = false,
             .check       = killed({"ed"})});
        // The apps lose their compositor and end; every refresh fails, so the list stays until Cancel.
        c.push_back({.name        = "W_Die",
                     .apps        = {STAYING},
                     .during      = steps({control("die"), awaitLog(NO_CLIENTS, 2)}),
                     .ending      = CANCEL,
                     .exitStatus  = 2,
                     .exitRequest = false});
        c.push_back(
            {.name = "W_IgnoreSigterm",
             .apps =
                 {R"({"label": "stubborn", "child": false, "onSigterm": "ignore", "windows": [{"class": "stubborn", "onClose": "ignore"}]})",
                  R"({"label": "panel", "child": false, "onSigterm": "ignore", "layers": [{"namespace": "panel", "output": "HEADLESS-1", "level": 2}]})",
                  R"({"label": "daemon", "child": true, "onSigterm": "ignore"})"},
             .extra   = faults({R"({"match": "/dispatch closewindow", "from": 2, "reply": "denied"})"}),
             .during  = awaitLog("Re-closing apps", 1, 20s),
             .ending  = FORCE_QUIT,
             .logs    = {"Failed closing window stubborn: denied"},
             .maxWall = 20s,
             .check   = [](CFaultRun& run) {
                 const auto closes = run.fake().requestTimes("/dispatch closewindow");
                 ASSERT_GE(closes.size(), 2u);
                 EXPECT_GE(closes[1] - closes[0], 4.6);
                 EXPECT_LE(closes[1] - closes[0], scaled(7s).count() / 1000.0);
                 // The first close, the refresh (its process has no window), the re-close.
                 EXPECT_GE(run.fake().eventCount("panel", "SIGTERM"), 3u);
                 // The first close and the re-close: a child process is never signalled by the refresh.
                 EXPECT_GE(run.fake().eventCount("daemon", "SIGTERM"), 2u);
                 EXPECT_EQ(run.fake().eventCount("stubborn", "SIGTERM"), 0u);
                 killed({"stubborn", "panel", "daemon"})(run);
             }});
        // One process with 2000 windows: its re-close round is spread over passes like any other, so Cancel
        // clicked as the round starts acts at the next pass, and the rest of the round is never sent. Counted
        // from the moment the click has gone: the pointer's way to the button takes a while of its own.
        {
            const auto               atClick = std::make_shared<size_t>(0);
            std::vector<std::string> windows(2000, R"({"onClose": "ignore"})");
            c.push_back({.name  = "W_OneProcessManyWindows",
                         .apps  = {fmt::format(R"({{"label": "big", "child": false, "windows": [{}]}})", fmt::join(windows, ", "))},
                         .extra = R"("requestIdleMs": 1)",
                         .during =
                             [atClick](CFaultRun& run) {
                                 ASSERT_TRUE(run.fake().waitForRequest("/dispatch closewindow", scaled(30s), 2001))
                                     << "the round has begun";
                                 ASSERT_TRUE(run.clickCancel());
                                 *atClick = run.fake().requestsStartingWith("/dispatch closewindow").size();
                                 ASSERT_LT(*atClick, 4000u) << "the whole round went before the click: this row would show nothing";
                             },
                         .exitStatus  = 2,
                         .exitRequest = false,
                         .maxWall     = 30s,
                         .check =
                             [atClick](CFaultRun& run) {
                                 const size_t after = run.fake().requestsStartingWith("/dispatch closewindow").size() - *atClick;
                                 EXPECT_LT(after, 500u) << "close requests sent after the click";
                             }});
        }
        // The event loop ends, the program exits 0 and sends no exit request, since the shutdown was neither
        // finished nor confirmed. The apps already asked to close have been asked; nothing is killed.
        // The display gone: the shutdown can be neither followed nor cancelled, so it stops unfinished, says so,
        // and fails; a countdown under way is not carried out blind.
        c.push_back({.name        = "W_SwayKilled",
                     .apps        = {STAYING},
                     .during      = [](CFaultRun& run) { run.sway().kill(); },
                     .exitStatus  = 1,
                     .logs        = {DISPLAY_LOST + ": the shutdown stops unfinished"},
                     .exitRequest = false,
                     .check       = untouched("ed")});
        c.push_back({.name = "W_SwayKilledDuringCountdown",
                     .apps = {STAYING},
                     .before =
                         [](CFaultRun& run) {
                             run.programOptions = {"--force-after", "60"};
                         },
                     .during      = [](CFaultRun& run) { run.sway().kill(); },
                     .exitStatus  = 1,
                     .logs        = {DISPLAY_LOST + " before the countdown's end: the shutdown stops unfinished"},
                     .exitRequest = false,
                     .check       = untouched("ed")});
        // An editor still writing its files after its last window went is left to finish; a tray app that
        // lingers without a window gets its one SIGTERM once it has lived 3 s without any.
        c.push_back(
            {.name = "W_WritesAfterWindow",
             .apps = {R"({"label": "writer", "child": false, "exitDelayMs": 1500, "windows": [{"address": "0xed", "class": "writer"}]})",
                      R"({"label": "tray", "child": false, "windows": [{"address": "0x77", "class": "tray", "onClose": "keep"}]})"},
             .during =
                 [](CFaultRun& run) {
                     ASSERT_TRUE(run.fake().waitForEvent("tray", "SIGTERM", scaled(10s)));
                     const double now    = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
                     const auto   closed = run.fake().requestTimes("/dispatch closewindow address:0x77");
                     ASSERT_EQ(closed.size(), 1u);
                     EXPECT_LE(now - closed[0], scaled(3500ms).count() / 1000.0) << "the lingering app's SIGTERM came late";
                 },
             .check =
                 [](CFaultRun& run) {
                     EXPECT_EQ(run.fake().eventCount("writer", "SIGTERM"), 0u) << "the writer was cut short";
                     EXPECT_EQ(run.fake().eventCount("writer", "EXIT"), 1u);
                     EXPECT_EQ(run.fake().eventCount("tray", "SIGTERM"), 1u);
                 }});
        return c;
    }

    void PrintTo(const SFaultCase& c, std::ostream* os) {
        *os << c.name;
    }

    class CFaultTable : public ::testing::TestWithParam<SFaultCase> {};

    TEST_P(CFaultTable, Outcome) {
        const SFaultCase& c = GetParam();
        CFaultRun         run;
        auto              started = run.start(c.apps, c.extra, c.programFirst);
        ASSERT_TRUE(started) << started.error();
        if (c.before) {
            c.before(run);
            ASSERT_FALSE(HasFatalFailure());
        }
        auto program = run.startProgram(c.brokenStderr);
        ASSERT_TRUE(program) << program.error();

        if (c.during || c.ending != ENDS_BY_ITSELF) {
            ASSERT_TRUE(run.waitForOverlay()) << run.log();
            if (c.during) {
                c.during(run);
                ASSERT_FALSE(HasFatalFailure());
            }
            if (c.ending == FORCE_QUIT) {
                ASSERT_TRUE(run.clickForceQuit());
            } else if (c.ending == CANCEL) {
                ASSERT_TRUE(run.clickCancel());
            }
        }

        // Wait past the bound, so that a slow run reports how slow it was.
        const auto status = run.waitForExit(scaled(c.maxWall + 20s));
        ASSERT_TRUE(status) << "still running\n" << run.log();
        EXPECT_LT(*status, 128) << "ended by signal " << *status - 128;
        EXPECT_EQ(*status, c.exitStatus);
        EXPECT_LE(run.wallTime(), scaled(c.maxWall));

        const std::string log = run.log();
        for (const auto& needle : c.logs)
            EXPECT_NE(log.find(run.expand(needle)), std::string::npos) << "missing: " << run.expand(needle);
        for (const auto& needle : c.absent)
            EXPECT_EQ(log.find(run.expand(needle)), std::string::npos) << "unexpected: " << run.expand(needle);

        const auto requests = run.fake().requests();
        const bool exitRequest =
            std::ranges::any_of(requests, [](const auto& r) { return r == "/dispatch exit" || r == "/dispatch kx.dsp.exit()"; });
        EXPECT_EQ(exitRequest, c.exitRequest);

        expectNoStraySignals(run, c.untracked, c.sentinelTracked);

        if (c.check) c.check(run);
        if (HasFailure()) ADD_FAILURE() << "program log:\n" << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
    }

    INSTANTIATE_TEST_SUITE_P(Table, CFaultTable, ::testing::ValuesIn(cases()), [](const auto& info) { return info.param.name; });
} // namespace
