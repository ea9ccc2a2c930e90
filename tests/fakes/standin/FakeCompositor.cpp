// SPDX-License-Identifier: MIT
#include "FakeCompositor.hpp"

#include "LineEscape.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <poll.h>
#include <simdjson.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves this declaration to the program. start() copies the child's environment from it.
extern char** environ;

namespace FakeKorvane {
    namespace {
        using Clock = std::chrono::steady_clock;

        // A file that cannot be opened gives an empty string, which exitReason and procStat rely
        // on. Reading to the end also suits /proc files, whose reported size is zero.
        std::string readFile(const std::string& path) {
            std::ifstream      in(path, std::ios::binary);
            std::ostringstream s;
            s << in.rdbuf();
            return s.str();
        }

        // A missing log gives no lines, so queries made before the first record simply find
        // nothing.
        std::vector<std::string> readLines(const std::string& path) {
            std::ifstream            in(path, std::ios::binary);
            std::vector<std::string> lines;
            for (std::string line; std::getline(in, line);)
                lines.push_back(std::move(line));
            return lines;
        }

        // Tests the condition before the clock, so even a zero timeout checks once, and success at
        // the last moment still counts.
        template <typename F> bool pollUntil(std::chrono::milliseconds timeout, F&& done) {
            const auto limit = Clock::now() + timeout;
            while (true) {
                if (done()) return true;
                if (Clock::now() >= limit) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds{5});
            }
        }

        // The socket path is built from this signature. Invalid JSON, or a signature that is
        // missing or not a string, gives the default.
        std::string scenarioSignature(std::string_view json) {
            simdjson::dom::parser         parser;
            // simdjson reads a little past the end of its input, so the text is copied into a
            // padded buffer.
            const simdjson::padded_string text{json};
            std::string_view              sig;
            if (parser.parse(text)["signature"].get_string().get(sig) != simdjson::SUCCESS) return "fake_1_1";
            // The view points into the parser's memory and must be copied before the parser goes.
            return std::string{sig};
        }

        // Never blocks. ECHILD counts as ended too, so asking again about a child already
        // collected is still true. After that the pid may belong to another process.
        bool reaped(pid_t pid) {
            int   st = 0;
            pid_t r;
            while ((r = waitpid(pid, &st, WNOHANG)) < 0 && errno == EINTR) {
            }
            return r == pid || (r < 0 && errno == ECHILD);
        }
    }

    std::expected<std::unique_ptr<CFakeCompositor>, std::string> CFakeCompositor::start(std::string_view scenarioJson,
                                                                                        SFakeOptions     options) {
        // The constructor is private, which rules out make_unique. Ownership from here on lets the
        // destructor clean up after every early return.
        std::unique_ptr<CFakeCompositor> fake{new CFakeCompositor};
        // A writable array, because mkdtemp replaces the X characters in place.
        char                             base[] = "/tmp/zorbfake.XXXXXX";
        if (!mkdtemp(base)) return std::unexpected(fmt::format("mkdtemp: {}", strerror(errno)));
        fake->m_baseDir    = base;
        fake->m_keepFiles  = options.keepFiles;
        fake->m_runtimeDir = fake->m_baseDir + "/run";
        fake->m_recordDir  = fake->m_baseDir + "/record";
        fake->m_signature  = scenarioSignature(scenarioJson);
        // The XDG rules want the runtime directory open to its owner alone.
        if (::mkdir(fake->m_runtimeDir.c_str(), 0700) != 0) return std::unexpected(fmt::format("mkdir: {}", strerror(errno)));
        const std::string scenarioPath = fake->m_baseDir + "/scenario.json";
        // The temporary stream closes at the end of the statement, so the whole scenario is on
        // disk before the child starts.
        std::ofstream(scenarioPath, std::ios::binary) << scenarioJson;

        const std::string        binary  = options.binary.empty() ? std::string{FAKE_KORVANE_PATH} : options.binary;
        const std::string        logPath = fake->m_baseDir + "/stand-in.log";
        std::vector<std::string> args    = {binary, "--scenario", scenarioPath, "--record", fake->m_recordDir};
        // The inherited XDG_RUNTIME_DIR is left out below, so the child sees exactly one value.
        // This process's own environment is not touched yet.
        std::vector<std::string> env     = {"XDG_RUNTIME_DIR=" + fake->m_runtimeDir};
        for (char** e = environ; *e; ++e)
            if (!std::string_view{*e}.starts_with("XDG_RUNTIME_DIR=")) env.emplace_back(*e);
        // These point into the strings of args and env, which must not change until posix_spawn
        // has returned. Both arrays end with a null pointer.
        std::vector<char*> argv, envp;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        // Its own process group, so teardown can reach every app, wherever it was reparented.
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t          attr;
        posix_spawn_file_actions_init(&actions);
        // Stdout is opened on the log first and stderr then duplicated from it. A failed start
        // quotes this log in its error.
        posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_init(&attr);
        // A spawned process inherits the caller's signal mask; if SIGTERM were blocked there,
        // stop() could not end the child gently.
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        // Zero makes the child's own pid the group id, which is what lets stop() signal the
        // negative pid. Without the flags below, neither attribute would take effect.
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
        pid_t     pid = -1;
        const int rc  = posix_spawn(&pid, binary.c_str(), &actions, &attr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        // posix_spawn returns the error number instead of setting errno.
        if (rc != 0) return std::unexpected(fmt::format("cannot start {}: {}", binary, strerror(rc)));
        fake->m_supervisorPid = pid;

        const std::string readyPath = fake->m_recordDir + "/ready";
        bool              ended     = false;
        // Generous: a scenario of a thousand processes under a sanitizer on a busy small machine is slow to
        // start, and a stand-in that does come up ends the wait at once.
        pollUntil(std::chrono::seconds{60}, [&] {
            // Checked in every round so that a child that dies early ends the wait at once, not
            // after the full minute.
            ended = reaped(pid);
            return ended || std::filesystem::exists(readyPath);
        });
        if (ended || !std::filesystem::exists(readyPath)) {
            // The pid has been collected and may be reused, so stop() must not signal it. After a
            // mere timeout it is kept, and the destructor ends the process.
            if (ended) fake->m_supervisorPid = -1;
            return std::unexpected(fmt::format("fake-korvane did not come up: {}", readFile(logPath)));
        }
        // The ready file holds the compositor's pid, which differs from the spawned supervisor's.
        fake->m_standInPid = static_cast<pid_t>(std::strtol(readFile(readyPath).c_str(), nullptr, 10));
        // Done last, so a failed start leaves the caller's environment as it was.
        if (options.setEnvironment) {
            setenv("XDG_RUNTIME_DIR", fake->m_runtimeDir.c_str(), 1);
            setenv("KORVANE_INSTANCE_SIGNATURE", fake->m_signature.c_str(), 1);
        }
        return fake;
    }

    CFakeCompositor::~CFakeCompositor() {
        // Processes end first, so none is still writing into the directory while it is removed.
        stop();
        if (!m_keepFiles && !m_baseDir.empty()) {
            // The error_code overload does not throw on a file system error, which matters in a
            // destructor.
            std::error_code ec;
            std::filesystem::remove_all(m_baseDir, ec);
        }
    }

    void CFakeCompositor::stop() {
        // Makes a second call, such as the destructor's after an explicit stop(), do nothing.
        if (m_supervisorPid <= 0) return;
        kill(m_supervisorPid, SIGTERM);
        // Three seconds for an orderly end; the group is killed afterwards in either case.
        pollUntil(std::chrono::seconds{3}, [&] { return reaped(m_supervisorPid); });
        // Whatever is left (a hung app, an orphan of a killed supervisor) shares the group.
        kill(-m_supervisorPid, SIGKILL);
        // If the wait above already collected the supervisor, waitpid now reports ECHILD and the
        // loop ends at once.
        while (!reaped(m_supervisorPid))
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        m_supervisorPid = -1;
    }

    std::vector<SRecordedRequest> CFakeCompositor::requestRecords() const {
        std::vector<SRecordedRequest> out;
        for (const auto& line : readLines(m_recordDir + "/requests.log")) {
            const size_t space = line.find(' ');
            if (space == std::string::npos) continue;
            // strtod stops at the space: "12.5 abc" gives time 12.5 and the text from index 5,
            // "abc". Unescaping restores bytes that could not stand in a one-line record.
            out.push_back({std::strtod(line.c_str(), nullptr), unescapeLine(std::string_view{line}.substr(space + 1))});
        }
        return out;
    }

    std::vector<std::string> CFakeCompositor::requests() const {
        std::vector<std::string> out;
        for (auto& r : requestRecords())
            out.push_back(std::move(r.text));
        return out;
    }

    std::vector<std::string> CFakeCompositor::requestsStartingWith(std::string_view prefix) const {
        std::vector<std::string> out;
        // An empty prefix matches every request.
        for (auto& r : requestRecords())
            if (r.text.starts_with(prefix)) out.push_back(std::move(r.text));
        return out;
    }

    std::vector<double> CFakeCompositor::requestTimes(std::string_view prefix) const {
        std::vector<double> out;
        for (const auto& r : requestRecords())
            if (r.text.starts_with(prefix)) out.push_back(r.time);
        return out;
    }

    bool CFakeCompositor::waitForRequest(std::string_view prefix, std::chrono::milliseconds timeout, size_t count) const {
        // Counts from the start of the log, not from this call, so requests already recorded
        // satisfy it. The log is read afresh on each try.
        return pollUntil(timeout, [&] { return requestsStartingWith(prefix).size() >= count; });
    }

    std::vector<SAppEvent> CFakeCompositor::signals() const {
        std::vector<SAppEvent> out;
        for (const auto& line : readLines(m_recordDir + "/signals.log")) {
            std::istringstream in(line);
            SAppEvent          e;
            // A line without label, numeric pid and event is skipped.
            if (!(in >> e.label >> e.pid >> e.event)) continue;
            // The detail is the rest of the line and may contain spaces, as in "forked-from 4242".
            // When there is none it stays empty.
            std::getline(in >> std::ws, e.detail);
            out.push_back(std::move(e));
        }
        return out;
    }

    bool CFakeCompositor::waitForEvent(std::string_view label, std::string_view event, std::chrono::milliseconds timeout) const {
        // Past events count as well; to wait for a repeat, compare eventCount instead.
        return pollUntil(timeout, [&] {
            for (const auto& e : signals())
                if (e.label == label && e.event == event) return true;
            return false;
        });
    }

    size_t CFakeCompositor::eventCount(std::string_view label, std::string_view event) const {
        size_t n = 0;
        for (const auto& e : signals())
            n += e.label == label && e.event == event ? 1 : 0;
        return n;
    }

    pid_t CFakeCompositor::appPid(std::string_view label) const {
        pid_t pid = -1;
        // The last START wins: after START lines with pids 100 and 101 for one label, the answer
        // is 101.
        for (const auto& e : signals())
            if (e.label == label && e.event == "START") pid = e.pid;
        return pid;
    }

    bool CFakeCompositor::isAlive(std::string_view label) const {
        const pid_t pid = appPid(label);
        if (pid <= 0) return false;
        auto stat = procStat(pid);
        // A zombie still has its /proc entry, so the state has to be looked at as well as the
        // lookup's success.
        return stat && stat->state != 'Z' && stat->state != 'X';
    }

    bool CFakeCompositor::waitForAppExit(std::string_view label, std::chrono::milliseconds timeout) const {
        // A label with no START yet counts as not alive, so this is true at once for it; wait for
        // START first.
        return pollUntil(timeout, [&] { return !isAlive(label); });
    }

    std::expected<std::string, std::string> CFakeCompositor::control(std::string_view command) const {
        // Each command uses a new connection and ends with a newline. The five seconds limit
        // silence, not the whole exchange.
        auto reply = rawExchange(m_recordDir + "/control.sock", std::string{command} + "\n", std::chrono::seconds{5});
        if (!reply) return std::unexpected(reply.error());
        return reply->bytes;
    }

    bool CFakeCompositor::closeWindow(std::string_view labelOrAddress) const {
        auto r = control(fmt::format("closeWindow {}", labelOrAddress));
        return r && *r == "ok";
    }

    bool CFakeCompositor::exitApp(std::string_view label) const {
        auto r = control(fmt::format("exitApp {}", label));
        return r && *r == "ok";
    }

    bool CFakeCompositor::answerQuestion(std::string_view labelOrAddress, bool closeApp) const {
        auto r = control(fmt::format("answer {} {}", labelOrAddress, closeApp ? "close" : "keep"));
        return r && *r == "ok";
    }

    bool CFakeCompositor::addFault(std::string_view faultJson) const {
        auto r = control(fmt::format("fault {}", faultJson));
        return r && *r == "ok";
    }

    bool CFakeCompositor::hasExited() const {
        // The file's existence is the signal, so this also works after the process has been
        // collected.
        return std::filesystem::exists(m_recordDir + "/exit");
    }

    std::string CFakeCompositor::exitReason() const {
        std::string reason = readFile(m_recordDir + "/exit");
        while (!reason.empty() && reason.back() == '\n')
            reason.pop_back();
        return reason;
    }

    bool CFakeCompositor::waitForExit(std::chrono::milliseconds timeout) const {
        return pollUntil(timeout, [&] { return hasExited(); });
    }

    std::expected<SRawReply, std::string> rawExchange(const std::string& socketPath, std::string_view request,
                                                      std::chrono::milliseconds timeout) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Equal length is refused too, because one byte is needed for the terminating null that
        // the zeroed address supplies.
        if (socketPath.size() >= sizeof(addr.sun_path)) return std::unexpected("socket path too long");
        std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::unexpected(fmt::format("socket: {}", strerror(errno)));
        // Closes the socket on every return path below.
        struct SCloser {
            int fd;
            ~SCloser() { ::close(fd); }
        } closer{fd};
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
            return std::unexpected(fmt::format("connect: {}", strerror(errno)));
        for (size_t sent = 0; sent < request.size();) {
            // send may take only part of the data, so the loop goes on from `sent`. MSG_NOSIGNAL
            // turns a closed peer into EPIPE where SIGPIPE would kill the test process.
            const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            // A peer that closed before reading (as a fault may make it) can do so before we send.
            if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return SRawReply{.bytes = {}, .closed = true};
            if (n < 0) return std::unexpected(fmt::format("send: {}", strerror(errno)));
            sent += static_cast<size_t>(n);
        }
        SRawReply reply;
        while (true) {
            pollfd    p{fd, POLLIN, 0};
            // The timeout starts anew after each chunk, so a slow but steady reply can take longer
            // in total.
            const int n = poll(&p, 1, static_cast<int>(timeout.count()));
            if (n < 0 && errno == EINTR) continue;
            // Time ran out: what has arrived is returned with `closed` still false.
            if (n <= 0) return reply;
            char          buf[65536];
            const ssize_t r = read(fd, buf, sizeof(buf));
            if (r < 0 && errno == EINTR) continue;
            // A reset can follow when the peer closes with our data unread; the bytes received
            // before it are kept.
            if (r < 0 && errno == ECONNRESET) {
                reply.closed = true;
                return reply;
            }
            if (r < 0) return std::unexpected(fmt::format("read: {}", strerror(errno)));
            if (r == 0) {
                reply.closed = true;
                return reply;
            }
            reply.bytes.append(buf, static_cast<size_t>(r));
        }
    }

    std::expected<SProcStat, std::string> procStat(pid_t pid) {
        const std::string text = readFile(fmt::format("/proc/{}/stat", pid));
        // The name stands in parentheses and may itself contain spaces or ")", so its end is the
        // last ")" in the text.
        const size_t      open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= text.size())
            return std::unexpected(fmt::format("no process {}", pid));
        SProcStat stat;
        stat.comm  = text.substr(open + 1, close - open - 1);
        // In "42 (app) S 1" the last ")" is at index 7, so the state is at 9 and the parent's pid
        // starts at 11.
        stat.state = text[close + 2];
        stat.ppid  = static_cast<pid_t>(std::strtol(text.c_str() + close + 4, nullptr, 10));
        return stat;
    }
}
