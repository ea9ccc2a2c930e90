// SPDX-License-Identifier: MIT
#include "looks/LookupProcess.hpp"
#include "core/Log.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zorbutils/Process.hpp>

namespace {
    // Helpers that have ended (or been killed) and not yet been waited for: reaped without waiting whenever
    // another one starts or ends, so that none is left a zombie for long and nothing ever blocks on one.
    std::vector<pid_t>& unreaped() {
        // Shared by every helper of this process and guarded by no lock, so calls that start, end
        // or reap helpers must not overlap.
        static std::vector<pid_t> pids;
        return pids;
    }

    // waitpid gives 0 for a child still running, which stays in the list. A collected one is
    // dropped, and so is one that can't be waited for (ECHILD); after EINTR it is kept for the
    // next call.
    void reapWhatEnded() {
        std::erase_if(unreaped(), [](pid_t pid) {
            int         status = 0;
            const pid_t done   = waitpid(pid, &status, WNOHANG);
            return done == pid || (done < 0 && errno != EINTR);
        });
    }

    // Reads errno, so it must be called before close() or anything else that could change it.
    std::string errnoText(std::string_view what) {
        return fmt::format("{}: {}", what, strerror(errno));
    }

    // Our own file rather than its path: /proc/self/exe read as a link names it (also under an emulator that
    // runs us); a binary replaced since we started is still run from the link itself.
    std::string ownExecutable() {
        // readlink adds no terminating zero; the length it returns marks the end.
        char       path[4096];
        const auto n = readlink("/proc/self/exe", path, sizeof path - 1);
        if (n <= 0) return "/proc/self/exe";
        const std::string_view link(path, static_cast<size_t>(n));
        // Linux adds this suffix once the file has been unlinked, and the path then no longer
        // leads to our program.
        return link.ends_with(" (deleted)") ? "/proc/self/exe" : std::string(link);
    }

    bool writeAll(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = write(fd, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            // A write of 0 counts as failure, since trying again might loop forever.
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // The request as a file to read from the start: it never fills a pipe, whatever its size.
    std::expected<int, std::string> requestFile(const LooksWire::SRequest& request) {
        // Close-on-exec applies to this descriptor only. The copy that dup2 makes as the child's
        // standard input doesn't inherit the flag and survives exec.
        const int fd = memfd_create("zorbshutdown-looks-request", MFD_CLOEXEC);
        if (fd < 0) return std::unexpected(errnoText("memfd_create"));
        // The child shares this file offset. Without the rewind it would start at the end and read
        // an empty request.
        if (!writeAll(fd, LooksWire::encodeRequest(request)) || lseek(fd, 0, SEEK_SET) != 0) {
            const std::string why = errnoText("cannot write the request");
            ::close(fd);
            return std::unexpected(why);
        }
        return fd;
    }
} // namespace

void CLookupProcess::reapEnded() {
    if (!unreaped().empty()) reapWhatEnded();
}

// Compares the whole last path component: "/usr/bin/zorbshutdown-looks" matches, "zorbshutdown"
// does not.
bool CLookupProcess::calledAsHelper(const char* argv0) {
    if (!argv0) return false;
    const std::string_view name(argv0);
    const auto             slash = name.rfind('/');
    return (slash == std::string_view::npos ? name : name.substr(slash + 1)) == HELPER_NAME;
}

std::expected<std::unique_ptr<CLookupProcess>, std::string> CLookupProcess::start(LooksWire::SRequest request, const SOptions& options) {
    reapWhatEnded();
    // Cut before it is encoded and stored, so the helper, the reader and m_answered all agree on
    // the count. Classes beyond the cut are never reported as answered.
    if (request.classes.size() > LooksWire::MAX_CLASSES) request.classes.resize(LooksWire::MAX_CLASSES);
    const auto input = requestFile(request);
    if (!input) return std::unexpected(input.error());
    int replies[2];
    // Close-on-exec keeps the write end out of other programs we start; a copy held there would
    // delay the end of file that tells us the helper is done.
    if (pipe2(replies, O_CLOEXEC) != 0) {
        const std::string why = errnoText("pipe2");
        ::close(*input);
        return std::unexpected(why);
    }
    // Everything the child needs is made before fork: after it, only async-signal-safe calls.
    std::string binary = options.executable.empty() ? ownExecutable() : options.executable;
    std::string name(HELPER_NAME);
    char*       argv[] = {name.data(), nullptr};
    // Taken before fork so the child can tell whether we died before its prctl took effect:
    // getppid() would then differ.
    const pid_t parent = getpid();

    const pid_t child = fork();
    if (child == 0) {
        // It goes with us: a helper left behind would look up for no one.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(126);
        if (dup2(*input, STDIN_FILENO) < 0 || dup2(replies[1], STDOUT_FILENO) < 0) _exit(126);
        Zorbutils::OS::resetSignalsForExec();
        execv(binary.c_str(), argv);
        // Reached only when execv failed. We then see the pipe close with classes unanswered,
        // which readSome reports as a failure.
        _exit(127);
    }
    // Saved before the closes can change errno. Our copy of the write end has to go too, or read
    // would never return 0.
    const std::string why = child < 0 ? errnoText("fork") : std::string();
    ::close(*input);
    ::close(replies[1]);
    if (child < 0) {
        ::close(replies[0]);
        return std::unexpected(why);
    }
    // Affects only our read end; the helper's writes still block when the pipe is full.
    if (fcntl(replies[0], F_SETFL, O_NONBLOCK) != 0) {
        const std::string failed = errnoText("fcntl O_NONBLOCK");
        ::kill(child, SIGKILL);
        unreaped().push_back(child);
        ::close(replies[0]);
        return std::unexpected(failed);
    }
    // From here the object owns both the child and the descriptor.
    return std::unique_ptr<CLookupProcess>(new CLookupProcess(std::move(request), child, replies[0]));
}

// m_request is declared first and so initialised first; the other members must use it and not the
// parameter, which has been moved from.
CLookupProcess::CLookupProcess(LooksWire::SRequest request, pid_t pid, int fd)
    : m_request(std::move(request)), m_reader(m_request.classes.size(), m_request.side()), m_answered(m_request.classes.size(), false),
      m_pid(pid), m_fd(fd) {}

CLookupProcess::~CLookupProcess() {
    if (m_state == LOOKUP_RUNNING) stop("no longer wanted");
    close();
}

// Can be called again without harm, as the destructor does after stop(): both members are then -1
// and only the reaping is repeated.
void CLookupProcess::close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    if (m_pid > 0) {
        unreaped().push_back(m_pid);
        m_pid = -1;
    }
    reapWhatEnded();
}

void CLookupProcess::stop(std::string why) {
    // Keeps the first reason, and leaves a lookup that ended well as it is.
    if (m_state != LOOKUP_RUNNING) return;
    // Not yet waited for, so the pid is still this child's and nobody else's.
    if (m_pid > 0) ::kill(m_pid, SIGKILL);
    m_state   = LOOKUP_FAILED;
    m_failure = std::move(why);
    close();
}

CLookupProcess::eState CLookupProcess::readSome(std::vector<LooksWire::SReply>& out) {
    char chunk[65536];
    while (m_state == LOOKUP_RUNNING) {
        const ssize_t n = read(m_fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // The pipe is empty for now; the state stays running and the caller polls fd().
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0) {
            stop(errnoText("cannot read its replies"));
            break;
        }
        if (n == 0) {
            // Only whole replies count and the reader refuses duplicates, so reaching the number
            // of classes means each was answered. One cut off midway is missing here.
            const size_t done = m_reader.answered();
            if (done < m_request.classes.size())
                stop(fmt::format("it ended after answering {} of {} classes", done, m_request.classes.size()));
            else {
                m_state = LOOKUP_ENDED;
                close();
            }
            break;
        }
        const size_t before = out.size();
        const auto   fed    = m_reader.feed(std::string_view(chunk, static_cast<size_t>(n)), out);
        // Done before the error is looked at, since replies completed ahead of a bad one are kept.
        // The reader has checked each index against the number of classes.
        for (size_t i = before; i < out.size(); ++i)
            m_answered[out[i].index] = true;
        if (!fed) stop(fmt::format("it wrote {}", fed.error()));
    }
    return m_state;
}

std::unordered_map<std::string, std::string> lookUpNamesNow(const std::vector<std::string>& classes, std::chrono::milliseconds limit,
                                                            const CLookupProcess::SOptions& options) {
    std::unordered_map<std::string, std::string> names;
    if (classes.empty()) return names;
    auto helper = CLookupProcess::start({.iconSize = 0, .scale = 1, .theme = {}, .classes = classes}, options);
    if (!helper) {
        Log::log(LOG_WARN, "CLookupProcess: cannot start a helper to look up the apps' names ({}): classes stand for them", helper.error());
        return names;
    }
    // A fixed deadline: wake-ups and interrupted polls don't extend the wait.
    const auto                     until = std::chrono::steady_clock::now() + limit;
    std::vector<LooksWire::SReply> replies;
    while ((*helper)->readSome(replies) == CLookupProcess::LOOKUP_RUNNING) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            (*helper)->stop(fmt::format("it had not answered within {} ms", limit.count()));
            break;
        }
        pollfd pfd{.fd = (*helper)->fd(), .events = POLLIN, .revents = 0};
        // The cast above rounds down, so one is added: with 12.6 ms left it waits 13 and not 12.
        // After a timeout or EINTR the loop reads once more before it looks at the deadline.
        if (poll(&pfd, 1, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) {
            (*helper)->stop(errnoText("poll"));
            break;
        }
    }
    if ((*helper)->state() == CLookupProcess::LOOKUP_FAILED)
        Log::log(LOG_WARN, "CLookupProcess: the helper looking up the apps' names failed ({}): the rest are named by their class",
                 (*helper)->failure());
    // start() cuts only the tail of the list, so an index still fits `classes`. After a failure
    // the names already received are used, and for a class listed twice the first name stays.
    for (auto& reply : replies)
        if (!reply.name.empty()) names.emplace(classes[reply.index], std::move(reply.name));
    return names;
}
