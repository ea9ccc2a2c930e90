// SPDX-License-Identifier: MIT
// The stand-in compositor: its instance files, its apps started, its sockets and its loop.
#include "LineEscape.hpp"
#include "StandInServer.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zorbutils/Text.hpp>

namespace FakeKorvane::Internal {
    // Walks the path one slash at a time: "/a/b" creates "/a" and then "/a/b", the last step
    // taking the whole string once no further slash is found. A directory that exists already
    // counts as success, so calls can be repeated. On failure errno still holds the mkdir error,
    // which the callers print.
    bool mkdirs(const std::string& path) {
        for (size_t pos = 1; pos != std::string::npos;) {
            pos                   = path.find('/', pos + 1);
            const std::string sub = path.substr(0, pos);
            if (::mkdir(sub.c_str(), 0700) != 0 && errno != EEXIST) return false;
        }
        return true;
    }

    // Readers poll for these files, so they must never see them half written.
    bool writeFileAtomic(const std::string& path, std::string_view content) {
        const std::string tmp = path + ".tmp";
        CFd               fd{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
        if (!fd.valid() || !writeAll(fd.get(), content)) return false;
        // Closed before the rename, so the file is complete and no longer held open here when its
        // final name appears.
        fd.reset();
        // The temporary file sits beside the target and so on the same file system, which lets the
        // rename swap it in as one step. Until then readers see the old file, or none.
        return ::rename(tmp.c_str(), path.c_str()) == 0;
    }

    // substr clamps its length, so an s shorter than the prefix simply compares unequal. An empty
    // prefix matches everything.
    bool startsWith(std::string_view s, std::string_view prefix) {
        return s.substr(0, prefix.size()) == prefix;
    }

    // Returns 2 when set-up fails and otherwise m_status once the loop has ended. The scripted
    // death in die() never comes back here, as it leaves the process with status 3.
    int CStandIn::run() {
        if (!setUp()) return 2;
        loop();
        return m_status;
    }

    // The order matters. Signals are blocked before any app is forked, so no SIGCHLD is missed;
    // the sockets open only after every app has reported in, so a client never meets a
    // half-started desktop; the ready file comes last and tells the test that all of this is done.
    bool CStandIn::setUp() {
        sigset_t set;
        sigemptyset(&set);
        for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP})
            sigaddset(&set, s);
        // Blocked signals stay pending until they are read from the signalfd, instead of taking
        // their default action. Forked children inherit this mask, which is why execApp clears it.
        if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return false;
        // Non-blocking, because onSignal reads until nothing is left and must not hang on the last
        // read.
        m_signalFd = CFd{signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK)};
        // A client that hangs up mid-reply must not kill the compositor.
        if (!m_signalFd.valid() || ::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
            fmt::print(stderr, "fake-korvane: signal set-up failed: {}\n", strerror(errno));
            return false;
        }
        if (!m_options.recordDir.empty()) {
            if (!mkdirs(m_options.recordDir)) {
                fmt::print(stderr, "fake-korvane: cannot create {}: {}\n", m_options.recordDir, strerror(errno));
                return false;
            }
            m_requestLog = CFd{::open(recordPath("requests.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)};
            if (!m_requestLog.valid()) {
                fmt::print(stderr, "fake-korvane: cannot open the request log: {}\n", strerror(errno));
                return false;
            }
        }
        // The && style chain stops at the first step that fails, and each step relies on those
        // before it: listening, for instance, needs the instance directory to exist.
        if (!writeInstances() || !spawnApps() || !waitForHellos() || !listenIpc() || !listenControl()) return false;
        armScenarioTimers();
        if (!m_options.recordDir.empty() && !writeFileAtomic(recordPath("ready"), fmt::format("{}\n", getpid()))) {
            fmt::print(stderr, "fake-korvane: cannot write the ready file: {}\n", strerror(errno));
            return false;
        }
        return true;
    }

    bool CStandIn::writeInstances() {
        const std::string pid = std::to_string(getpid());
        if (!mkdirs(instanceDir()) ||
            !writeFileAtomic(instanceDir() + "/korvane.lock", Zorbutils::Text::replaceAll(m_scenario.lock, "{pid}", pid))) {
            fmt::print(stderr, "fake-korvane: cannot create {}: {}\n", instanceDir(), strerror(errno));
            return false;
        }
        for (const auto& inst : m_scenario.instances) {
            const std::string dir = m_options.runtimeDir + "/zorb/" + inst.name;
            if (!mkdirs(dir) ||
                (!inst.noLock && !writeFileAtomic(dir + "/korvane.lock", Zorbutils::Text::replaceAll(inst.lock, "{pid}", pid)))) {
                fmt::print(stderr, "fake-korvane: cannot create {}: {}\n", dir, strerror(errno));
                return false;
            }
        }
        return true;
    }

    bool CStandIn::spawnApps() {
        // One counter serves windows and layers of all apps. It advances even when the scenario
        // gives an address, so a default depends only on the entry's position: the third entry has
        // n = 2 and gets 0x5a3c1e2f4000 + 0x3e0 = 0x5a3c1e2f43e0.
        size_t addressIndex = 0;
        auto   nextAddress  = [&](const std::optional<std::string>& given) {
            const uint64_t n = addressIndex++;
            return given ? *given : fmt::format("0x{:x}", 0x5a3c1e2f4000ULL + 0x1f0ULL * n);
        };
        // Sized once up front, so that index i means the same app in the scenario, in m_processes
        // and in the process field of each window and layer. The spec pointers point into
        // m_scenario, whose lists must therefore not be resized afterwards.
        m_processes.resize(m_scenario.apps.size());
        for (size_t i = 0; i < m_scenario.apps.size(); ++i) {
            const auto& app     = m_scenario.apps[i];
            m_processes[i].spec = &app;
            for (const auto& w : app.windows)
                m_windows.push_back({.spec = &w, .process = i, .address = nextAddress(w.address), .dialogOf = {}});
            for (const auto& l : app.layers)
                m_layers.push_back({.spec = &l, .process = i, .address = nextAddress(l.address)});
            if (!spawn(m_processes[i])) return false;
        }
        return true;
    }

    // An app with an exeName runs a copy of fake-app under that name, so that /proc/PID/exe names it;
    // a link would not, as the kernel resolves it.
    std::optional<std::string> CStandIn::appExecutable(const SAppSpec& app) {
        if (app.exeName.empty()) return m_options.appBinary;
        const std::string dir  = m_options.runtimeDir + "/fake-bin";
        const std::string path = dir + "/" + app.exeName;
        std::error_code   ec;
        // The copy is made once; a second app with the same exeName finds the file there and runs
        // it too.
        if (!mkdirs(dir) || (!std::filesystem::exists(path, ec) && !std::filesystem::copy_file(m_options.appBinary, path, ec))) {
            // An empty ec means that mkdirs was what failed, and its reason is in errno.
            fmt::print(stderr, "fake-korvane: cannot copy {} to {}: {}\n", m_options.appBinary, path, ec ? ec.message() : strerror(errno));
            return std::nullopt;
        }
        return path;
    }

    bool CStandIn::spawn(SProcess& p) {
        int sv[2];
        // Close-on-exec keeps these ends out of apps started later; a stray copy of an app's end
        // would hide its hang-up.
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
            fmt::print(stderr, "fake-korvane: socketpair: {}\n", strerror(errno));
            return false;
        }
        p.fd = CFd{sv[0]};
        CFd theirs{sv[1]};

        const auto binary = appExecutable(*p.spec);
        if (!binary) return false;
        std::vector<std::string> args = {
            *binary, "--label", p.spec->label, "--comm", p.spec->comm, "--sigterm", p.spec->ignoreSigterm ? "ignore" : "exit"};
        if (p.spec->forkAndExit) args.emplace_back("--fork-and-exit");
        if (p.spec->zombie) args.emplace_back("--zombie");
        if (p.spec->busyMs) args.insert(args.end(), {"--busy-ms", std::to_string(p.spec->busyMs)});
        if (p.spec->terminal) args.insert(args.end(), {"--terminal", *p.spec->terminal});
        for (const auto& helper : p.spec->helpers)
            args.insert(args.end(), {"--helper", helper});
        if (!m_options.recordDir.empty()) {
            args.emplace_back("--signals");
            args.emplace_back(recordPath("signals.log"));
        }
        const pid_t pid = fork();
        if (pid < 0) {
            fmt::print(stderr, "fake-korvane: fork: {}\n", strerror(errno));
            return false;
        }
        if (pid == 0) {
            // A detached app is started through a short-lived intermediate, so the supervisor adopts it.
            if (!p.spec->child) {
                // The intermediate exits at once, with 127 if the second fork failed, while the
                // grandchild goes on to execApp below.
                const pid_t grandchild = fork();
                if (grandchild != 0) _exit(grandchild < 0 ? 127 : 0);
            }
            execApp(theirs.get(), args);
        }
        if (!p.spec->child) {
            int status = 0;
            // Reaps the intermediate, which ends at once, and tries again if a signal interrupts
            // the wait.
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        // Only says that the fork worked. The pid from fork is not stored, since for a detached
        // app it is the intermediate's; waitForHellos takes a live process with a negative pid as
        // still starting.
        p.alive = true;
        return true;
    }

    // Polls the apps that have not reported yet and hands their input to onAppReadable until none
    // is left waiting. The time limit is shared by all apps, not granted to each.
    bool CStandIn::waitForHellos() {
        const TimePoint limit   = Clock::now() + HELLO_LIMIT;
        auto            waiting = [&] { return std::ranges::any_of(m_processes, [](const SProcess& p) { return p.alive && p.pid < 0; }); };
        while (waiting()) {
            const auto left = std::chrono::duration_cast<milliseconds>(limit - Clock::now()).count();
            if (left <= 0) {
                fmt::print(stderr, "fake-korvane: apps did not start in time\n");
                return false;
            }
            std::vector<pollfd> fds;
            // Maps a poll slot back to its process, as apps that are already up are left out of
            // fds.
            std::vector<size_t> which;
            for (size_t i = 0; i < m_processes.size(); ++i)
                if (m_processes[i].alive && m_processes[i].pid < 0) {
                    fds.push_back({m_processes[i].fd.get(), POLLIN, 0});
                    which.push_back(i);
                }
            const int n = poll(fds.data(), fds.size(), static_cast<int>(left));
            // An interrupted poll falls through, skips the handlers because n is negative, and
            // goes round again with the time that is left.
            if (n < 0 && errno != EINTR) return false;
            for (size_t k = 0; n > 0 && k < fds.size(); ++k)
                if (fds[k].revents) onAppReadable(which[k]);
        }
        // An app that has died no longer counts as waiting, so the loop above can finish without
        // it; this catches that case.
        for (const auto& p : m_processes)
            if (!p.alive) {
                fmt::print(stderr, "fake-korvane: app {} ended before it started (is {} there?)\n", p.spec->label, m_options.appBinary);
                return false;
            }
        return true;
    }

    bool bindUnix(CFd& fd, const std::string& path, int backlog) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // A path that fills sun_path exactly is refused too, which leaves room for the terminating
        // zero that the cleared struct supplies.
        if (path.size() >= sizeof(addr.sun_path)) {
            fmt::print(stderr, "fake-korvane: socket path too long: {}\n", path);
            return false;
        }
        std::memcpy(addr.sun_path, path.c_str(), path.size());
        // The unlink that follows removes a socket file left by an earlier run, since bind fails
        // when the name exists.
        fd = CFd{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
        ::unlink(path.c_str());
        if (!fd.valid() || bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd.get(), backlog) != 0) {
            fmt::print(stderr, "fake-korvane: cannot listen on {}: {}\n", path, strerror(errno));
            return false;
        }
        return true;
    }

    bool CStandIn::listenIpc() {
        // Never accepting with the smallest backlog makes further connects queue and then block.
        if (!bindUnix(m_listen, socketPath(), m_scenario.neverAccept ? 0 : 64)) return false;
        // Tells vanish() that there is a socket file to remove.
        m_socketPresent = true;
        return true;
    }

    bool CStandIn::listenControl() {
        // Without a record directory there is no place for the control socket, so it is left out
        // and the loop skips it. That counts as success.
        if (m_options.recordDir.empty()) return true;
        return bindUnix(m_control, recordPath("control.sock"), 16);
    }

    // Delays count from here, the end of set-up, and not from the start of the process. The timers
    // hold window indexes rather than references, so they still hold if m_windows grows and moves
    // its elements.
    void CStandIn::armScenarioTimers() {
        const TimePoint now = Clock::now();
        for (size_t i = 0; i < m_windows.size(); ++i)
            if (m_windows[i].spec->closeAfterMs)
                addTimer(now + milliseconds{*m_windows[i].spec->closeAfterMs}, [this, i] { closeWindow(i, true, 0); });
        for (size_t i = 0; i < m_windows.size(); ++i)
            if (m_windows[i].spec->replaceEveryMs) replaceWindow(i, now);
        if (m_scenario.vanishAfterMs) addTimer(now + milliseconds{*m_scenario.vanishAfterMs}, [this] { vanish(); });
        if (m_scenario.dieAfterMs) addTimer(now + milliseconds{*m_scenario.dieAfterMs}, [this] { die(); });
    }

    // Schedules one replacement, which schedules the next. Each is timed from the previous due
    // time and not from the moment it ran, so delays do not add up. With replaceEveryMs = 1000 the
    // window goes at 1000 ms and returns under a new address at 1200 ms; with 100 the gap is 50
    // ms. A value of 0 is treated as a period of 1 ms.
    void CStandIn::replaceWindow(size_t index, TimePoint from) {
        const TimePoint next = from + milliseconds{std::max<uint64_t>(*m_windows[index].spec->replaceEveryMs, 1)};
        // The old window goes first; its replacement maps a moment later, as a toolkit's new window does.
        const milliseconds gap{std::min<uint64_t>(200, *m_windows[index].spec->replaceEveryMs / 2)};
        addTimer(next, [this, index, next, gap] {
            // A closed window ends the chain, as nothing further is scheduled.
            if (!m_windows[index].open) return;
            m_windows[index].between = true;
            addTimer(next + gap, [this, index] {
                m_windows[index].between = false;
                m_windows[index].address = fmt::format("0x{:x}", 0x7e5000000000ULL + ++m_replacements);
            });
            replaceWindow(index, next);
        });
    }

    // One thread does everything. Each pass rebuilds the poll list from the current state, runs
    // the handlers of the ready descriptors, then the due timers, and last the connections whose
    // deadline has passed.
    void CStandIn::loop() {
        while (!m_quit) {
            std::vector<pollfd>                     fds;
            // Runs parallel to fds: handlers[k] belongs to fds[k], so both grow only through add.
            std::vector<std::function<void(short)>> handlers;
            auto                                    add = [&](int fd, short events, std::function<void(short)> h) {
                fds.push_back({fd, events, 0});
                handlers.push_back(std::move(h));
            };
            add(m_signalFd.get(), POLLIN, [this](short) { onSignal(); });
            // With neverAccept the socket must stay out of the list, or a waiting client would
            // make every poll return at once.
            if (m_listen.valid() && !m_scenario.neverAccept)
                add(m_listen.get(), POLLIN, [this](short) { onAccept(m_listen.get(), false); });
            if (m_control.valid()) add(m_control.get(), POLLIN, [this](short) { onAccept(m_control.get(), true); });
            for (size_t i = 0; i < m_processes.size(); ++i)
                if (m_processes[i].alive) add(m_processes[i].fd.get(), POLLIN, [this, i](short) { onAppReadable(i); });

            // Sleeps until the nearest timer or connection deadline, but for no more than a
            // second.
            TimePoint wake = Clock::now() + milliseconds{1000};
            if (!m_timers.empty()) wake = std::min(wake, m_timers.begin()->first);
            for (auto& [id, conn] : m_conns) {
                wake         = std::min(wake, conn.deadline);
                // A connection in any other stage is not polled and waits for its deadline alone.
                short events = 0;
                if (conn.stage == STAGE_READ || conn.stage == STAGE_STALL)
                    events = POLLIN;
                else if (conn.stage == STAGE_WRITE)
                    events = POLLOUT;
                // Captures the id and not conn, because a handler that runs earlier in the same
                // pass may end the connection.
                if (events) add(conn.fd.get(), events, [this, id](short revents) { onConn(id, revents); });
            }

            // Rounded up, so that 0.4 ms left becomes 1 ms; rounding down to 0 would spin until
            // the time came. A deadline already past gives 0.
            const auto timeout = std::max<int64_t>(0, std::chrono::ceil<milliseconds>(wake - Clock::now()).count());
            const int  n       = poll(fds.data(), fds.size(), static_cast<int>(timeout));
            if (n < 0 && errno != EINTR) {
                fmt::print(stderr, "fake-korvane: poll: {}\n", strerror(errno));
                cleanExit("error");
                return;
            }
            // m_quit is checked before each handler because cleanExit drops the connections and
            // closes the app sockets that later ones would use.
            for (size_t k = 0; n > 0 && k < fds.size() && !m_quit; ++k)
                if (fds[k].revents) handlers[k](fds[k].revents);

            runTimers();
            const TimePoint       now = Clock::now();
            // Ids are gathered first, since handling a deadline may remove the connection and
            // upset a walk over m_conns.
            std::vector<uint64_t> due;
            for (auto& [id, conn] : m_conns)
                if (conn.deadline <= now) due.push_back(id);
            for (uint64_t id : due)
                if (!m_quit) onConnDeadline(id);
        }
    }

    void CStandIn::runTimers() {
        while (!m_quit && !m_timers.empty() && m_timers.begin()->first <= Clock::now()) {
            // Taken out of the queue before it runs, because a timer may add others, as
            // replaceWindow does. The clock is read anew each time, so one added already due runs
            // in this same call.
            auto fn = std::move(m_timers.begin()->second);
            m_timers.erase(m_timers.begin());
            fn();
        }
    }

    void CStandIn::onSignal() {
        signalfd_siginfo info{};
        while (true) {
            const ssize_t n = read(m_signalFd.get(), &info, sizeof(info));
            if (n < 0 && errno == EINTR) continue;
            // Reached when the queue is empty and the non-blocking read fails.
            if (n != sizeof(info)) return;
            // Pending SIGCHLDs merge into one, so a single record can stand for several ended
            // children, hence the loop over waitpid.
            if (info.ssi_signo == SIGCHLD) {
                // Windows vanish when the app's connection ends; reaping only keeps zombies away.
                while (waitpid(-1, nullptr, WNOHANG) > 0) {
                }
            } else {
                cleanExit("signal");
                return;
            }
        }
    }

    // Appends one line per request: the time in seconds on Clock's own scale, then the escaped
    // text. Does nothing when no record directory was given.
    void CStandIn::record(std::string_view request) {
        if (!m_requestLog.valid()) return;
        const double t = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
        writeAll(m_requestLog.get(), fmt::format("{:.6f} {}\n", t, escapeLine(request)));
    }

    // Stops new clients from connecting, while connections already accepted carry on. A second
    // call does nothing, so cleanExit can follow a scripted vanish.
    void CStandIn::vanish() {
        m_listen.reset();
        if (m_socketPresent) ::unlink(socketPath().c_str());
        m_socketPresent = false;
    }

    // Orderly end; the first reason given wins and later calls return at once. The socket is
    // removed before the exit file is written, so whoever sees that file finds the socket gone.
    // Closing the app sockets lets the apps notice that the compositor has left.
    void CStandIn::cleanExit(std::string_view reason) {
        if (m_quit) return;
        vanish();
        if (!m_options.recordDir.empty()) writeFileAtomic(recordPath("exit"), fmt::format("{}\n", reason));
        m_conns.clear();
        for (auto& p : m_processes)
            p.fd.reset();
        m_quit = true;
    }

    // Plays a crash: _exit skips cleanExit and all destructors, so the socket file stays behind
    // with nobody listening unless the scenario asks for its removal.
    void CStandIn::die() {
        if (m_scenario.dieRemovesSocket) ::unlink(socketPath().c_str());
        if (!m_options.recordDir.empty()) writeFileAtomic(recordPath("exit"), "die\n");
        _exit(3);
    }

    // Runs in the forked child and never returns. argv points into the strings of args, which must
    // stay untouched until execv.
    [[noreturn]] void execApp(int fd, std::vector<std::string>& args) {
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        sigset_t none;
        sigemptyset(&none);
        // A blocked mask and an ignored SIGPIPE both survive execv, so without this reset the app
        // could not be ended by SIGTERM.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        if (dup2(fd, 3) < 0) _exit(127);
        // Returns only on failure; _exit then avoids flushing output buffers copied from the
        // parent.
        execv(argv[0], argv.data());
        _exit(127);
    }
} // namespace FakeKorvane::Internal

namespace FakeKorvane {
    int runStandIn(SScenario scenario, const SStandInOptions& options) {
        Internal::CStandIn standIn{std::move(scenario), options};
        return standIn.run();
    }
} // namespace FakeKorvane
