// SPDX-License-Identifier: MIT
#pragma once

// logind's block inhibitors while the overlay waits: asked once at the start and then once a second, each
// answer read when the bus connection's descriptor wakes the loop. logind does not promise a change signal
// for its BlockInhibited property, so asking is the sure way to follow them.

#include "power/Logind.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <vector>
#include <zorbtoolkit/Zorbtoolkit.hpp>
#include <zorbutils/Memory.hpp>

class CInhibitorWatch {
public:
    using Changed = std::function<void(std::vector<Power::SInhibitor>)>;

    static constexpr std::chrono::seconds ASK_EVERY{1};

    // `changed` gets the blocking inhibitors whenever they differ from the last ones it got.
    CInhibitorWatch(std::unique_ptr<Power::CLogind> logind, Changed changed);
    ~CInhibitorWatch();
    CInhibitorWatch(const CInhibitorWatch&)            = delete;
    CInhibitorWatch& operator=(const CInhibitorWatch&) = delete;

    // Watches the connection in the backend's loop and asks for the first time.
    void start(const Zorbutils::Memory::CSharedPointer<Zorbtoolkit::IBackend>& backend);

private:
    void ask();
    void readAnswers();
    void take(Power::CLogind::InhibitorsAnswer answer);
    // The connection broke: what was known last stays, and the next second connects again (the bus or
    // logind may be restarting).
    void drop(std::string_view why);
    void reconnect();

    Zorbutils::Memory::CWeakPointer<Zorbtoolkit::IBackend>       m_backend;
    std::unique_ptr<Power::CLogind>                              m_logind;
    Changed                                                      m_changed;
    Zorbutils::Memory::CSharedPointer<Zorbtoolkit::CFdWatch>     m_watch;
    Zorbutils::Memory::CAtomicSharedPointer<Zorbtoolkit::CTimer> m_timer;
    std::vector<Power::SInhibitor>                               m_blocking;
    bool                                                         m_failed = false; // an answer was an error (logged once)
    bool                                                         m_lost   = false; // the connection broke (logged once)
};
