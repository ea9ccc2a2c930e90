// SPDX-License-Identifier: MIT
// The apps and their windows: closing, questions and answers, ends, and a stranger taking an ended pid.
#include "../PidReuse.hpp"
#include "StandInServer.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>

namespace FakeKorvane::Internal {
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
        // The old owner must have ended and been reaped; until then the pid is not free.
        const pid_t pid = forkWithPid(app->pid);
        if (pid < 0) return fmt::format("error: cannot take pid {}: {}", app->pid, strerror(errno));
        if (pid == 0) execApp(theirs.get(), args);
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
} // namespace FakeKorvane::Internal
