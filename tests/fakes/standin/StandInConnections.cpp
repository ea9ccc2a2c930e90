// SPDX-License-Identifier: MIT
// One request per connection, read, planned with the scenario's faults, answered and written.
#include "StandInServer.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace FakeKorvane::Internal {
    // Accepts until accept4 fails with something other than EINTR, so one wake-up drains the
    // queue; the listening socket must be non-blocking or the last call would hang. Control
    // connections skip both the count and the faults, so a test's own commands do not shift which
    // connection a fault hits.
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
                // The flag is tested first so that hit() is not called here for faults that
                // planFor handles later.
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

    // Moves one connection on after poll. A request has no length field, so its end is inferred:
    // the client shuts down its side, goes quiet for requestIdleMs, reaches MAX_REQUEST, or, on
    // the control socket, sends a newline last. closeConn may erase the entry, so `conn` must not
    // be touched after it.
    void CStandIn::onConn(uint64_t id, short revents) {
        auto it = m_conns.find(id);
        if (it == m_conns.end()) return;
        SConn& conn = it->second;
        if (conn.stage == STAGE_WRITE) {
            // With POLLOUT also set, the write is still tried and send reports the error itself.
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
        // A stalled connection throws away what it reads; the read is there to notice the client
        // hanging up.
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
        // Each arrival restarts the idle limit, so a request sent in pieces stays whole while its
        // gaps are shorter than requestIdleMs.
        conn.deadline = Clock::now() + milliseconds{m_scenario.requestIdleMs};
        if (conn.in.size() >= MAX_REQUEST || (conn.control && conn.in.back() == '\n')) requestComplete(id);
    }

    // What an expired deadline means depends on the stage: the end of the request when reading,
    // the end of a wait for DELAY and PAUSE, and giving up for WRITE and STALL. After a wait only
    // the stage changes; the bytes go out when onConn next calls pumpWrite.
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
        // The callback is moved out before the erase and run after it, so the connection is
        // already gone when an exit or a death follows. An unknown id is ignored.
        auto after = std::move(it->second.afterClose);
        m_conns.erase(it);
        if (after) after();
    }

    SPlan CStandIn::planFor(std::string_view request) {
        SPlan plan;
        // Every matching fault is merged, not just the first. hit() comes last in the test, so it
        // is not called for requests that the fault does not match.
        for (auto& f : m_scenario.faults)
            if (!f.closeBeforeRead && startsWith(request, f.match) && f.hit()) plan.merge(f);
        return plan;
    }

    // Carries the request out before any fault shapes the reply: a close command whose answer is
    // dropped or left unsent has still taken effect. Control commands leave early, with an empty
    // plan, and are neither counted nor recorded.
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
        // Compared after the increment, so a value of 1 means the first request. The answer is
        // already built by then.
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
        // The order decides how faults combine: replace the content, pad, force 8192 bytes, then
        // truncate. A 300-byte reply with padTo 1000 gains 700 spaces; adding exact8192 makes it
        // 8192 bytes, and truncate 100 still cuts that to 100.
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
        // A delay of 0 counts as no delay. Otherwise onConnDeadline switches to STAGE_WRITE when
        // the time is up.
        if (plan.delayMs && *plan.delayMs > 0) {
            conn.stage    = STAGE_DELAY;
            conn.deadline = Clock::now() + milliseconds{*plan.delayMs};
        } else {
            conn.stage    = STAGE_WRITE;
            conn.deadline = Clock::now() + STALL_LIMIT;
        }
    }

    // Sends at most one piece per call. With trickle 100 a 250-byte reply goes out as 100, 100 and
    // 50 bytes, with a pause after the first two; an empty reply skips the send and goes straight
    // to the end.
    void CStandIn::pumpWrite(uint64_t id) {
        SConn& conn = m_conns.at(id);
        size_t len  = conn.out.size() - conn.sent;
        if (conn.chunk) len = std::min<size_t>(len, conn.chunk);
        if (len > 0) {
            // MSG_NOSIGNAL turns a vanished client into an error here instead of a SIGPIPE.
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
            // Without trickle the stage stays STAGE_WRITE and the deadline is not renewed, so
            // STALL_LIMIT covers the whole reply.
            return;
        }
        // Everything is sent but the connection stays open, so a client that reads until end of
        // file keeps waiting.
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
        // Must come before the replies are built, so that windows and layers of apps that have
        // just ended are left out.
        checkApps();
        if (request == "j/status") return statusReply();
        if (request == "j/clients") return clientsReply(plan);
        if (request == "j/layers") return layersReply();
        if (m_scenario.acceptClassic && startsWith(request, CLASSIC_CLOSE)) return dispatchClose(request.substr(CLASSIC_CLOSE.size()));
        // The size test keeps the length computed below from wrapping. What remains between the
        // two fixed parts is the bare address, as in the classic form.
        if (m_scenario.acceptLua && startsWith(request, LUA_CLOSE) && request.size() >= LUA_CLOSE.size() + LUA_CLOSE_END.size() &&
            request.ends_with(LUA_CLOSE_END))
            return dispatchClose(request.substr(LUA_CLOSE.size(), request.size() - LUA_CLOSE.size() - LUA_CLOSE_END.size()));
        if ((m_scenario.acceptClassic && request == "/dispatch exit") || (m_scenario.acceptLua && request == "/dispatch kx.dsp.exit()")) {
            // A real compositor answers, then goes away and takes its socket with it.
            if (m_scenario.exitOnRequest) conn.afterClose = [this] { cleanExit("exit-request"); };
            return "ok";
        }
        return "unknown request";
    }

    // "ok" means the request was delivered, not that the window closes: closeWindow may ignore it
    // or open a question instead. An address that no open window here has is tried on the sway
    // mirror.
    std::string CStandIn::dispatchClose(std::string_view address) {
        for (size_t i = 0; i < m_windows.size(); ++i)
            if (m_windows[i].open && m_windows[i].address == address) {
                closeWindow(i, false, m_windows[i].spec->closeDelayMs);
                return "ok";
            }
        return killMirrored(address);
    }

    // Runs one control command, given as a verb and the rest of the line. Errors start with
    // "error: ", which lets a test tell them from success.
    std::string CStandIn::answerControl(std::string_view command, SConn& conn) {
        const size_t           space = command.find(' ');
        const std::string_view verb  = command.substr(0, space);
        const std::string_view arg   = space == std::string_view::npos ? std::string_view{} : command.substr(space + 1);
        checkApps();
        if (verb == "ping") return "ok";
        if (verb == "closeWindow") {
            bool any = false;
            // A label can match several windows, and all of them are closed. They close as if by
            // themselves, so neither CLOSE_IGNORE nor a question holds them back.
            for (size_t i = 0; i < m_windows.size(); ++i)
                if (m_windows[i].open && (m_windows[i].address == arg || m_windows[i].spec->label == arg)) {
                    closeWindow(i, true, 0);
                    any = true;
                }
            return any ? "ok" : "error: no such window";
        }
        if (verb == "answer") {
            // Split at the last blank, so the target may contain blanks: "My Doc close" gives "My
            // Doc" and "close".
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
            // Deferred until the connection closes, so the "ok" is written first; quit does the
            // same.
            conn.afterClose = [this] { die(); };
            return "ok";
        }
        if (verb == "quit") {
            conn.afterClose = [this] { cleanExit("control"); };
            return "ok";
        }
        return "error: unknown command";
    }
} // namespace FakeKorvane::Internal
