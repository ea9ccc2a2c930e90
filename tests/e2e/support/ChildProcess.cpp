// SPDX-License-Identifier: MIT
#include "ChildProcess.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Starts programs with fork and execve, follows their status and output, and ends them. Spawning
// does its lookups and allocations before the fork, then waits on a close-on-exec pipe until the
// program runs or its exec has failed. The object it returns holds the pid and, once the child is
// reaped, its status; the liveness check stores that status, and the waiting and stopping code
// polls through it. Output lands in a file that is reread on demand, or flows through pipes one
// line at a time. One-shot captures take a separate path that gathers both streams in memory.
extern char** environ;

namespace ZorbTest {
    namespace {
        using Clock = std::chrono::steady_clock;

        // A name with a slash comes back unchecked, so a bad path shows up later as an execve
        // error. An empty result means no directory had an executable of that name.
        std::string findProgram(const std::string& name, const std::vector<std::string>& environment) {
            if (name.find('/') != std::string::npos) return name;
            std::string path = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
            // The search uses the PATH the child will get, not ours. If the list holds several
            // PATH entries, the last one counts.
            for (const auto& e : environment)
                if (e.starts_with("PATH=")) path = e.substr(5);
            std::stringstream dirs(path);
            for (std::string dir; std::getline(dirs, dir, ':');) {
                // An empty element means the current directory: "/bin::/sbin" tries /bin, then
                // ".", then /sbin.
                const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
                if (access(candidate.c_str(), X_OK) == 0) return candidate;
            }
            return {};
        }

        // The pointers borrow the strings' own storage, so `v` must outlive the result and stay
        // unchanged until the exec. execve needs the closing null pointer to find the end of the
        // list.
        std::vector<char*> cStrings(const std::vector<std::string>& v) {
            std::vector<char*> out;
            out.reserve(v.size() + 1);
            for (const auto& s : v)
                out.push_back(const_cast<char*>(s.c_str()));
            out.push_back(nullptr);
            return out;
        }

        // Follows the shell's convention: exit(3) gives 3, death by SIGKILL (9) gives 137. A
        // program that itself exits with 137 looks the same.
        int statusOf(int raw) {
            if (WIFEXITED(raw)) return WEXITSTATUS(raw);
            if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
            return -1;
        }
    }

    std::vector<std::string> environmentWith(const std::vector<std::string>& overrides, bool inherit) {
        // An entry without '=' counts as all name, because substr with npos keeps the whole
        // string.
        auto                     nameOf = [](const std::string& e) { return e.substr(0, e.find('=')); };
        std::vector<std::string> env;
        auto                     set = [&](const std::string& entry) {
            // Later entries win, so layered overrides (nested sessions) replace what is below them.
            std::erase_if(env, [&](const auto& e) { return nameOf(e) == nameOf(entry); });
            env.push_back(entry);
        };
        // Inherited entries go in first so that the overrides can replace them. With A=1 inherited
        // and A=2 as an override, A=2 alone remains, at the end of the list.
        if (inherit)
            for (char** e = environ; *e; ++e)
                set(*e);
        for (const auto& o : overrides)
            set(o);
        return env;
    }

    std::expected<std::unique_ptr<CChildProcess>, std::string> CChildProcess::spawn(const SSpawnOptions& options) {
        if (options.argv.empty()) return std::unexpected("empty argv");
        if (options.foreground && (options.pipes || !options.outputFile.empty()))
            return std::unexpected("a foreground child keeps our stdio: no pipes, no output file");
        // Resolved before the fork because the search allocates memory, which the child may not
        // do.
        const std::string program = findProgram(options.argv[0], options.environment);
        if (program.empty()) return std::unexpected(fmt::format("{} not found in PATH", options.argv[0]));

        uid_t uid = 0;
        gid_t gid = 0;
        // The account lookups are not async-signal-safe either, so the numeric ids are fetched
        // here and the child just uses them.
        if (options.dropToNobody) {
            const passwd* pw = getpwnam("nobody");
            const group*  gr = getgrnam("nogroup");
            if (!pw || !gr) return std::unexpected("no nobody/nogroup account");
            uid = pw->pw_uid;
            gid = gr->gr_gid;
        }

        const std::string outPath = options.outputFile.empty() ? "/dev/null" : options.outputFile;
        // Opened with our own rights, before the child gives them up. O_APPEND keeps what an
        // earlier child wrote to the same file, so output() returns that text too. A foreground
        // child needs no descriptor here and -1 marks that.
        const int         outFd   = options.foreground ? -1 : open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (!options.foreground && outFd < 0) return std::unexpected(fmt::format("cannot open {}: {}", outPath, strerror(errno)));

        int toChild[2]   = {-1, -1};
        int fromChild[2] = {-1, -1};
        if (options.pipes && (pipe2(toChild, O_CLOEXEC) < 0 || pipe2(fromChild, O_CLOEXEC) < 0)) {
            if (outFd >= 0) close(outFd);
            return std::unexpected(fmt::format("pipe: {}", strerror(errno)));
        }

        // Closed by the exec: once it reads as closed the pid runs the program, not a copy of us. A failed exec
        // writes its errno there instead.
        int execed[2] = {-1, -1};
        if (pipe2(execed, O_CLOEXEC) < 0) {
            if (outFd >= 0) close(outFd);
            return std::unexpected(fmt::format("pipe: {}", strerror(errno)));
        }
        // A reader that is gone before the program starts: its first write to standard error fails with EPIPE.
        int brokenErr[2] = {-1, -1};
        if (options.stderrWithoutReader && pipe2(brokenErr, O_CLOEXEC) < 0) {
            if (outFd >= 0) close(outFd);
            close(execed[0]);
            close(execed[1]);
            return std::unexpected(fmt::format("pipe: {}", strerror(errno)));
        }

        auto        argv   = cStrings(options.argv);
        auto        envp   = cStrings(options.environment);
        // Taken before the fork so that the child can tell whether its parent is still the process
        // that started it.
        const pid_t parent = getpid();

        const pid_t pid = fork();
        if (pid < 0) {
            if (outFd >= 0) close(outFd);
            for (const int fd : {execed[0], execed[1], brokenErr[0], brokenErr[1]})
                if (fd >= 0) close(fd);
            return std::unexpected(fmt::format("fork: {}", strerror(errno)));
        }
        if (pid == 0) {
            // Only async-signal-safe calls from here on.
            if (!options.foreground) {
                // The child leads a new group whose id is its pid, which lets stop() signal the
                // whole group as -pid. The parent goes on only after the exec, so the group exists
                // by the time spawn returns.
                setpgid(0, 0);
                if (options.pipes) {
                    // dup2 leaves the copy without the close-on-exec flag, so descriptors 0 and 1
                    // survive the exec while the original pipe ends close by themselves.
                    dup2(toChild[0], 0);
                    dup2(fromChild[1], 1);
                } else {
                    // Reads from standard input see end of file at once instead of taking input
                    // meant for us.
                    const int devnull = open("/dev/null", O_RDONLY);
                    if (devnull >= 0) dup2(devnull, 0);
                    dup2(outFd, 1);
                }
                dup2(options.stderrWithoutReader ? brokenErr[1] : outFd, 2);
            }
            // The same as `setpriv --reuid=nobody --regid=nogroup --clear-groups`.
            if (options.dropToNobody && (setgroups(0, nullptr) < 0 || setgid(gid) < 0 || setuid(uid) < 0)) _exit(126);
            // Set after the credential change, which clears it.
            prctl(PR_SET_PDEATHSIG, options.foreground ? SIGTERM : SIGKILL);
            // If the parent died between the fork and the prctl, no death signal will come, so the
            // child has to notice the new parent itself and leave.
            if (getppid() != parent) _exit(125);
            // A child of ours starts with the default dispositions, whatever this process ignores.
            for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGUSR1, SIGUSR2})
                ::signal(sig, SIG_DFL);
            // The signal mask survives an exec. A SIGTERM blocked in the forking thread would stay
            // blocked in the program, and stop() would then have to wait out its grace period.
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execve(program.c_str(), argv.data(), envp.data());
            // execve returns only on failure. errno is saved first because the write below can
            // change it.
            const int error = errno;
            while (write(execed[1], &error, sizeof error) < 0 && errno == EINTR) {
            }
            // _exit skips the exit handlers and stdio buffers copied from the parent, which would
            // otherwise run or be flushed twice.
            _exit(127);
        }

        if (outFd >= 0) close(outFd);
        if (options.stderrWithoutReader) {
            // Both ends go at once: the program's first line to standard error already meets a pipe without a reader.
            close(brokenErr[0]);
            close(brokenErr[1]);
        }
        // Our copy of the write end must go before the read below, or the pipe would never report
        // end of file and spawn would hang.
        close(execed[1]);
        int     execError = 0;
        ssize_t got       = 0;
        // Blocks until the exec closes the pipe (0 bytes) or the child reports its errno (more
        // than 0). The child's early exits with 125 or 126 write nothing, so they appear later as
        // the child's exit status.
        while ((got = read(execed[0], &execError, sizeof execError)) < 0 && errno == EINTR) {
        }
        close(execed[0]);
        if (got > 0) {
            // The child is about to exit, and reaping it here leaves no zombie, as no object will
            // own this pid.
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            return std::unexpected(fmt::format("cannot run {}: {}", program, strerror(execError)));
        }
        // The constructor is private, so make_unique cannot reach it.
        auto child          = std::unique_ptr<CChildProcess>(new CChildProcess());
        child->m_pid        = pid;
        child->m_outputFile = options.outputFile;
        child->m_ownGroup   = !options.foreground;
        if (options.pipes) {
            // The child's ends are closed here so that each side sees end of file when the other
            // one goes. With our copy of fromChild[1] open, readLine could never learn that the
            // child has finished.
            close(toChild[0]);
            close(fromChild[1]);
            child->m_stdin  = toChild[1];
            child->m_stdout = fromChild[0];
        }
        return child;
    }

    // The child is stopped while its pipes are still open. With the default grace this can block
    // for about 2 s, plus up to 5 s after the SIGKILL.
    CChildProcess::~CChildProcess() {
        stop();
        if (m_stdin >= 0) close(m_stdin);
        if (m_stdout >= 0) close(m_stdout);
    }

    bool CChildProcess::running() {
        // A reaped pid may be reused by the system, so once the status is known waitpid is not
        // called again.
        if (m_status) return false;
        int         raw = 0;
        const pid_t r   = waitpid(m_pid, &raw, WNOHANG);
        if (r == m_pid) {
            m_status = statusOf(raw);
            return false;
        }
        // 0 means the child has not changed state. An error also counts as not running but leaves
        // m_status empty, so wait() then returns nothing and stop() returns -1.
        return r == 0;
    }

    // Polls every 10 ms. The status is checked before the clock, so a zero timeout still finds a
    // child that has already exited.
    std::optional<int> CChildProcess::wait(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (running()) {
            if (Clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return m_status;
    }

    void CChildProcess::signal(int sig) {
        // Until running() has reaped it, an exited child stays a zombie and keeps its pid, so the
        // number still refers to our child.
        if (!m_status) kill(m_pid, sig);
    }

    int CChildProcess::stop(std::chrono::milliseconds grace) {
        if (m_pid <= 0) return -1;
        // A foreground child shares our group: only the child itself is ours to signal.
        const pid_t target = m_ownGroup ? -m_pid : m_pid;
        if (running()) {
            kill(target, SIGTERM);
            if (!wait(grace)) {
                // SIGKILL cannot be caught, so the second wait mainly gives the kernel time to end
                // the child and lets running() collect its status.
                kill(target, SIGKILL);
                wait(std::chrono::milliseconds(5000));
            }
        }
        // Whatever the child left in its group goes too.
        if (m_ownGroup) kill(-m_pid, SIGKILL);
        return m_status.value_or(-1);
    }

    std::string CChildProcess::output() const {
        // Without an output file there is nothing to read back, so searches see empty text. A file
        // that cannot be opened also gives an empty string.
        if (m_outputFile.empty()) return {};
        std::ifstream     in(m_outputFile, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::optional<size_t> CChildProcess::waitForOutput(std::string_view needle, std::chrono::milliseconds timeout, size_t from) {
        const auto deadline = Clock::now() + timeout;
        while (true) {
            // Checked before reading, so the last words of a child that just exited are seen.
            const bool        alive = running();
            const std::string text  = output();
            // An offset beyond the present end is not an error: the loop keeps polling until the
            // file has grown that far. For "ready\n" and the needle "ready" the result is 5, which
            // can be passed as `from` to look for the next match.
            if (from <= text.size()) {
                const size_t at = text.find(needle, from);
                if (at != std::string::npos) return at + needle.size();
            }
            if (!alive || Clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    size_t CChildProcess::countInOutput(std::string_view needle) const {
        const std::string text  = output();
        size_t            count = 0;
        // Matches do not overlap: "aa" is counted twice in "aaaa", not three times.
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
            ++count;
        return count;
    }

    bool CChildProcess::waitForOutputCount(std::string_view needle, size_t count, std::chrono::milliseconds timeout) {
        // Looks at the file alone, not at the child, so a child that exits early does not cut the
        // wait short.
        return waitUntil([&] { return countInOutput(needle) >= count; }, timeout);
    }

    std::vector<std::string> wrapperWords() {
        const char*              wrapper = std::getenv("ZORB_WRAPPER");
        std::vector<std::string> words;
        std::istringstream       in(wrapper ? wrapper : "");
        // Splits on whitespace alone; quotes have no special meaning. An unset variable gives an
        // empty list.
        for (std::string w; in >> w;)
            words.push_back(w);
        return words;
    }

    std::chrono::milliseconds scaled(std::chrono::milliseconds base) {
        return wrapperWords().empty() ? base : base * 10;
    }

    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        // The condition is tested before the clock, so it runs at least once even with a zero
        // timeout.
        while (!done()) {
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    bool CChildProcess::writeLine(std::string_view line) {
        if (m_stdin < 0) return false;
        std::string data(line);
        data += '\n';
        size_t done = 0;
        // A pipe may take part of the data, so the loop carries on from what was written until the
        // newline is out too.
        while (done < data.size()) {
            const ssize_t n = write(m_stdin, data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    std::optional<std::string> CChildProcess::readLine(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (true) {
            // Buffered text comes first: if one read brought "a\nb\n", the second call returns "b"
            // without touching the pipe, even with no time left. Text without a final newline
            // stays in the buffer and is not returned.
            const size_t nl = m_readBuffer.find('\n');
            if (nl != std::string::npos) {
                std::string line = m_readBuffer.substr(0, nl);
                m_readBuffer.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (m_stdout < 0 || left <= 0) return std::nullopt;
            pollfd    pfd{.fd = m_stdout, .events = POLLIN, .revents = 0};
            const int r = poll(&pfd, 1, static_cast<int>(left));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return std::nullopt;
            char          buf[4096];
            const ssize_t n = read(m_stdout, buf, sizeof(buf));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            m_readBuffer.append(buf, static_cast<size_t>(n));
        }
    }

    std::expected<std::string, std::string> runCapture(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                                                       std::chrono::milliseconds timeout) {
        // Unlike spawn there is no exec pipe here: a failed execve shows as exit status 127. The
        // child also stays in our process group.
        if (argv.empty()) return std::unexpected("empty argv");
        const std::string program = findProgram(argv[0], environment);
        if (program.empty()) return std::unexpected(fmt::format("{} not found in PATH", argv[0]));

        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) < 0) return std::unexpected(fmt::format("pipe: {}", strerror(errno)));
        if (pipe2(err, O_CLOEXEC) < 0) {
            close(out[0]);
            close(out[1]);
            return std::unexpected(fmt::format("pipe: {}", strerror(errno)));
        }
        auto        cargv  = cStrings(argv);
        auto        cenv   = cStrings(environment);
        const pid_t parent = getpid();
        const pid_t pid    = fork();
        if (pid < 0) return std::unexpected(fmt::format("fork: {}", strerror(errno)));
        if (pid == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            const int devnull = open("/dev/null", O_RDONLY);
            if (devnull >= 0) dup2(devnull, 0);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(125);
            execve(program.c_str(), cargv.data(), cenv.data());
            _exit(127);
        }
        // Without closing our write ends, the reads below would never reach end of file and each
        // run would last until the timeout.
        close(out[1]);
        close(err[1]);

        std::string stdoutText, stderrText;
        pollfd      fds[2]   = {{.fd = out[0], .events = POLLIN, .revents = 0}, {.fd = err[0], .events = POLLIN, .revents = 0}};
        const auto  deadline = Clock::now() + timeout;
        bool        timedOut = false;
        int         open     = 2;
        // Both streams are drained together. Reading one to its end first could deadlock, with the
        // child blocked on the other, full pipe. The loop ends when both have reached end of file.
        while (open > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                timedOut = true;
                break;
            }
            const int r = poll(fds, 2, static_cast<int>(left));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) break;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char          buf[65536];
                const ssize_t n = read(fds[i].fd, buf, sizeof(buf));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    close(fds[i].fd);
                    // poll skips negative descriptors, so the finished stream drops out while the
                    // other one is still watched.
                    fds[i].fd = -1;
                    --open;
                    continue;
                }
                (i == 0 ? stdoutText : stderrText).append(buf, static_cast<size_t>(n));
            }
        }
        for (auto& f : fds)
            if (f.fd >= 0) close(f.fd);
        // The kill comes before the blocking waitpid, which would otherwise wait for a child that
        // has already overrun its time.
        if (timedOut) kill(pid, SIGKILL);
        int raw = 0;
        while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
        if (timedOut) return std::unexpected(fmt::format("{} timed out; stderr: {}", argv[0], stderrText));
        const int status = statusOf(raw);
        if (status != 0) return std::unexpected(fmt::format("{} exited with {}; stderr: {}", argv[0], status, stderrText));
        return stdoutText;
    }
}
