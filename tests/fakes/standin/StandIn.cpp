// SPDX-License-Identifier: MIT
#include "StandIn.hpp"
#include "../PidReuse.hpp"

#include "Fd.hpp"
#include "LineEscape.hpp"
#include "SwayMirror.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <map>
#include <optional>
#include <poll.h>
#include <random>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zorbutils/Text.hpp>

namespace FakeKorvane {
    namespace {
        using Clock     = std::chrono::steady_clock;
        using TimePoint = Clock::time_point;
        using std::chrono::milliseconds;

        constexpr size_t       MAX_REQUEST   = 1 << 20;
        constexpr milliseconds NO_DATA_LIMIT = milliseconds{60000};
        constexpr milliseconds STALL_LIMIT   = milliseconds{120000};
        constexpr milliseconds HELLO_LIMIT   = milliseconds{10000};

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
            fd.reset();
            return ::rename(tmp.c_str(), path.c_str()) == 0;
        }

        bool startsWith(std::string_view s, std::string_view prefix) {
            return s.substr(0, prefix.size()) == prefix;
        }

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
            std::optional<size_t> dialogOf; // a question's dialog: the window that asks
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
            void runTimers();
            void onSignal();
            void onAccept(int listenFd, bool control);
            void onConn(uint64_t id, short revents);
            void onConnDeadline(uint64_t id);
            void closeConn(uint64_t id);
            void onAppReadable(size_t index);
            void processGone(size_t index);
            void checkApps();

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

        int CStandIn::run() {
            if (!setUp()) return 2;
            loop();
            return m_status;
        }

        bool CStandIn::setUp() {
            sigset_t set;
            sigemptyset(&set);
            for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP})
                sigaddset(&set, s);
            if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return false;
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
            size_t addressIndex = 0;
            auto   nextAddress  = [&](const std::optional<std::string>& given) {
                const uint64_t n = addressIndex++;
                return given ? *given : fmt::format("0x{:x}", 0x5a3c1e2f4000ULL + 0x1f0ULL * n);
            };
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
            if (!mkdirs(dir) || (!std::filesystem::exists(path, ec) && !std::filesystem::copy_file(m_options.appBinary, path, ec))) {
                fmt::print(stderr, "fake-korvane: cannot copy {} to {}: {}\n", m_options.appBinary, path,
                           ec ? ec.message() : strerror(errno));
                return std::nullopt;
            }
            return path;
        }

        bool CStandIn::spawn(SProcess& p) {
            int sv[2];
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
            if (!m_options.recordDir.empty()) {
                args.emplace_back("--signals");
                args.emplace_back(recordPath("signals.log"));
            }
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);

            const pid_t pid = fork();
            if (pid < 0) {
                fmt::print(stderr, "fake-korvane: fork: {}\n", strerror(errno));
                return false;
            }
            if (pid == 0) {
                // A detached app is started through a short-lived intermediate, so the supervisor adopts it.
                if (!p.spec->child) {
                    const pid_t grandchild = fork();
                    if (grandchild != 0) _exit(grandchild < 0 ? 127 : 0);
                }
                sigset_t none;
                sigemptyset(&none);
                sigprocmask(SIG_SETMASK, &none, nullptr);
                ::signal(SIGPIPE, SIG_DFL);
                if (dup2(theirs.get(), 3) < 0) _exit(127);
                execv(argv[0], argv.data());
                _exit(127);
            }
            if (!p.spec->child) {
                int status = 0;
                while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
            }
            p.alive = true;
            return true;
        }

        bool CStandIn::waitForHellos() {
            const TimePoint limit = Clock::now() + HELLO_LIMIT;
            auto waiting = [&] { return std::ranges::any_of(m_processes, [](const SProcess& p) { return p.alive && p.pid < 0; }); };
            while (waiting()) {
                const auto left = std::chrono::duration_cast<milliseconds>(limit - Clock::now()).count();
                if (left <= 0) {
                    fmt::print(stderr, "fake-korvane: apps did not start in time\n");
                    return false;
                }
                std::vector<pollfd> fds;
                std::vector<size_t> which;
                for (size_t i = 0; i < m_processes.size(); ++i)
                    if (m_processes[i].alive && m_processes[i].pid < 0) {
                        fds.push_back({m_processes[i].fd.get(), POLLIN, 0});
                        which.push_back(i);
                    }
                const int n = poll(fds.data(), fds.size(), static_cast<int>(left));
                if (n < 0 && errno != EINTR) return false;
                for (size_t k = 0; n > 0 && k < fds.size(); ++k)
                    if (fds[k].revents) onAppReadable(which[k]);
            }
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
            if (path.size() >= sizeof(addr.sun_path)) {
                fmt::print(stderr, "fake-korvane: socket path too long: {}\n", path);
                return false;
            }
            std::memcpy(addr.sun_path, path.c_str(), path.size());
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
            m_socketPresent = true;
            return true;
        }

        bool CStandIn::listenControl() {
            if (m_options.recordDir.empty()) return true;
            return bindUnix(m_control, recordPath("control.sock"), 16);
        }

        void CStandIn::armScenarioTimers() {
            const TimePoint now = Clock::now();
            for (size_t i = 0; i < m_windows.size(); ++i)
                if (m_windows[i].spec->closeAfterMs)
                    addTimer(now + milliseconds{*m_windows[i].spec->closeAfterMs}, [this, i] { closeWindow(i, true, 0); });
            if (m_scenario.vanishAfterMs) addTimer(now + milliseconds{*m_scenario.vanishAfterMs}, [this] { vanish(); });
            if (m_scenario.dieAfterMs) addTimer(now + milliseconds{*m_scenario.dieAfterMs}, [this] { die(); });
        }

        void CStandIn::loop() {
            while (!m_quit) {
                std::vector<pollfd>                     fds;
                std::vector<std::function<void(short)>> handlers;
                auto                                    add = [&](int fd, short events, std::function<void(short)> h) {
                    fds.push_back({fd, events, 0});
                    handlers.push_back(std::move(h));
                };
                add(m_signalFd.get(), POLLIN, [this](short) { onSignal(); });
                if (m_listen.valid() && !m_scenario.neverAccept)
                    add(m_listen.get(), POLLIN, [this](short) { onAccept(m_listen.get(), false); });
                if (m_control.valid()) add(m_control.get(), POLLIN, [this](short) { onAccept(m_control.get(), true); });
                for (size_t i = 0; i < m_processes.size(); ++i)
                    if (m_processes[i].alive) add(m_processes[i].fd.get(), POLLIN, [this, i](short) { onAppReadable(i); });

                TimePoint wake = Clock::now() + milliseconds{1000};
                if (!m_timers.empty()) wake = std::min(wake, m_timers.begin()->first);
                for (auto& [id, conn] : m_conns) {
                    wake         = std::min(wake, conn.deadline);
                    short events = 0;
                    if (conn.stage == STAGE_READ || conn.stage == STAGE_STALL)
                        events = POLLIN;
                    else if (conn.stage == STAGE_WRITE)
                        events = POLLOUT;
                    if (events) add(conn.fd.get(), events, [this, id](short revents) { onConn(id, revents); });
                }

                const auto timeout = std::max<int64_t>(0, std::chrono::ceil<milliseconds>(wake - Clock::now()).count());
                const int  n       = poll(fds.data(), fds.size(), static_cast<int>(timeout));
                if (n < 0 && errno != EINTR) {
                    fmt::print(stderr, "fake-korvane: poll: {}\n", strerror(errno));
                    cleanExit("error");
                    return;
                }
                for (size_t k = 0; n > 0 && k < fds.size() && !m_quit; ++k)
                    if (fds[k].revents) handlers[k](fds[k].revents);

                runTimers();
                const TimePoint       now = Clock::now();
                std::vector<uint64_t> due;
                for (auto& [id, conn] : m_conns)
                    if (conn.deadline <= now) due.push_back(id);
                for (uint64_t id : due)
                    if (!m_quit) onConnDeadline(id);
            }
        }

        void CStandIn::runTimers() {
            while (!m_quit && !m_timers.empty() && m_timers.begin()->first <= Clock::now()) {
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
                if (n != sizeof(info)) return;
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

        void CStandIn::onAccept(int listenFd, bool control) {
            while (true) {
                CFd fd{accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)};
                if (!fd.valid()) {
                    if (errno == EINTR) continue;
                    return;
                }
                if (!control) {
                    ++m_connections;
                    // Closing before the read can only be chosen by connection count: the request is not known yet.
                    SPlan plan;
                    for (auto& f : m_scenario.faults)
                        if (f.closeBeforeRead && f.hit()) plan.merge(f);
                    if (plan.closeBeforeRead) continue;
                }
                SConn conn;
                conn.fd       = std::move(fd);
                conn.control  = control;
                conn.deadline = Clock::now() + NO_DATA_LIMIT;
                m_conns.emplace(m_nextConn++, std::move(conn));
            }
        }

        void CStandIn::onConn(uint64_t id, short revents) {
            auto it = m_conns.find(id);
            if (it == m_conns.end()) return;
            SConn& conn = it->second;
            if (conn.stage == STAGE_WRITE) {
                if (revents & (POLLERR | POLLHUP) && !(revents & POLLOUT))
                    closeConn(id);
                else
                    pumpWrite(id);
                return;
            }
            char          buf[65536];
            const ssize_t n = read(conn.fd.get(), buf, sizeof(buf));
            if (n < 0) {
                if (errno != EINTR && errno != EAGAIN) closeConn(id);
                return;
            }
            if (conn.stage == STAGE_STALL) {
                if (n == 0) closeConn(id);
                return;
            }
            if (n == 0) {
                if (conn.in.empty())
                    closeConn(id);
                else
                    requestComplete(id);
                return;
            }
            conn.in.append(buf, static_cast<size_t>(n));
            conn.deadline = Clock::now() + milliseconds{m_scenario.requestIdleMs};
            if (conn.in.size() >= MAX_REQUEST || (conn.control && conn.in.back() == '\n')) requestComplete(id);
        }

        void CStandIn::onConnDeadline(uint64_t id) {
            auto it = m_conns.find(id);
            if (it == m_conns.end()) return;
            SConn& conn = it->second;
            switch (conn.stage) {
            case STAGE_READ:
                if (conn.in.empty())
                    closeConn(id);
                else
                    requestComplete(id);
                break;
            case STAGE_DELAY:
            case STAGE_PAUSE:
                conn.stage    = STAGE_WRITE;
                conn.deadline = Clock::now() + STALL_LIMIT;
                break;
            case STAGE_WRITE:
            case STAGE_STALL:
                closeConn(id);
                break;
            }
        }

        void CStandIn::closeConn(uint64_t id) {
            auto it = m_conns.find(id);
            if (it == m_conns.end()) return;
            auto after = std::move(it->second.afterClose);
            m_conns.erase(it);
            if (after) after();
        }

        SPlan CStandIn::planFor(std::string_view request) {
            SPlan plan;
            for (auto& f : m_scenario.faults)
                if (!f.closeBeforeRead && startsWith(request, f.match) && f.hit()) plan.merge(f);
            return plan;
        }

        void CStandIn::requestComplete(uint64_t id) {
            SConn&      conn    = m_conns.at(id);
            std::string request = std::move(conn.in);
            conn.in.clear();
            if (conn.control) {
                while (!request.empty() && (request.back() == '\n' || request.back() == '\r'))
                    request.pop_back();
                std::string reply = answerControl(request, conn);
                startReply(conn, std::move(reply), SPlan{});
                return;
            }
            ++m_requests;
            record(request);
            const SPlan plan  = planFor(request);
            std::string reply = answer(request, plan, conn);
            if (m_scenario.vanishAfter && m_requests == *m_scenario.vanishAfter) vanish();
            if (plan.closeAfterRead) {
                closeConn(id);
                return;
            }
            if (plan.silent) {
                conn.stage    = STAGE_STALL;
                conn.deadline = Clock::now() + STALL_LIMIT;
                return;
            }
            if (plan.randomBytes) {
                reply.resize(*plan.randomBytes);
                for (char& c : reply)
                    c = static_cast<char>(m_random() & 0xff);
            } else if (plan.reply)
                reply = *plan.reply;
            if (plan.padTo > reply.size()) reply.append(plan.padTo - reply.size(), ' ');
            if (plan.exact8192) reply.resize(8192, ' ');
            if (plan.truncate && *plan.truncate < reply.size()) reply.resize(*plan.truncate);
            startReply(conn, std::move(reply), plan);
        }

        void CStandIn::startReply(SConn& conn, std::string reply, const SPlan& plan) {
            conn.out        = std::move(reply);
            conn.sent       = 0;
            conn.chunk      = plan.trickle;
            conn.pauseMs    = plan.tricklePauseMs;
            conn.stallAfter = plan.exact8192;
            if (plan.delayMs && *plan.delayMs > 0) {
                conn.stage    = STAGE_DELAY;
                conn.deadline = Clock::now() + milliseconds{*plan.delayMs};
            } else {
                conn.stage    = STAGE_WRITE;
                conn.deadline = Clock::now() + STALL_LIMIT;
            }
        }

        void CStandIn::pumpWrite(uint64_t id) {
            SConn& conn = m_conns.at(id);
            size_t len  = conn.out.size() - conn.sent;
            if (conn.chunk) len = std::min<size_t>(len, conn.chunk);
            if (len > 0) {
                const ssize_t n = send(conn.fd.get(), conn.out.data() + conn.sent, len, MSG_NOSIGNAL);
                if (n < 0) {
                    if (errno != EINTR && errno != EAGAIN) closeConn(id);
                    return;
                }
                conn.sent += static_cast<size_t>(n);
            }
            if (conn.sent < conn.out.size()) {
                if (conn.chunk) {
                    conn.stage    = STAGE_PAUSE;
                    conn.deadline = Clock::now() + milliseconds{conn.pauseMs};
                }
                return;
            }
            if (conn.stallAfter) {
                conn.stage    = STAGE_STALL;
                conn.deadline = Clock::now() + STALL_LIMIT;
                return;
            }
            closeConn(id);
        }

        std::string CStandIn::answer(std::string_view request, const SPlan& plan, SConn& conn) {
            static constexpr std::string_view CLASSIC_CLOSE = "/dispatch closewindow address:";
            static constexpr std::string_view LUA_CLOSE     = "/dispatch kx.dsp.window.close({ window = 'address:";
            static constexpr std::string_view LUA_CLOSE_END = "' })";
            checkApps();
            if (request == "j/status") return statusReply();
            if (request == "j/clients") return clientsReply(plan);
            if (request == "j/layers") return layersReply();
            if (m_scenario.acceptClassic && startsWith(request, CLASSIC_CLOSE)) return dispatchClose(request.substr(CLASSIC_CLOSE.size()));
            if (m_scenario.acceptLua && startsWith(request, LUA_CLOSE) && request.size() >= LUA_CLOSE.size() + LUA_CLOSE_END.size() &&
                request.ends_with(LUA_CLOSE_END))
                return dispatchClose(request.substr(LUA_CLOSE.size(), request.size() - LUA_CLOSE.size() - LUA_CLOSE_END.size()));
            if ((m_scenario.acceptClassic && request == "/dispatch exit") ||
                (m_scenario.acceptLua && request == "/dispatch kx.dsp.exit()")) {
                // A real compositor answers, then goes away and takes its socket with it.
                if (m_scenario.exitOnRequest) conn.afterClose = [this] { cleanExit("exit-request"); };
                return "ok";
            }
            return "unknown request";
        }

        std::string CStandIn::dispatchClose(std::string_view address) {
            for (size_t i = 0; i < m_windows.size(); ++i)
                if (m_windows[i].open && m_windows[i].address == address) {
                    closeWindow(i, false, m_windows[i].spec->closeDelayMs);
                    return "ok";
                }
            return killMirrored(address);
        }

        std::string CStandIn::answerControl(std::string_view command, SConn& conn) {
            const size_t           space = command.find(' ');
            const std::string_view verb  = command.substr(0, space);
            const std::string_view arg   = space == std::string_view::npos ? std::string_view{} : command.substr(space + 1);
            checkApps();
            if (verb == "ping") return "ok";
            if (verb == "closeWindow") {
                bool any = false;
                for (size_t i = 0; i < m_windows.size(); ++i)
                    if (m_windows[i].open && (m_windows[i].address == arg || m_windows[i].spec->label == arg)) {
                        closeWindow(i, true, 0);
                        any = true;
                    }
                return any ? "ok" : "error: no such window";
            }
            if (verb == "answer") {
                const size_t           blank  = arg.rfind(' ');
                const std::string_view target = blank == std::string_view::npos ? arg : arg.substr(0, blank);
                const std::string_view how    = blank == std::string_view::npos ? std::string_view{} : arg.substr(blank + 1);
                return answerQuestion(target, how);
            }
            if (verb == "exitApp") {
                for (size_t i = 0; i < m_processes.size(); ++i)
                    if (m_processes[i].alive && m_processes[i].spec->label == arg) {
                        tellExit(i, "control");
                        return "ok";
                    }
                return "error: no such app";
            }
            if (verb == "reusePid") return reusePid(arg);
            if (verb == "fault") {
                auto fault = parseFault(arg);
                if (!fault) return "error: " + fault.error();
                m_scenario.faults.push_back(std::move(*fault));
                return "ok";
            }
            if (verb == "clearFaults") {
                m_scenario.faults.clear();
                return "ok";
            }
            if (verb == "vanish") {
                vanish();
                return "ok";
            }
            if (verb == "die") {
                conn.afterClose = [this] { die(); };
                return "ok";
            }
            if (verb == "quit") {
                conn.afterClose = [this] { cleanExit("control"); };
                return "ok";
            }
            return "error: unknown command";
        }

        std::string CStandIn::pidText(const std::optional<std::string>& override, bool noPid, size_t process) const {
            if (noPid) return {};
            // The compositor's own pid, as a record that names it by mistake carries it.
            if (override == "\"{compositor}\"") return std::to_string(getpid());
            return override ? *override : std::to_string(m_processes[process].pid);
        }

        std::string CStandIn::statusReply() const {
            if (m_scenario.statusRaw) return *m_scenario.statusRaw;
            std::string out = "{\n";
            if (m_scenario.configProvider) out += fmt::format("    \"configProvider\": {},\n", *m_scenario.configProvider);
            out +=
                fmt::format("    \"version\": \"0.0.1-fake\",\n    \"instance\": {}\n}}", Zorbutils::Text::jsonQuote(m_scenario.signature));
            return out;
        }

        std::string CStandIn::clientRecord(const SWindow& w, size_t index, bool badTitle) const {
            if (w.spec->raw) return *w.spec->raw;
            const std::string title = badTitle ? w.spec->title + " \xff\xfe\xc3(" : w.spec->title;
            const std::string pid   = pidText(w.spec->pidJson, w.spec->noPid, w.process);
            std::string       out   = fmt::format("{{\n    \"address\": {},\n    \"mapped\": true,\n    \"hidden\": false,\n",
                                                  Zorbutils::Text::jsonQuote(w.address));
            out += fmt::format("    \"at\": [{}, {}],\n    \"size\": [800, 600],\n", 40 + 30 * index, 60 + 30 * index);
            out += fmt::format(
                "    \"workspace\": {{\"id\": {}, \"name\": \"{}\"}},\n    \"floating\": false,\n    \"output\": \"HEADLESS-1\",\n",
                1 + index % 3, 1 + index % 3);
            out += fmt::format("    \"class\": {},\n    \"title\": {},\n", Zorbutils::Text::jsonQuote(w.spec->appClass),
                               Zorbutils::Text::jsonQuote(title));
            out += fmt::format("    \"initialClass\": {},\n    \"initialTitle\": {},\n", Zorbutils::Text::jsonQuote(w.spec->appClass),
                               Zorbutils::Text::jsonQuote(title));
            if (!pid.empty()) out += fmt::format("    \"pid\": {},\n", pid);
            out += fmt::format("    \"xwayland\": false,\n    \"fullscreen\": false,\n    \"focusOrder\": {}\n}}", index);
            return out;
        }

        // Mirrored windows' addresses carry sway's container id above a base of their own.
        constexpr uint64_t MIRROR_ADDRESS_BASE = 0x5a7000000000ULL;

        std::string CStandIn::mirroredRecord(const SMirroredWindow& w, size_t index) const {
            std::string out = fmt::format("{{\n    \"address\": \"0x{:x}\",\n    \"mapped\": true,\n    \"hidden\": false,\n",
                                          MIRROR_ADDRESS_BASE + static_cast<uint64_t>(w.conId));
            out += fmt::format("    \"class\": {},\n    \"title\": {},\n", Zorbutils::Text::jsonQuote(w.appClass),
                               Zorbutils::Text::jsonQuote(w.title));
            out += fmt::format("    \"initialClass\": {},\n    \"initialTitle\": {},\n", Zorbutils::Text::jsonQuote(w.appClass),
                               Zorbutils::Text::jsonQuote(w.title));
            out += fmt::format("    \"pid\": {},\n    \"xwayland\": false,\n    \"focusOrder\": {}\n}}", w.pid, index);
            return out;
        }

        std::string CStandIn::killMirrored(std::string_view address) {
            if (m_scenario.mirrorSway.empty() || !startsWith(address, "0x")) return "window not found";
            uint64_t    value = 0;
            const auto* end   = address.data() + address.size();
            if (std::from_chars(address.data() + 2, end, value, 16).ptr != end || value < MIRROR_ADDRESS_BASE) return "window not found";
            const auto conId  = static_cast<int64_t>(value - MIRROR_ADDRESS_BASE);
            auto       listed = swayWindows(m_scenario.mirrorSway);
            if (!listed || std::ranges::none_of(*listed, [&](const SMirroredWindow& w) { return w.conId == conId; }))
                return "window not found";
            if (auto killed = swayKill(m_scenario.mirrorSway, conId); !killed) {
                fmt::print(stderr, "fake-korvane: {}\n", killed.error());
                return "window not found";
            }
            return "ok";
        }

        std::string CStandIn::clientsReply(const SPlan& plan) const {
            std::vector<std::string> records;
            size_t                   size = 2;
            for (const auto& w : m_windows)
                if (w.open) {
                    records.push_back(clientRecord(w, records.size(), plan.invalidUtf8Titles));
                    size += records.back().size() + 2;
                }
            if (!m_scenario.mirrorSway.empty()) {
                auto mirrored = swayWindows(m_scenario.mirrorSway);
                // Not JSON: a broken mirror must not look like a session whose windows all closed.
                if (!mirrored) return "sway mirror: " + mirrored.error();
                for (const auto& w : *mirrored) {
                    records.push_back(mirroredRecord(w, records.size()));
                    size += records.back().size() + 2;
                }
            }
            // Filler windows have no pid: they only make the reply large.
            for (size_t n = 0; plan.padWithWindows && size < plan.padTo; ++n) {
                records.push_back(
                    fmt::format("{{\n    \"address\": \"0xf{:011x}\",\n    \"class\": \"filler\",\n    \"title\": \"filler window {} "
                                "with a title long enough to matter\",\n    \"mapped\": true,\n    \"focusOrder\": {}\n}}",
                                n, n, records.size()));
                size += records.back().size() + 2;
            }
            return fmt::format("[{}]", fmt::join(records, ",\n"));
        }

        std::string CStandIn::layersReply() const {
            std::vector<std::string> outputs = m_scenario.outputs;
            for (const auto& l : m_layers)
                if (std::ranges::find(outputs, l.spec->output) == outputs.end()) outputs.push_back(l.spec->output);
            std::vector<std::string> outParts;
            for (const auto& output : outputs) {
                std::vector<std::string> levels;
                for (int64_t level = 0; level <= 3; ++level) {
                    std::vector<std::string> records;
                    for (const auto& l : m_layers) {
                        if (!l.open || l.spec->output != output || l.spec->level != level) continue;
                        if (l.spec->raw) {
                            records.push_back(*l.spec->raw);
                            continue;
                        }
                        const std::string pid = pidText(l.spec->pidJson, l.spec->noPid, l.process);
                        records.push_back(
                            fmt::format("{{\"address\": {}, \"x\": 0, \"y\": 0, \"w\": 1920, \"h\": 32, \"namespace\": {}{}}}",
                                        Zorbutils::Text::jsonQuote(l.address), Zorbutils::Text::jsonQuote(l.spec->nameSpace),
                                        pid.empty() ? "" : fmt::format(", \"pid\": {}", pid)));
                    }
                    levels.push_back(fmt::format("\"{}\": [{}]", level, fmt::join(records, ", ")));
                }
                outParts.push_back(fmt::format("{}: {{\"levels\": {{{}}}}}", Zorbutils::Text::jsonQuote(output), fmt::join(levels, ", ")));
            }
            return fmt::format("{{{}}}", fmt::join(outParts, ",\n"));
        }

        void CStandIn::closeWindow(size_t index, bool bySelf, uint64_t delayMs) {
            SWindow& w = m_windows[index];
            if (!w.open || w.pending || (!bySelf && w.spec->onClose == CLOSE_IGNORE)) return;
            const bool asks = w.spec->onClose == CLOSE_ASK || w.spec->onClose == CLOSE_ASK_STACK;
            if (!bySelf && asks) {
                if (delayMs == 0)
                    ask(index);
                else
                    addTimer(Clock::now() + milliseconds{delayMs}, [this, index] { ask(index); });
                return;
            }
            w.pending = true;
            if (delayMs == 0)
                finishClose(index);
            else
                addTimer(Clock::now() + milliseconds{delayMs}, [this, index] { finishClose(index); });
        }

        void CStandIn::finishClose(size_t index) {
            SWindow& w = m_windows[index];
            if (!w.open) return;
            w.open    = false;
            w.pending = false;
            // An asking window that goes by itself (closeAfterMs, closeWindow) ends the app like "exit".
            if (w.spec->onClose != CLOSE_EXIT && w.spec->onClose != CLOSE_ASK && w.spec->onClose != CLOSE_ASK_STACK) return;
            const bool lastWindow = std::ranges::none_of(m_windows, [&](const SWindow& o) { return o.open && o.process == w.process; });
            if (!lastWindow) return;
            // An app that still writes its files after its last window went.
            const uint64_t delayMs = m_processes[w.process].spec->exitDelayMs;
            if (delayMs == 0)
                tellExit(w.process, "close");
            else
                addTimer(Clock::now() + milliseconds{delayMs}, [this, process = w.process] { tellExit(process, "close"); });
        }

        std::string CStandIn::reusePid(std::string_view arg) {
            const size_t space = arg.find(' ');
            if (space == std::string_view::npos) return "error: reusePid <label> <stranger label>";
            const std::string_view label = arg.substr(0, space);
            const std::string      stranger{arg.substr(space + 1)};
            const auto             app = std::ranges::find_if(m_processes, [&](const SProcess& p) { return p.spec->label == label; });
            if (app == m_processes.end() || app->pid <= 0) return "error: no such app";

            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return fmt::format("error: socketpair: {}", strerror(errno));
            CFd                      ours{sv[0]}, theirs{sv[1]};
            std::vector<std::string> args = {m_options.appBinary, "--label", stranger};
            if (!m_options.recordDir.empty()) args.insert(args.end(), {"--signals", recordPath("signals.log")});
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);

            // The old owner must have ended and been reaped; until then the pid is not free.
            const pid_t pid = forkWithPid(app->pid);
            if (pid < 0) return fmt::format("error: cannot take pid {}: {}", app->pid, strerror(errno));
            if (pid == 0) {
                sigset_t none;
                sigemptyset(&none);
                sigprocmask(SIG_SETMASK, &none, nullptr);
                ::signal(SIGPIPE, SIG_DFL);
                if (dup2(theirs.get(), 3) < 0) _exit(127);
                execv(argv[0], argv.data());
                _exit(127);
            }
            m_strangers.push_back(std::move(ours));
            return fmt::format("ok {}", pid);
        }

        // The app answers a close request with a dialog of its own: a second window of the same process.
        void CStandIn::ask(size_t index) {
            const SWindow& w = m_windows[index];
            if (!w.open) return;
            const bool open = std::ranges::any_of(m_windows, [&](const SWindow& d) { return d.open && d.dialogOf == index; });
            if (open && w.spec->onClose == CLOSE_ASK) return; // the one question stays until it is answered
            // Closing the dialog itself (a close request to its address) is "Cancel": it goes, the app stays.
            SWindowSpec dialog;
            dialog.label    = w.spec->label + "-dialog";
            dialog.appClass = w.spec->appClass;
            dialog.title    = w.spec->askTitle;
            dialog.onClose  = CLOSE_KEEP;
            m_dialogSpecs.push_back(std::move(dialog));
            const size_t n       = m_dialogSpecs.size() - 1;
            const size_t process = w.process; // `w` does not survive the push
            m_windows.push_back({.spec     = &m_dialogSpecs.back(),
                                 .process  = process,
                                 .address  = fmt::format("0x{:x}", 0x7d1a10000000ULL + 0x1f0ULL * n),
                                 .dialogOf = index});
        }

        // "close": every dialog and the window go, and the app exits once it has no window left (its user
        // chose not to save). "keep": only the newest dialog goes, the app stays (its user chose Cancel).
        std::string CStandIn::answerQuestion(std::string_view target, std::string_view how) {
            if (how != "close" && how != "keep") return "error: answer with close or keep";
            for (size_t i = 0; i < m_windows.size(); ++i) {
                const SWindow& w = m_windows[i];
                if (!w.open || w.dialogOf || (w.address != target && w.spec->label != target)) continue;
                std::optional<size_t> newest;
                for (size_t d = 0; d < m_windows.size(); ++d)
                    if (m_windows[d].open && m_windows[d].dialogOf == i) newest = d;
                if (!newest) continue;
                if (how == "keep") {
                    m_windows[*newest].open = false;
                    return "ok";
                }
                for (auto& d : m_windows)
                    if (d.dialogOf == i) d.open = false;
                finishClose(i);
                return "ok";
            }
            return "error: no open question";
        }

        void CStandIn::tellExit(size_t process, std::string_view reason) {
            SProcess& p = m_processes[process];
            if (!p.alive) return;
            // The app writes its own EXIT line; its windows vanish when its end of the pair closes.
            if (send(p.fd.get(), fmt::format("exit {}\n", reason).c_str(), reason.size() + 6, MSG_NOSIGNAL) < 0) processGone(process);
        }

        void CStandIn::onAppReadable(size_t index) {
            SProcess& p = m_processes[index];
            char      buf[256];
            ssize_t   n;
            while ((n = recv(p.fd.get(), buf, sizeof(buf), MSG_DONTWAIT)) < 0 && errno == EINTR) {
            }
            if (n < 0 && errno == EAGAIN) return;
            if (n <= 0) {
                processGone(index);
                return;
            }
            p.inbuf.append(buf, static_cast<size_t>(n));
            for (size_t nl = p.inbuf.find('\n'); nl != std::string::npos; nl = p.inbuf.find('\n')) {
                const std::string line = p.inbuf.substr(0, nl);
                p.inbuf.erase(0, nl + 1);
                if (startsWith(line, "hello ")) p.pid = static_cast<pid_t>(std::strtol(line.c_str() + 6, nullptr, 10));
            }
        }

        void CStandIn::processGone(size_t index) {
            SProcess& p = m_processes[index];
            p.alive     = false;
            p.fd.reset();
            for (auto& w : m_windows)
                if (w.process == index) w.open = false;
            for (auto& l : m_layers)
                if (l.process == index) l.open = false;
        }

        void CStandIn::checkApps() {
            // An app that has ended is never listed, even if its hang-up has not been polled yet.
            for (size_t i = 0; i < m_processes.size(); ++i) {
                if (!m_processes[i].alive) continue;
                pollfd fd{m_processes[i].fd.get(), POLLIN, 0};
                if (poll(&fd, 1, 0) > 0) onAppReadable(i);
            }
        }

        void CStandIn::record(std::string_view request) {
            if (!m_requestLog.valid()) return;
            const double t = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
            writeAll(m_requestLog.get(), fmt::format("{:.6f} {}\n", t, escapeLine(request)));
        }

        void CStandIn::vanish() {
            m_listen.reset();
            if (m_socketPresent) ::unlink(socketPath().c_str());
            m_socketPresent = false;
        }

        void CStandIn::cleanExit(std::string_view reason) {
            if (m_quit) return;
            vanish();
            if (!m_options.recordDir.empty()) writeFileAtomic(recordPath("exit"), fmt::format("{}\n", reason));
            m_conns.clear();
            for (auto& p : m_processes)
                p.fd.reset();
            m_quit = true;
        }

        void CStandIn::die() {
            if (m_scenario.dieRemovesSocket) ::unlink(socketPath().c_str());
            if (!m_options.recordDir.empty()) writeFileAtomic(recordPath("exit"), "die\n");
            _exit(3);
        }
    }

    int runStandIn(SScenario scenario, const SStandInOptions& options) {
        CStandIn standIn{std::move(scenario), options};
        return standIn.run();
    }
}
