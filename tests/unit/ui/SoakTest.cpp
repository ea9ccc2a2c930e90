// SPDX-License-Identifier: MIT
// The soak over the controller: seeded, generated shutdowns run against the stand-in compositor (real
// processes, real socket) with the test backend's virtual clock, each followed by the program's promises,
// judged from the stand-in's records and from what the soak itself did:
// - no signal reaches a process outside the tracked set (the bystander), nor the compositor;
// - no app is killed (gone without its EXIT line) unless Force quit was pressed or the countdown ran out;
// - no close request reaches a window whose app has a question open or was kept open, unless its row's
//   Close was pressed, nor any window while the user is at the apps;
// - at most one SIGTERM per process;
// - the exit request is sent if and only if every app has gone and nobody cancelled, within two ticks of
//   the stand-in no longer listing any of them;
// - the loop ends within 15 s (100 ticks) of the last app's end or of Cancel.
//
// ZORB_SOAK_SEED=N runs that one seed; ZORB_SOAK_SECONDS=N runs seeds from ZORB_SOAK_FIRST (default: from
// the clock) for N seconds (default 60 under CI, else 15). A failing seed prints one line to run it again.

#include "StateTest.hpp"
#include "TestBackend.hpp"

#include "core/Globals.hpp"
#include "ipc/KorvaneIPC.hpp"
#include "ui/MonitorState.hpp"
#include "ui/ProgressTick.hpp"
#include "ui/UI.hpp"

#include <zorbtoolkit/Keys.hpp>

#include <map>
#include <random>
#include <set>

using namespace StateTest;
using namespace UiTest;
using Zorbutils::Memory::makeShared;

namespace {
    using Clock = std::chrono::steady_clock;

    enum eKind : uint8_t {
        EXITS,      // closes when asked
        IGNORES,    // answers "ok" and stays; ignores SIGTERM
        ASKS_EXIT,  // asks; its user then chooses not to save
        ASKS_KEEP,  // asks; its user then chooses Cancel in the dialog
        ASKS_STACK, // one more dialog for every close request
        LINGERS,    // its window goes, its process stays
        WORKS_ON,   // still works for a while after its window went
        DIES,       // ignores the close request, ends by itself at a random moment
        CHILD,      // a child of the compositor
        LAYER,      // a layer surface only
        ZOMBIE,     // ends once closed; its parent never reaps it
        FORKS,      // its first process forks and exits; the fork holds the window
        KIND_COUNT,
    };

    constexpr const char* KIND_NAMES[] = {"exits",    "ignores", "asks-exit", "asks-keep", "asks-stack", "lingers",
                                          "works-on", "dies",    "child",     "layer",     "zombie",     "forks"};

    struct SApp {
        std::string label;
        eKind       kind;
        std::string address;
        int         answerAtTick     = -1; // ASKS_EXIT, ASKS_KEEP: when its user answers; DIES: when it ends
        size_t      closePresses     = 0;  // its row's Close
        bool        forceQuitPressed = false;
    };

    // What the soak did, in order, for a failing seed's report.
    struct SRun {
        uint64_t                 seed = 0;
        std::vector<SApp>        apps;
        std::vector<std::string> acts;
        bool                     countdown = false, cancelled = false, forceQuit = false, countdownEnded = false;
        // Real (monotonic) times between which the user was at the apps.
        std::vector<std::pair<double, double>> atTheApps;
        int                                    lastGoneTick = -1, endedTick = -1, cancelTick = -1;
        // When each tick began (real, monotonic): requests are placed among the acts by it.
        std::vector<double> tickTimes;
        // How many apps the program's state held after each tick.
        std::vector<size_t> appsAfterTick;
        // The loop ended in a pass run for an act (a process's end may wake it then), not at a tick.
        bool endedInAct = false;
    };

    // The tick during which this real time fell.
    int tickAt(const SRun& run, double time) {
        return static_cast<int>(std::ranges::upper_bound(run.tickTimes, time) - run.tickTimes.begin());
    }

    double monotonicNow() {
        return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
    }

    // Gone for the kernel, or a zombie nobody reaps: either way it runs no more.
    bool processEnded(pid_t pid) {
        // Read with read(2): a process that ends during the read makes it fail with ESRCH, which a stream
        // would throw for.
        const int fd = ::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return true;
        char          buffer[1024];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        ::close(fd);
        if (got <= 0) return true;
        const std::string_view text(buffer, static_cast<size_t>(got));
        const size_t           close = text.rfind(')');
        return close != std::string_view::npos && close + 2 < text.size() && text[close + 2] == 'Z';
    }

    // The processes of the apps: each START but the bystander's and those of the processes an app forked
    // from (a zombie's holder, which lives on without a window, is no app).
    std::vector<FakeKorvane::SAppEvent> appStarts(const std::vector<FakeKorvane::SAppEvent>& events) {
        std::set<std::string> forkedFrom;
        for (const auto& e : events)
            if (e.event == "START" && e.detail.starts_with("forked-from ")) forkedFrom.insert(e.detail.substr(12));
        std::vector<FakeKorvane::SAppEvent> starts;
        for (const auto& e : events)
            if (e.event == "START" && e.label != "bystander" && !forkedFrom.contains(std::to_string(e.pid))) starts.push_back(e);
        return starts;
    }

    class CSoakTest : public CStateTest {
    protected:
        void TearDown() override {
            g_ui.reset();
            backend.reset();
            CStateTest::TearDown();
        }

        // One generated shutdown; the first broken promise, or nothing.
        std::optional<std::string> runSeed(uint64_t seed, SRun& run);

        std::string scenarioFor(std::mt19937_64& rng, SRun& run);
        void        act(std::mt19937_64& rng, SRun& run, int tick);
        // After the acts: Cancel or Force quit, from the list.
        void lastWord(std::mt19937_64& rng, SRun& run, int tick);
        // Every app's processes have ended, and the stand-in lists no window or layer of them.
        bool                       standInListsNone(const SRun& run);
        bool                       processesEnded() const;
        std::optional<std::string> judge(const SRun& run);

        static bool programSeesAsking(const std::string& label) {
            return std::ranges::any_of(getState()->apps,
                                       [&](const auto& app) { return app->appClass == label && app->activity == APP_ASKING; });
        }

        CSharedPointer<SAppListApp> row(const std::string& label) const {
            if (!g_ui || g_ui->overlays().empty()) return nullptr;
            const auto& tree = g_ui->overlays().front()->tree;
            for (size_t i = 0; i < tree.rowCount(); ++i)
                if (const auto r = tree.row(i); r && r->classText && r->classText->text() == label) return r;
            return nullptr;
        }

        // The overlay's own Force quit or Cancel on the first output, whichever face it shows (a row's Force
        // quit has the same label).
        CSharedPointer<Zorbtoolkit::CButtonElement> endButton(bool forceQuit) const {
            if (!g_ui || g_ui->overlays().empty()) return nullptr;
            const auto& o = *g_ui->overlays().front();
            if (o.shown->face.kind == FACE_BAR) return forceQuit ? o.bar.forceQuitButton : o.bar.cancelButton;
            return forceQuit ? o.tree.forceQuitButton : o.tree.cancelButton;
        }

        CSharedPointer<CTestBackend> backend;
    };

    template <typename T> T pick(std::mt19937_64& rng, T low, T high) {
        return std::uniform_int_distribution<T>(low, high)(rng);
    }

    bool chance(std::mt19937_64& rng, double p) {
        return std::bernoulli_distribution(p)(rng);
    }

    std::string CSoakTest::scenarioFor(std::mt19937_64& rng, SRun& run) {
        std::vector<std::string> apps;
        const int                count = pick(rng, 1, 5);
        for (int i = 0; i < count; ++i) {
            SApp app;
            app.kind                 = static_cast<eKind>(pick<int>(rng, 0, KIND_COUNT - 1));
            app.label                = fmt::format("a{}-{}", i, KIND_NAMES[app.kind]);
            app.address              = fmt::format("0x{:x}", 0xa000 + i);
            const std::string window = fmt::format(R"("address": "{}", "class": "{}", "title": "document {}")", app.address, app.label, i);
            std::string       text;
            switch (app.kind) {
            case EXITS:
                text = fmt::format(R"({{"label": "{}", "child": false, "windows": [{{{}}}]}})", app.label, window);
                break;
            case IGNORES:
                text = fmt::format(R"({{"label": "{}", "child": false, "onSigterm": "ignore", "windows": [{{{}, "onClose": "ignore"}}]}})",
                                   app.label, window);
                break;
            case ASKS_EXIT:
            case ASKS_KEEP:
            case ASKS_STACK:
                text =
                    fmt::format(R"({{"label": "{}", "child": false, "windows": [{{{}, "onClose": "{}", "askTitle": "Save changes?"}}]}})",
                                app.label, window, app.kind == ASKS_STACK ? "ask-stack" : "ask");
                app.answerAtTick = app.kind == ASKS_STACK ? -1 : pick(rng, 2, 100);
                break;
            case LINGERS:
                text = fmt::format(R"({{"label": "{}", "child": false, "windows": [{{{}, "onClose": "keep"}}]}})", app.label, window);
                break;
            case WORKS_ON:
                text = fmt::format(R"({{"label": "{}", "child": false, "exitDelayMs": {}, "windows": [{{{}}}]}})", app.label,
                                   pick(rng, 10, 300), window);
                break;
            case DIES:
                text = fmt::format(R"({{"label": "{}", "child": false, "windows": [{{{}, "onClose": "ignore"}}]}})", app.label, window);
                app.answerAtTick = pick(rng, 1, 120);
                break;
            case CHILD:
                text = fmt::format(R"({{"label": "{}", "windows": [{{{}}}]}})", app.label, window);
                break;
            case LAYER:
                text = fmt::format(R"({{"label": "{}", "child": false, "layers": [{{"namespace": "{}", "output": "OUT-1", "level": 2}}]}})",
                                   app.label, app.label);
                break;
            case ZOMBIE:
                text = fmt::format(R"({{"label": "{}", "child": false, "zombie": true, "windows": [{{{}}}]}})", app.label, window);
                break;
            case FORKS:
                text = fmt::format(R"({{"label": "{}", "child": false, "forkAndExit": true, "windows": [{{{}}}]}})", app.label, window);
                break;
            case KIND_COUNT:
                break;
            }
            apps.push_back(text);
            run.apps.push_back(app);
        }
        // Tracked by nobody: no record names it.
        apps.push_back(R"({"label": "bystander", "child": false})");
        return fmt::format(R"("outputs": ["OUT-1"], "apps": [{}])", fmt::join(apps, ", "));
    }

    // One of the user's acts (or the world's: a fault, an output), now and then.
    void CSoakTest::act(std::mt19937_64& rng, SRun& run, int tick) {
        for (auto& app : run.apps) {
            if (app.answerAtTick != tick) continue;
            if (app.kind == DIES) {
                if (fake().exitApp(app.label)) run.acts.push_back(fmt::format("{}: {} ends", tick, app.label));
            } else if (!programSeesAsking(app.label))
                // A user answers a question once it is there to see; a question answered before the program
                // ever saw it would look to it like an app that ignored its close request.
                ++app.answerAtTick;
            else if (fake().answerQuestion(app.label, app.kind == ASKS_EXIT))
                run.acts.push_back(fmt::format("{}: {} answers {}", tick, app.label, app.kind == ASKS_EXIT ? "close" : "keep"));
        }
        if (!chance(rng, 0.06)) return;
        const auto window = backend->windowOn("OUT-1");
        if (!window || !g_ui || g_ui->overlays().empty()) return;
        const auto& overlay = *g_ui->overlays().front();
        const auto  face    = overlay.shown->face.kind;
        const int   what    = pick(rng, 0, 99);
        const auto  doneAct = [&](std::string text) { run.acts.push_back(fmt::format("{}: {}", tick, std::move(text))); };
        if (what < 35 && face == FACE_FULL) {
            // A row's button.
            auto&      app = run.apps[pick<size_t>(rng, 0, run.apps.size() - 1)];
            const auto r   = row(app.label);
            if (!r) return;
            const int button = pick(rng, 0, 2);
            if (button == 0 && r->closeButton && window->click(r->closeButton.get())) {
                ++app.closePresses;
                doneAct("Close on " + app.label);
            } else if (button == 1 && r->forceQuitButton && window->click(r->forceQuitButton.get())) {
                app.forceQuitPressed = true;
                doneAct("Force quit on " + app.label);
            } else if (button == 2 && r->showButton && window->click(r->showButton.get()))
                doneAct("Show on " + app.label);
        } else if (what < 55 && face == FACE_BAR) {
            if (const auto b = window->button("Show list"); b && window->click(b.get())) {
                if (!run.atTheApps.empty() && run.atTheApps.back().second == 0) run.atTheApps.back().second = monotonicNow();
                doneAct("Show list");
            }
        } else if (what < 70 && face == FACE_FULL) {
            // The veil, beside the panel.
            window->clickAt({10, 10});
            if (backend->resume(0)) run.endedInAct = true;
            if (g_ui && !g_ui->overlays().empty() && g_ui->overlays().front()->shown->face.kind == FACE_BAR) {
                if (run.atTheApps.empty() || run.atTheApps.back().second != 0) run.atTheApps.push_back({monotonicNow(), 0});
                doneAct("veil");
            }
        } else if (what < 80) {
            window->pressKey(Zorbtoolkit::KEYSYM_TAB);
            doneAct("Tab");
        } else if (what < 85) {
            if (chance(rng, 0.5))
                backend->addOutput(fmt::format("OUT-{}", tick));
            else
                for (const auto& o : g_ui->overlays())
                    if (o->outputName != "OUT-1") {
                        backend->removeOutput(o->outputName);
                        break;
                    }
            doneAct("an output comes or goes");
        } else if (what < 92) {
            static constexpr const char* FAULTS[] = {
                R"({"match": "j/clients", "nth": 1, "garbage": true})",
                R"({"match": "j/clients", "nth": 1, "delayMs": 30})",
                R"({"match": "j/clients", "nth": 1, "closeAfterRead": true})",
                R"({"match": "/dispatch closewindow", "nth": 1, "garbage": true})",
                R"({"match": "j/clients", "nth": 1, "truncate": 20})",
            };
            const char* fault = FAULTS[pick<size_t>(rng, 0, std::size(FAULTS) - 1)];
            if (fake().addFault(fault)) doneAct(std::string("fault ") + fault);
        } else if (what < 94) {
            if (const auto b = endButton(false); b && window->click(b.get())) {
                run.cancelled  = true;
                run.cancelTick = tick;
                doneAct("Cancel");
            }
        } else if (what < 95) {
            if (const auto b = endButton(true); b && window->click(b.get())) {
                run.forceQuit = true;
                doneAct("Force quit");
            }
        }
    }

    void CSoakTest::lastWord(std::mt19937_64& rng, SRun& run, int tick) {
        if (!g_ui || g_ui->overlays().empty()) return;
        if (g_ui->overlays().front()->shown->face.kind == FACE_BAR) {
            const auto window = backend->windowOn("OUT-1");
            if (!window || !window->click(window->button("Show list").get())) return;
            if (!run.atTheApps.empty() && run.atTheApps.back().second == 0) run.atTheApps.back().second = monotonicNow();
            if (backend->resume(0)) {
                run.endedInAct = true;
                return;
            }
        }
        const bool cancel = chance(rng, 0.5);
        const auto window = backend->windowOn("OUT-1");
        const auto button = window ? endButton(!cancel) : nullptr;
        if (!button || !window->click(button.get())) return;
        run.acts.push_back(fmt::format("{}: last word {}", tick, cancel ? "Cancel" : "Force quit"));
        (cancel ? run.cancelled : run.forceQuit) = true;
        if (cancel) run.cancelTick = tick;
    }

    bool CSoakTest::processesEnded() const {
        for (const auto& e : appStarts(fake().signals()))
            if (!processEnded(e.pid)) return false;
        return true;
    }

    bool CSoakTest::standInListsNone(const SRun& run) {
        if (!processesEnded()) return false;
        const auto clients = KorvaneIPC::getFromSocket("j/clients");
        const auto layers  = KorvaneIPC::getFromSocket("j/layers");
        if (!clients || !layers) return false;
        for (const auto& app : run.apps)
            if (clients->find(fmt::format("\"{}\"", app.label)) != std::string::npos ||
                layers->find(fmt::format("\"{}\"", app.label)) != std::string::npos)
                return false;
        return true;
    }

    std::optional<std::string> CSoakTest::runSeed(uint64_t seed, SRun& run) {
        run.seed = seed;
        std::mt19937_64 rng(seed);
        resetState();
        clearLog();
        // The tick's count lives as long as the process: each run starts as a new program would.
        ticksSinceReclose() = 0;
        if (!startFake(scenarioFor(rng, run))) return "the stand-in did not start";
        if (!getState()->init()) return "init failed";
        backend = makeShared<CTestBackend>();
        backend->addOutput("OUT-1");
        SUISettings settings;
        settings.topLabel = "Shutting down...";
        if (chance(rng, 0.3)) {
            run.countdown        = true;
            settings.forceQuitAt = backend->now() + std::chrono::milliseconds(150 * pick(rng, 10, 150));
        }
        g_ui = makeShared<CUI>(settings);
        backend->allowTimers(0);
        if (!g_ui->run(backend)) return "the controller did not run";

        constexpr int MAX_TICKS = 160, LAST_WORD = 100;
        // Every app may have gone before the first tick: their ends wake the loop, which then exits at once.
        bool ended = backend->terminated();
        if (ended) {
            run.endedTick    = 0;
            run.lastGoneTick = processesEnded() ? 0 : -1;
        }
        for (int tick = 1; tick <= MAX_TICKS + LAST_WORD && !ended; ++tick) {
            run.tickTimes.push_back(monotonicNow());
            if (tick <= MAX_TICKS) act(rng, run, tick);
            if (tick == MAX_TICKS && !run.cancelled) lastWord(rng, run, tick);
            ended = run.endedInAct;
            // One progress tick, with whatever other timer falls due before it: each tick but the last arms
            // the next one.
            const auto armed = [&] {
                return std::ranges::count(backend->timerIntervals, std::chrono::nanoseconds(CUI::PROGRESS_TICK_INTERVAL));
            };
            const auto before = armed();
            for (int timers = 0; !ended && armed() == before; ++timers) {
                if (timers == 100) {
                    std::vector<long> intervals;
                    for (const auto i : backend->timerIntervals)
                        intervals.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(i).count()));
                    return fmt::format("no progress tick after tick {} (timers armed, ms: {}; fired {})", tick - 1,
                                       fmt::join(intervals, " "), backend->timersFired);
                }
                ended = backend->resume(1);
            }
            advanceClock(150ms);
            run.appsAfterTick.push_back(getState()->apps.size());
            if (ended) {
                run.endedTick = tick;
                // The program may have seen the last app go before the soak looked.
                if (run.lastGoneTick < 0 && processesEnded()) run.lastGoneTick = tick;
                break;
            }
            // Give the apps a moment of real time to act on what they were sent.
            sleepFor(2ms);
            if (run.lastGoneTick < 0 && standInListsNone(run)) {
                run.lastGoneTick = tick;
                // A tick here is a few milliseconds of real time: what the system still does about the
                // ended processes (reaping them) is given real time before the ticks that count go on.
                sleepFor(50ms);
            }
        }
        if (!ended) return fmt::format("the loop still ran {} ticks after the user's last word", LAST_WORD);
        run.countdownEnded = settings.forceQuitAt && backend->now() >= *settings.forceQuitAt;
        // Processes that were sent something have a moment to record it.
        sleepFor(50ms);
        return judge(run);
    }

    std::optional<std::string> CSoakTest::judge(const SRun& run) {
        const auto events   = fake().signals();
        const auto requests = fake().requestRecords();
        // Nothing for the bystander, nothing that ended the compositor but the exit request.
        for (const auto& e : events)
            if (e.label == "bystander" && e.event.starts_with("SIG")) return "the bystander got " + e.event;
        if (fake().hasExited() && fake().exitReason() != "exit-request") return "the compositor ended by " + fake().exitReason();

        // Killed: a process that started and has gone without its EXIT line.
        std::map<pid_t, std::string> started;
        std::set<pid_t>              exited;
        std::map<pid_t, size_t>      sigterms;
        for (const auto& e : events) {
            if (e.event == "START") started[e.pid] = e.label;
            if (e.event == "EXIT") exited.insert(e.pid);
            if (e.event == "SIGTERM") ++sigterms[e.pid];
        }
        for (const auto& [pid, count] : sigterms)
            if (count > 1) return fmt::format("{} (pid {}) got {} SIGTERMs", started[pid], pid, count);
        const bool killingAllowed = run.forceQuit || run.countdownEnded;
        for (const auto& [pid, label] : started) {
            if (exited.contains(pid) || (::kill(pid, 0) == 0 || errno != ESRCH)) continue;
            const auto app = std::ranges::find(run.apps, label, &SApp::label);
            if (app == run.apps.end()) return fmt::format("{} (pid {}) was killed", label, pid);
            if (!killingAllowed && !app->forceQuitPressed) return fmt::format("{} (pid {}) was killed without Force quit", label, pid);
        }

        // Close requests: one for an asking app (plus its row's Close presses), none while at the apps.
        for (const auto& app : run.apps) {
            if (app.kind != ASKS_EXIT && app.kind != ASKS_KEEP && app.kind != ASKS_STACK) continue;
            std::vector<int> closes;
            for (const auto& r : requests)
                if (r.text == "/dispatch closewindow address:" + app.address) closes.push_back(tickAt(run, r.time));
            if (closes.size() > 1 + app.closePresses)
                return fmt::format("{} was asked to close {} times with a question open or kept open ({} Close presses), at ticks {}",
                                   app.label, closes.size(), app.closePresses, fmt::join(closes, ", "));
        }
        for (const auto& [from, to] : run.atTheApps)
            for (const auto& r : requests)
                if (r.text.starts_with("/dispatch closewindow") && r.time > from && (to == 0 || r.time < to))
                    return fmt::format("a close request while the user was at the apps: {}", r.text);

        // The end: the exit request if and only if every app went and nobody cancelled.
        const bool exitSent       = std::ranges::any_of(requests, [](const auto& r) { return r.text == "/dispatch exit"; });
        const bool cancelledFirst = run.cancelled && (run.lastGoneTick < 0 || run.cancelTick <= run.lastGoneTick + 1);
        if (cancelledFirst) {
            if (exitSent && run.lastGoneTick < 0) return "an exit request after Cancel";
            if (run.endedTick - run.cancelTick > 100) return "the loop ran more than 15 s after Cancel";
            return std::nullopt;
        }
        if (!exitSent) return "no exit request, though nobody cancelled";
        if (!killingAllowed && run.lastGoneTick < 0) {
            std::string alive;
            for (const auto& e : appStarts(events))
                if (!processEnded(e.pid)) alive += fmt::format(" {} {}", e.label, e.pid);
            return "an exit request while an app was still running:" + alive;
        }
        if (run.lastGoneTick >= 0 && run.endedTick > run.lastGoneTick + 2 && !run.forceQuit && !run.countdownEnded)
            return fmt::format("the exit came at tick {}, more than two ticks after the last app left the list at tick {}", run.endedTick,
                               run.lastGoneTick);
        if (run.lastGoneTick >= 0 && run.endedTick - run.lastGoneTick > 100) return "the loop ran more than 15 s after the last app's end";
        return std::nullopt;
    }

    uint64_t envNumber(const char* name, uint64_t fallback) {
        const char* value = std::getenv(name);
        return value && *value ? std::strtoull(value, nullptr, 10) : fallback;
    }
} // namespace

TEST_F(CSoakTest, GeneratedShutdownsKeepEveryPromise) {
    const bool     one = std::getenv("ZORB_SOAK_SEED") != nullptr;
    const uint64_t first =
        one ? envNumber("ZORB_SOAK_SEED", 0) : envNumber("ZORB_SOAK_FIRST", static_cast<uint64_t>(::time(nullptr)) * 1000);
    const auto seconds = std::chrono::seconds(envNumber("ZORB_SOAK_SECONDS", std::getenv("CI") ? 60 : 15));
    const auto until   = Clock::now() + seconds;
    size_t     runs    = 0;
    for (uint64_t seed = first; one ? seed == first : Clock::now() < until; ++seed) {
        SRun       run;
        const auto broken = runSeed(seed, run);
        ++runs;
        g_ui.reset();
        backend.reset();
        if (broken) {
            std::string apps;
            for (const auto& app : run.apps)
                apps += app.label + " ";
            std::string counts;
            for (size_t i = run.appsAfterTick.size() > 12 ? run.appsAfterTick.size() - 12 : 0; i < run.appsAfterTick.size(); ++i)
                counts += fmt::format(" {}:{}", i + 1, run.appsAfterTick[i]);
            ADD_FAILURE() << "soak: seed " << seed << ": " << *broken << "\napps after the last ticks:" << counts << "\napps: " << apps
                          << "\nacts:\n  " << fmt::format("{}", fmt::join(run.acts, "\n  ")) << "\nlog tail:\n"
                          << [&] {
                                 const auto  lines = logLines();
                                 std::string tail;
                                 for (size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i)
                                     tail += lines[i] + "\n";
                                 return tail;
                             }();
            fmt::print("soak: FAILED seed {}: {}; reproduce: ZORB_SOAK_SEED={} {}\n", seed, *broken, seed,
                       ::testing::internal::GetArgvs().front());
            break;
        }
        if (one) break;
    }
    fmt::print("soak: {} generated shutdowns from seed {}\n", runs, first);
    RecordProperty("runs", static_cast<int>(runs));
}
