// SPDX-License-Identifier: MIT
#pragma once

// The short-lived helper that looks up names and icons: this program's own binary started under another
// name. Desktop entries (GIO) and icon decoding (librsvg with libxml2 and ICU behind it) cost megabytes of
// resident pages and a worker thread once used; in a helper they are given back when it ends, and an icon
// file that crashes its decoder ends the helper, not the shutdown.

#include "looks/LooksWire.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

class CLookupProcess {
public:
    // Started with this as its argv[0], the program is the helper (main() asks calledAsHelper first).
    static constexpr std::string_view HELPER_NAME = "zorbshutdown-looks";
    static bool                       calledAsHelper(const char* argv0);
    // Waits, without blocking, for helpers that have ended since: a helper's pipe closes before its end can be
    // waited for, so the one that answered last is reaped by a later call (the loop's tick makes one).
    static void reapEnded();

    struct SOptions {
        // The program to start; empty: this process's own executable.
        std::string executable;
    };

    enum eState : uint8_t { LOOKUP_RUNNING, LOOKUP_ENDED, LOOKUP_FAILED };

    // Starts a helper for `request`; the error says why none could be.
    static std::expected<std::unique_ptr<CLookupProcess>, std::string> start(LooksWire::SRequest request, const SOptions& options = {});
    ~CLookupProcess();
    CLookupProcess(const CLookupProcess&)            = delete;
    CLookupProcess& operator=(const CLookupProcess&) = delete;

    // Readable when replies have come, or the helper's end; non-blocking.
    int                        fd() const { return m_fd; }
    const LooksWire::SRequest& request() const { return m_request; }
    // Whether the class at `index` has been answered.
    bool answered(size_t index) const { return index < m_answered.size() && m_answered[index]; }

    // Reads what has come without waiting; the replies it completes are appended to `out`. Ended once every
    // class is answered and the helper has closed its end; failed when it wrote what is not a reply or ended
    // before answering every class.
    eState             readSome(std::vector<LooksWire::SReply>& out);
    eState             state() const { return m_state; }
    const std::string& failure() const { return m_failure; }
    // Ends the helper now (one still running is killed); state() is then failed, for `why`.
    void stop(std::string why);

private:
    CLookupProcess(LooksWire::SRequest request, pid_t pid, int fd);
    void close();

    LooksWire::SRequest     m_request;
    LooksWire::CReplyReader m_reader;
    std::vector<bool>       m_answered;
    pid_t                   m_pid   = -1;
    int                     m_fd    = -1;
    eState                  m_state = LOOKUP_RUNNING;
    std::string             m_failure;
};

// The desktop entries' names of `classes` (those that have one), from a helper waited for at most `limit`.
// For what must be written before the loop runs (the session file); an empty map after one log line when
// the helper fails or takes longer.
std::unordered_map<std::string, std::string> lookUpNamesNow(const std::vector<std::string>& classes, std::chrono::milliseconds limit,
                                                            const CLookupProcess::SOptions& options = {});
