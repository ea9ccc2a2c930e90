// SPDX-License-Identifier: MIT
#include "FaultRun.hpp"

#include <OverlayLayout.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <zorbutils/Text.hpp>

namespace fs = std::filesystem;
using namespace ZorbTest;

namespace FaultTest {
    namespace {
        using Clock = std::chrono::steady_clock;

        // Our output, and where the overlay's buttons are on it.
        constexpr int        OUTPUT_W = 1280, OUTPUT_H = 720;
        // Derived from the same constants that size HEADLESS-1 in start(), so the click points
        // match what the program draws on that output. An output of another size would put the
        // clicks beside the buttons.
        const SOverlayLayout LAYOUT = SOverlayLayout::of(OUTPUT_W, OUTPUT_H);

        // The stand-in's signature when the scenario names none.
        constexpr std::string_view DEFAULT_SIGNATURE = "fake_1_1";

        // A pid that named a process a moment ago and names none now.
        pid_t endedPid() {
            // Runs a child that exits at once and waits for it, since an ended child that nobody
            // has waited for still holds its pid. Gives -1 if the child cannot be spawned or does
            // not end within 5 seconds. The kernel may hand the number out again later, so it is
            // dead only for the time being.
            SSpawnOptions spawn;
            spawn.argv        = {"/bin/true"};
            spawn.environment = environmentWith({});
            auto child        = CChildProcess::spawn(spawn);
            if (!child || !(*child)->wait(5s)) return -1;
            return (*child)->pid();
        }
    } // namespace

    CFaultRun::CFaultRun() = default;

    CFaultRun::~CFaultRun() {
        // Program first, so that nothing it does lands on a half-gone stand-in or display.
        m_program.reset();
        // The rest goes in the reverse of the order start() made it: the pointer acts on the sway
        // session, so that session goes last.
        m_pointer.reset();
        m_fake.reset();
        m_sentinel.reset();
        m_sway.reset();
        // Empty when start() never got as far as making the directory. The error code overload
        // keeps a failed removal from throwing out of the destructor.
        if (!m_dir.empty()) {
            std::error_code ec;
            fs::remove_all(m_dir, ec);
        }
    }

    std::expected<void, std::string> CFaultRun::start(const std::vector<std::string>& apps, const std::string& extraMembers,
                                                      bool programFirst) {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/zorbfaults.XXXXXX";
        if (!mkdtemp(tmpl)) return std::unexpected(fmt::format("mkdtemp: {}", strerror(errno)));
        m_dir = tmpl;

        SSwayOptions options;
        options.outputConfig = {fmt::format("HEADLESS-1 resolution {}x{} position 0 0", OUTPUT_W, OUTPUT_H)};
        options.startTimeout = scaled(10s);
        auto sway            = CSwaySession::start(options);
        if (!sway) return std::unexpected(sway.error());
        m_sway = std::move(*sway);

        m_sentinelRecord = m_dir + "/sentinel.signals";
        SSpawnOptions spawn;
        spawn.argv        = {ZORB_FAULT_SENTINEL, m_sentinelRecord};
        spawn.environment = environmentWith({});
        spawn.outputFile  = m_dir + "/sentinel.out";
        auto sentinel     = CChildProcess::spawn(spawn);
        if (!sentinel) return std::unexpected(sentinel.error());
        m_sentinel = std::move(*sentinel);
        // Nothing that could signal the sentinel is started before it has reported ready.
        if (!m_sentinel->waitForOutput("ready", scaled(5s))) return std::unexpected("the sentinel did not start: " + m_sentinel->output());
        m_sentinelPid = m_sentinel->pid();
        m_deadPid     = endedPid();

        if (programFirst) {
            // The shell waits for the stand-in's runtime directory, then becomes the program, keeping its pid.
            std::vector<std::string> argv = {"/bin/sh", "-c",
                                             R"(read -r dir && XDG_RUNTIME_DIR="$dir" && export XDG_RUNTIME_DIR && exec "$@")", "sh"};
            for (auto& w : wrapperWords())
                argv.push_back(std::move(w));
            // The "sh" before these words becomes the shell's $0, so "$@" is exactly the wrapper
            // words, the binary and its options.
            argv.insert(argv.end(), {ZORB_SHUTDOWN_BINARY, "--no-fork", "--verbose"});
            SSpawnOptions held;
            held.argv        = std::move(argv);
            held.environment = m_sway->clientEnvironment({"KORVANE_INSTANCE_SIGNATURE=" + std::string(DEFAULT_SIGNATURE)});
            held.outputFile  = m_dir + "/program.log";
            // startProgram() writes the runtime directory to the shell's `read` through this pipe.
            held.pipes       = true;
            auto program     = CChildProcess::spawn(held);
            if (!program) return std::unexpected(program.error());
            m_program     = std::move(*program);
            m_programHeld = true;
        }

        // Every scenario gets these two apps besides the test's own; expectNoStraySignals() counts
        // both among the untouched.
        std::vector<std::string> all = apps;
        all.push_back(fmt::format(R"({{"label": "{}", "child": false}})", BYSTANDER));
        all.push_back(fmt::format(R"({{"label": "{}", "comm": "Xwayland", "child": true}})", XWAYLAND));
        // Doubled braces are fmt's escape for a single one. With no extra members the text ends
        // right after the apps' closing bracket and the brace; otherwise a comma and a newline
        // come between.
        const std::string scenario =
            expand(fmt::format(R"({{"apps": [{}]{}{}}})", fmt::join(all, ",\n"), extraMembers.empty() ? "" : ",\n", extraMembers));
        FakeKorvane::SFakeOptions fakeOptions;
        // The program gets the signature and runtime directory through its own environment, so the
        // test process's need not change.
        fakeOptions.setEnvironment = false;
        auto fake                  = FakeKorvane::CFakeCompositor::start(scenario, fakeOptions);
        if (!fake) return std::unexpected(fake.error());
        m_fake = std::move(*fake);

        auto pointer = CVirtualPointer::start(*m_sway);
        if (!pointer) return std::unexpected(pointer.error());
        m_pointer = std::move(*pointer);
        return {};
    }

    std::string CFaultRun::expand(std::string text) const {
        // A pid that only truncation to 32 bits turns into the sentinel's, and the sentinel's process group.
        text = Zorbutils::Text::replaceAll(std::move(text), "{sentinel+2^32}", std::to_string(int64_t{m_sentinelPid} + (int64_t{1} << 32)));
        // With a sentinel pid of 1234 the line above writes 4294968530, whose low 32 bits are 1234
        // again, and this one writes -1234, which kill() takes as process group 1234. Each
        // placeholder includes its braces, so "{sentinel}" matches inside neither of the others.
        text = Zorbutils::Text::replaceAll(std::move(text), "{-sentinel}", std::to_string(-int64_t{m_sentinelPid}));
        text = Zorbutils::Text::replaceAll(std::move(text), "{sentinel}", std::to_string(m_sentinelPid));
        // Stays -1 until a program exists, so a scenario can name the program only when it was
        // started first.
        text = Zorbutils::Text::replaceAll(std::move(text), "{self}", std::to_string(m_program ? m_program->pid() : -1));
        // In the scenario the stand-in fills it in itself.
        if (m_fake) text = Zorbutils::Text::replaceAll(std::move(text), "{compositor}", std::to_string(m_fake->pidOfStandIn()));
        return Zorbutils::Text::replaceAll(std::move(text), "{dead}", std::to_string(m_deadPid));
    }

    std::expected<void, std::string> CFaultRun::startProgram(bool brokenStderr) {
        // A held program had its command line and environment fixed in start(): the prefix,
        // options and extra environment set on the run, and `brokenStderr`, have no effect on it.
        if (m_programHeld) {
            if (m_fake->signature() != DEFAULT_SIGNATURE)
                return std::unexpected("a program started first runs under the default signature");
            // Time counts from the release, not from the spawn, so the wait in the shell is not
            // part of the measured run.
            m_programStart = Clock::now();
            if (!m_program->writeLine(m_fake->runtimeDir())) return std::unexpected("cannot release the program");
            return {};
        }
        std::vector<std::string> argv = programPrefix;
        for (auto& w : wrapperWords())
            argv.push_back(std::move(w));
        argv.insert(argv.end(), {ZORB_SHUTDOWN_BINARY, "--no-fork", "--verbose"});
        argv.insert(argv.end(), programOptions.begin(), programOptions.end());
        std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + m_fake->runtimeDir(), "KORVANE_INSTANCE_SIGNATURE=" + m_fake->signature()};
        env.insert(env.end(), programEnvironment.begin(), programEnvironment.end());
        m_programStart = Clock::now();
        // Spawned directly, with the session's client environment, because the missing stderr
        // reader is a spawn option.
        if (brokenStderr) {
            SSpawnOptions spawn;
            spawn.argv                = std::move(argv);
            spawn.environment         = m_sway->clientEnvironment(env);
            spawn.stderrWithoutReader = true;
            auto program              = CChildProcess::spawn(spawn);
            if (!program) return std::unexpected(program.error());
            m_program = std::move(*program);
            return {};
        }
        auto program = m_sway->spawnClient(argv, env);
        if (!program) return std::unexpected(program.error());
        m_program = std::move(*program);
        return {};
    }

    pid_t CFaultRun::programPid() const {
        return m_program ? m_program->pid() : -1;
    }

    std::string CFaultRun::log() const {
        return m_program ? m_program->output() : std::string{};
    }

    size_t CFaultRun::countInLog(std::string_view needle) const {
        return m_program ? m_program->countInOutput(needle) : 0;
    }

    bool CFaultRun::waitForLog(std::string_view needle, std::chrono::milliseconds timeout, size_t count) const {
        return m_program && m_program->waitForOutputCount(needle, count, timeout);
    }

    bool CFaultRun::waitForOverlay() {
        return ZorbTest::waitForOverlay(*m_sway, "HEADLESS-1", scaled(30s)).has_value();
    }

    bool CFaultRun::clickForceQuit() {
        return m_pointer->clickAt(LAYOUT.forceQuitAt.x, LAYOUT.forceQuitAt.y);
    }

    bool CFaultRun::clickCancel() {
        return m_pointer->clickAt(LAYOUT.cancelAt.x, LAYOUT.cancelAt.y);
    }

    // Waits in slices of 50 ms so that the sentinel is looked at between them. The status is kept:
    // once the program has ended, later calls return it at once and leave the measured time alone.
    // After a timeout the result is empty and m_wall holds the time up to the last slice.
    std::optional<int> CFaultRun::waitForExit(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!m_exitStatus && Clock::now() < deadline) {
            // Reap the sentinel as soon as it ends: a zombie would still pass for a live process.
            m_sentinel->running();
            m_exitStatus = m_program ? m_program->wait(50ms) : std::nullopt;
            m_wall       = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_programStart);
        }
        return m_exitStatus;
    }

    // The signal numbers in the order they were recorded. A record that is missing or empty gives
    // an empty list.
    std::vector<int> CFaultRun::sentinelSignals() const {
        std::ifstream    in(m_sentinelRecord);
        std::vector<int> out;
        for (int sig; in >> sig;)
            out.push_back(sig);
        return out;
    }

    bool CFaultRun::sentinelAlive() {
        return m_sentinel->running();
    }

    // Goes by the START events, so a label that started several processes gives all their pids,
    // ended ones included.
    std::set<pid_t> CFaultRun::appPids(const std::set<std::string>& labels) const {
        std::set<pid_t> pids;
        for (const auto& e : m_fake->signals())
            if (e.event == "START" && labels.contains(e.label)) pids.insert(e.pid);
        return pids;
    }

    // A directory that is already gone counts as removed, since remove_all reports no error for
    // it.
    bool CFaultRun::removeRuntimeDir() const {
        std::error_code ec;
        fs::remove_all(m_fake->runtimeDir(), ec);
        return !ec && !fs::exists(m_fake->runtimeDir());
    }

    void expectUntouched(CFaultRun& run, const std::set<std::string>& untracked) {
        for (const auto& e : run.fake().signals())
            if (untracked.contains(e.label)) {
                // An untouched app may only start, and end by itself on an end of file; any other
                // event or exit detail fails the test.
                EXPECT_TRUE(e.event == "START" || (e.event == "EXIT" && e.detail == "eof")) << e.label << " " << e.event << " " << e.detail;
            }
        // Alive first, then the EXIT line: an app that ends on its own (the compositor gone) writes that line
        // before it exits, so one found gone here left it already, unless it was killed.
        for (const auto& label : untracked)
            if (!run.fake().isAlive(label)) {
                EXPECT_GT(run.fake().eventCount(label, "EXIT"), 0u) << label << " was killed";
            }
    }

    void expectNoStraySignals(CFaultRun& run, std::set<std::string> untracked, bool sentinelTracked) {
        untracked.insert(std::string(CFaultRun::BYSTANDER));
        untracked.insert(std::string(CFaultRun::XWAYLAND));
        if (!sentinelTracked) {
            // An empty record alone would not do: SIGKILL cannot be caught, so it leaves no entry
            // and shows only in the sentinel being gone.
            EXPECT_TRUE(run.sentinelSignals().empty());
            EXPECT_TRUE(run.sentinelAlive());
        }
        expectUntouched(run, untracked);
    }
} // namespace FaultTest
