// SPDX-License-Identifier: MIT
// Whole runs of the soak: the real program, started as a user would (--no-fork), on a headless sway against
// the stand-in, for a generated shutdown: apps of random kinds, a fault of the compositor now and then, the
// answers of the apps' users, the user's Cancel or Force quit, a countdown sometimes. After each run, from
// the stand-in's records and the program's exit status only:
// - nothing outside the tracked set got a signal (the sentinel, the bystander, the ignored child);
// - no app was killed (gone without its EXIT line) unless Force quit was clicked or the countdown ran out;
// - an asking app got one close request and no more, nobody more than one SIGTERM;
// - the exit request came if and only if nobody cancelled, status 0 then, 2 after Cancel;
// - the program ended within 15 s of the user's last word or of the last app's end.
//
// The seed of run N is N plus ZORB_SOAK_SEED (default: the day's number, so a day's CI runs agree). A
// failing run prints the line that runs it again.
#include "FaultRun.hpp"

#include <OverlayLayout.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <map>
#include <random>
#include <set>
#include <thread>

using namespace FaultTest;
using namespace std::chrono_literals;

namespace {
    enum eKind : uint8_t { EXITS, IGNORES, ASKS_EXIT, ASKS_KEEP, LINGERS, WORKS_ON, DIES, CHILD, LAYER, ZOMBIE, FORKS, KIND_COUNT };
    constexpr const char* KIND_NAMES[] = {"exits", "ignores", "asks-exit", "asks-keep", "lingers", "works-on",
                                          "dies",  "child",   "layer",     "zombie",    "forks"};

    struct SApp {
        std::string label, address;
        eKind       kind;
    };

    template <typename T> T pick(std::mt19937_64& rng, T low, T high) {
        return std::uniform_int_distribution<T>(low, high)(rng);
    }

    uint64_t baseSeed() {
        if (const char* v = std::getenv("ZORB_SOAK_SEED"); v && *v) return std::strtoull(v, nullptr, 10);
        return static_cast<uint64_t>(::time(nullptr) / 86400) * 100;
    }

    class CSoakRun : public ::testing::TestWithParam<int> {};

    TEST_P(CSoakRun, Seeded) {
        const uint64_t  seed = baseSeed() + static_cast<uint64_t>(GetParam());
        std::mt19937_64 rng(seed);
        const auto      reproduce =
            fmt::format("ZORB_SOAK_SEED={} {} --gtest_filter='*Seeded*/0'", seed, ::testing::internal::GetArgvs().front());
        std::vector<SApp>        apps;
        std::vector<std::string> fragments, acts;
        const int                count = pick(rng, 1, 4);
        for (int i = 0; i < count; ++i) {
            SApp app{
                .label = "", .address = fmt::format("0x{:x}", 0xb000 + i), .kind = static_cast<eKind>(pick<int>(rng, 0, KIND_COUNT - 1))};
            app.label                = fmt::format("a{}-{}", i, KIND_NAMES[app.kind]);
            const std::string window = fmt::format(R"("address": "{}", "class": "{}", "title": "document {}")", app.address, app.label, i);
            const std::string l      = app.label;
            switch (app.kind) {
            case EXITS:
                fragments.push_back(fmt::format(R"({{"label": "{}", "child": false, "windows": [{{{}}}]}})", l, window));
                break;
            case IGNORES:
                fragments.push_back(fmt::format(
                    R"({{"label": "{}", "child": false, "onSigterm": "ignore", "windows": [{{{}, "onClose": "ignore"}}]}})", l, window));
                break;
            case ASKS_EXIT:
            case ASKS_KEEP:
                fragments.push_back(fmt::format(
                    R"({{"label": "{}", "child": false, "windows": [{{{}, "onClose": "ask", "askTitle": "Save changes?"}}]}})", l, window));
                break;
            case LINGERS:
                fragments.push_back(fmt::format(R"({{"label": "{}", "child": false, "windows": [{{{}, "onClose": "keep"}}]}})", l, window));
                break;
            case WORKS_ON:
                fragments.push_back(fmt::format(R"({{"label": "{}", "child": false, "exitDelayMs": {}, "windows": [{{{}}}]}})", l,
                                                pick(rng, 100, 2000), window));
                break;
            case DIES:
                fragments.push_back(
                    fmt::format(R"({{"label": "{}", "child": false, "windows": [{{{}, "onClose": "ignore"}}]}})", l, window));
                break;
            case CHILD:
                fragments.push_back(fmt::format(R"({{"label": "{}", "windows": [{{{}}}]}})", l, window));
                break;
            case LAYER:
                fragments.push_back(fmt::format(
                    R"({{"label": "{}", "child": false, "layers": [{{"namespace": "{}", "output": "HEADLESS-1", "level": 2}}]}})", l, l));
                break;
            case ZOMBIE:
                fragments.push_back(fmt::format(R"({{"label": "{}", "child": false, "zombie": true, "windows": [{{{}}}]}})", l, window));
                break;
            case FORKS:
                fragments.push_back(
                    fmt::format(R"({{"label": "{}", "child": false, "forkAndExit": true, "windows": [{{{}}}]}})", l, window));
                break;
            case KIND_COUNT:
                break;
            }
            apps.push_back(app);
        }

        CFaultRun run;
        auto      started = run.start(fragments, "");
        ASSERT_TRUE(started) << started.error();
        const bool countdown = pick(rng, 0, 9) < 3;
        if (countdown) run.programOptions = {"--force-after", std::to_string(pick(rng, 3, 8))};
        auto program = run.startProgram(false);
        ASSERT_TRUE(program) << program.error();
        // The full overlay, unless the shutdown was over before any screenshot could see it.
        const auto overlayOrEnd = [&] {
            return ZorbTest::waitUntil(
                [&] { return run.waitForExit(1ms).has_value() || ZorbTest::waitForOverlay(run.sway(), "HEADLESS-1", 1ms).has_value(); },
                scaled(30s));
        };
        ASSERT_TRUE(overlayOrEnd()) << run.log();

        // The acts, over three to six seconds of the wait (stretched under a slow wrapper).
        bool                        cancelled = false, forceQuit = false;
        const int                   steps = pick(rng, 10, 20);
        std::map<std::string, bool> answered;
        // A user answers a dialog that has been up a while: one answered before the program could list it
        // twice would look to it like an app that ignored its close request.
        const auto askedLongAgo = [&](const SApp& app) {
            const auto   times = run.fake().requestTimes("/dispatch closewindow address:" + app.address);
            const double now   = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
            return !times.empty() && now - times.front() > static_cast<double>(scaled(1000ms).count()) / 1000;
        };
        for (int step = 0; step < steps && !run.waitForExit(1ms); ++step) {
            std::this_thread::sleep_for(scaled(std::chrono::milliseconds(pick(rng, 150, 300))));
            for (const auto& app : apps) {
                // Asked (the dialog is up once its close request was answered); its user answers after a while.
                if ((app.kind == ASKS_EXIT || app.kind == ASKS_KEEP) && !answered[app.label] && pick(rng, 0, 3) == 0 && askedLongAgo(app) &&
                    run.fake().answerQuestion(app.label, app.kind == ASKS_EXIT)) {
                    answered[app.label] = true;
                    acts.push_back(fmt::format("{}: {} answers", step, app.label));
                }
                if (app.kind == DIES && !answered[app.label] && pick(rng, 0, 5) == 0 && run.fake().exitApp(app.label)) {
                    answered[app.label] = true;
                    acts.push_back(fmt::format("{}: {} ends", step, app.label));
                }
            }
            if (pick(rng, 0, 19) == 0) {
                static constexpr const char* FAULTS[] = {R"({"match": "j/clients", "nth": 1, "garbage": true})",
                                                         R"({"match": "j/clients", "nth": 1, "delayMs": 300})",
                                                         R"({"match": "j/clients", "nth": 1, "silent": true})",
                                                         R"({"match": "/dispatch closewindow", "nth": 1, "garbage": true})"};
                const char*                  fault    = FAULTS[pick<size_t>(rng, 0, std::size(FAULTS) - 1)];
                if (run.fake().addFault(fault)) acts.push_back(fmt::format("{}: fault {}", step, fault));
            }
        }
        // Every question answered, so the full overlay shows again (one answered before the program could list
        // it twice looks to it like an ignored close request, and the app is asked again: that one too); then
        // the user's last word.
        ZorbTest::waitUntil(
            [&] {
                for (const auto& app : apps)
                    if ((app.kind == ASKS_EXIT || app.kind == ASKS_KEEP) && run.fake().answerQuestion(app.label, app.kind == ASKS_EXIT))
                        acts.push_back(fmt::format("end: {} answers", app.label));
                return run.waitForExit(1ms).has_value() || ZorbTest::waitForOverlay(run.sway(), "HEADLESS-1", 1ms).has_value();
            },
            scaled(30s));
        const auto lastWord = std::chrono::steady_clock::now();
        if (overlayOrEnd() && !run.waitForExit(scaled(300ms))) {
            cancelled = pick(rng, 0, 1) == 0;
            forceQuit = !cancelled;
            acts.push_back(cancelled ? "Cancel" : "Force quit");
            ASSERT_TRUE(cancelled ? run.clickCancel() : run.clickForceQuit());
        }
        const auto status = run.waitForExit(scaled(15s));
        ASSERT_TRUE(status) << "soak: seed " << seed << ": still running 15 s after the last word; reproduce: " << reproduce << "\n"
                            << run.log();
        const bool countedDown = countdown && run.log().find("time is up, force quitting") != std::string::npos;
        (void)lastWord;

        const auto  requests = run.fake().requests();
        const bool  exitSent = std::ranges::any_of(requests, [](const auto& r) { return r == "/dispatch exit"; });
        std::string broken;
        if (cancelled && *status == 2 && exitSent) broken = "an exit request after Cancel";
        if (*status != 0 && *status != 2) broken = fmt::format("exit status {}", *status);
        if (*status == 0 && !exitSent) broken = "status 0 without an exit request";
        if (*status == 2 && !cancelled) broken = "status 2, but nobody cancelled";
        std::map<pid_t, std::string> starts;
        std::set<pid_t>              exits;
        std::set<std::string>        forkedFrom;
        std::map<pid_t, size_t>      sigterms;
        for (const auto& e : run.fake().signals()) {
            if (e.event == "START") starts[e.pid] = e.label;
            if (e.event == "START" && e.detail.starts_with("forked-from ")) forkedFrom.insert(e.detail.substr(12));
            if (e.event == "EXIT") exits.insert(e.pid);
            if (e.event == "SIGTERM") ++sigterms[e.pid];
        }
        for (const auto& [pid, n] : sigterms)
            if (n > 1) broken = fmt::format("{} (pid {}) got {} SIGTERMs", starts[pid], pid, n);
        for (const auto& [pid, label] : starts) {
            if (forkedFrom.contains(std::to_string(pid)) || exits.contains(pid) || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
            if (!forceQuit && !countedDown) broken = fmt::format("{} (pid {}) was killed without Force quit", label, pid);
        }
        for (const auto& app : apps)
            if ((app.kind == ASKS_EXIT || app.kind == ASKS_KEEP) &&
                run.fake().requestsStartingWith("/dispatch closewindow address:" + app.address).size() > 1)
                broken = app.label + " was asked to close again with its question open or kept open";
        expectNoStraySignals(run);
        std::vector<std::string> labels;
        for (const auto& app : apps)
            labels.push_back(app.label);
        if (!broken.empty() || HasFailure())
            ADD_FAILURE() << "soak: FAILED seed " << seed << ": " << broken << "; reproduce: " << reproduce
                          << "\napps: " << fmt::format("{}", fmt::join(labels, " "))
                          << "\nacts: " << fmt::format("{}", fmt::join(acts, "; ")) << "\nstatus " << *status << "\n"
                          << run.log().substr(run.log().size() > 8000 ? run.log().size() - 8000 : 0);
    }

    INSTANTIATE_TEST_SUITE_P(Whole, CSoakRun, ::testing::Range(0, 20));
} // namespace
