// SPDX-License-Identifier: MIT
// The cost of one state refresh beside the bare "j/clients" exchange it is built on, with 10, 100
// and 1000 tracked windows, and the per-process cost of the child-process scan on a busy machine.
//
// Goals: with 100 apps update() takes at most 1.5x the bare exchange; from 100 to 1000 apps its cost
// grows at most about 10x. The counters "vs_exchange" and "vs_100" report exactly these ratios.

#include "ChildProcess.hpp"
#include "FakeCompositor.hpp"
#include "core/Log.hpp"
#include "state/AppState.hpp"
#include "state/ProcessTable.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <map>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <zorbutils/Text.hpp>

namespace {
    using Clock = std::chrono::steady_clock;

    // The IPC client latches the signature once per process: every stand-in here shares it.
    constexpr std::string_view SIGNATURE = "statebench_1_1";

    // A "j/clients" reply laid out as the compositor writes it: every window of one process.
    std::string clientsReply(size_t windows, pid_t pid) {
        std::vector<std::string> records;
        for (size_t i = 0; i < windows; ++i)
            records.push_back(fmt::format(R"({{
    "address": "0x55d0{:08x}",
    "mapped": true,
    "hidden": false,
    "at": [{}, {}],
    "size": [800, 600],
    "workspace": {{"id": {}, "name": "{}"}},
    "floating": false,
    "output": "HEADLESS-1",
    "class": "bench",
    "title": "window {} of the benchmark, with a title of ordinary length",
    "initialClass": "bench",
    "initialTitle": "window {} of the benchmark",
    "pid": {},
    "xwayland": false,
    "fullscreen": false,
    "focusOrder": {}
}})",
                                          i, 40 + i % 50, 60 + i % 40, 1 + i % 9, 1 + i % 9, i, i, pid, i));
        return fmt::format("[{}]", fmt::join(records, ",\n"));
    }

    std::unique_ptr<FakeKorvane::CFakeCompositor> g_fake;
    size_t                                        g_fakeWindows = 0;
    std::map<size_t, double>                      g_exchangeSeconds; // per window count
    std::map<size_t, double>                      g_updateSeconds;

    pid_t windowOwner();

    // A stand-in serving a fixed reply of `windows` records, without the idle wait: it costs the
    // stand-in the same to send to both benchmarks, and nothing to compose.
    bool ensureFake(size_t windows, benchmark::State& state) {
        if (g_fake && g_fakeWindows == windows) return true;
        g_fake.reset();
        auto fake = FakeKorvane::CFakeCompositor::start(
            fmt::format(R"({{"signature": "{}", "requestIdleMs": 0, "faults": [{{"match": "j/clients", "reply": {}}}]}})", SIGNATURE,
                        Zorbutils::Text::jsonQuote(clientsReply(windows, windowOwner()))));
        if (!fake) {
            state.SkipWithError(fake.error().c_str());
            return false;
        }
        g_fake        = std::move(*fake);
        g_fakeWindows = windows;

        auto app = getState();
        app->apps.clear();
        app->sigtermedPids.clear();
        app->dryRun = true; // build the list without asking anything to close
        if (!app->init() || app->apps.size() != windows) {
            state.SkipWithError("init did not track every window");
            return false;
        }
        app->dryRun = false;
        return true;
    }

    double secondsPerIteration(Clock::duration total, const benchmark::State& state) {
        return std::chrono::duration<double>(total).count() / static_cast<double>(state.iterations());
    }

    void exchangeOnly(benchmark::State& state, size_t windows) {
        if (!ensureFake(windows, state)) return;
        size_t     bytes = 0;
        const auto start = Clock::now();
        for (auto _ : state) {
            auto reply = KorvaneIPC::getFromSocket(KorvaneIPC::REQUEST_CLIENTS);
            if (!reply) {
                state.SkipWithError("exchange failed");
                return;
            }
            bytes = reply->size();
            benchmark::DoNotOptimize(reply);
        }
        g_exchangeSeconds[windows] = secondsPerIteration(Clock::now() - start, state);
        state.counters["reply_kB"] = static_cast<double>(bytes) / 1024.0;
    }

    void update(benchmark::State& state, size_t windows) {
        if (!ensureFake(windows, state)) return;
        const auto start = Clock::now();
        for (auto _ : state)
            benchmark::DoNotOptimize(getState()->update());
        const double seconds     = secondsPerIteration(Clock::now() - start, state);
        g_updateSeconds[windows] = seconds;
        if (getState()->apps.size() != windows) {
            state.SkipWithError("apps were dropped");
            return;
        }
        if (const auto exchange = g_exchangeSeconds.find(windows); exchange != g_exchangeSeconds.end())
            state.counters["vs_exchange"] = seconds / exchange->second;
        if (const auto hundred = g_updateSeconds.find(100); windows > 100 && hundred != g_updateSeconds.end())
            state.counters["vs_100"] = seconds / hundred->second;
    }

    // Several thousand processes of our own, sleeping until the benchmark ends.
    class CProcessCrowd {
    public:
        explicit CProcessCrowd(size_t count) {
            m_pids.reserve(count);
            for (size_t i = 0; i < count; ++i) {
                const pid_t pid = fork();
                if (pid < 0) break;
                if (pid == 0)
                    for (;;)
                        pause();
                m_pids.push_back(pid);
            }
        }
        ~CProcessCrowd() {
            for (const pid_t pid : m_pids)
                kill(pid, SIGKILL);
            for (const pid_t pid : m_pids)
                while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
                }
        }
        size_t size() const { return m_pids.size(); }
        pid_t  first() const { return m_pids.empty() ? -1 : m_pids.front(); }

    private:
        std::vector<pid_t> m_pids;
    };

    // Another executable: the state never tracks a process that runs this one.
    std::unique_ptr<ZorbTest::CChildProcess> g_owner;

    pid_t windowOwner() {
        if (!g_owner) {
            ZorbTest::SSpawnOptions spawn;
            spawn.argv        = {"/bin/sleep", "100000"};
            spawn.environment = ZorbTest::environmentWith({});
            if (auto child = ZorbTest::CChildProcess::spawn(spawn)) g_owner = std::move(*child);
        }
        return g_owner ? g_owner->pid() : -1;
    }

    // What init's child scan costs: the table of ids, the parent of each, the name of each match.
    void childScan(benchmark::State& state) {
        const CProcessCrowd crowd(static_cast<size_t>(state.range(0)));
        if (crowd.size() != static_cast<size_t>(state.range(0))) {
            state.SkipWithError("could not start the processes");
            return;
        }
        const int64_t compositor = getppid(); // a parent with few children, as the compositor has
        size_t        processes  = 0;
        for (auto _ : state) {
            const auto ids = ProcessTable::allProcessIds();
            processes      = ids.size();
            for (const int64_t id : ids)
                if (ProcessTable::parentPid(id) == compositor) benchmark::DoNotOptimize(ProcessTable::processName(id));
        }
        state.counters["processes"] = static_cast<double>(processes);
        state.counters["per_process"] =
            benchmark::Counter(static_cast<double>(processes), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    }
} // namespace

int main(int argc, char** argv) {
    // The refresh logs one line per call at the default level; it goes nowhere here.
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    g_logger->setOutputFd(devNull);
    g_logger->setLogLevel(LOG_DEBUG);

    for (const size_t windows : {10, 100, 1000}) {
        benchmark::RegisterBenchmark(fmt::format("exchange/{}", windows).c_str(), exchangeOnly, windows)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(fmt::format("update/{}", windows).c_str(), update, windows)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("childScan", childScan)->Arg(3000)->UseRealTime()->Unit(benchmark::kMillisecond);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_fake.reset();
    g_owner.reset();
    close(devNull);
    return 0;
}
