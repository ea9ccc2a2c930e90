// SPDX-License-Identifier: MIT
#include "ui/InhibitorWatch.hpp"
#include "core/Log.hpp"

#include <utility>

using namespace Zorbutils;
using namespace Zorbtoolkit;

CInhibitorWatch::CInhibitorWatch(std::unique_ptr<Power::CLogind> logind, Changed changed)
    : m_logind(std::move(logind)), m_changed(std::move(changed)) {}

CInhibitorWatch::~CInhibitorWatch() {
    if (m_timer) m_timer->cancel();
}

void CInhibitorWatch::start(const Memory::CSharedPointer<IBackend>& backend) {
    if (!m_logind || !backend) return;
    m_backend = backend;
    m_watch   = backend->watchFd(m_logind->fd(), [this] { readAnswers(); });
    // Read first: without a watch that is where answers are read, and with one it is what lets sd-bus give
    // up on a question logind never answered.
    m_timer = backend->addTimer(
        ASK_EVERY,
        [this](Memory::CAtomicSharedPointer<CTimer>, void*) {
            if (!m_logind) reconnect();
            readAnswers();
            ask();
        },
        nullptr, true);
    ask();
}

void CInhibitorWatch::reconnect() {
    const auto backend = m_backend.lock();
    auto       logind  = Power::CLogind::connectSystem();
    if (!backend || !logind) return;
    m_logind = std::move(*logind);
    m_watch  = backend->watchFd(m_logind->fd(), [this] { readAnswers(); });
    Log::log(LOG_DEBUG, "CInhibitorWatch: connected to the system bus again");
}

void CInhibitorWatch::ask() {
    // One question at a time: a slow logind is not asked again until it has answered.
    if (!m_logind || m_logind->awaitingInhibitors()) return;
    if (!m_logind->askInhibitors([this](Power::CLogind::InhibitorsAnswer answer) { take(std::move(answer)); }))
        return drop("the question could not be sent");
    // Sends it, should sd-bus have queued it.
    if (!m_logind->process()) drop("the connection broke");
}

void CInhibitorWatch::readAnswers() {
    if (m_logind && !m_logind->process()) drop("the connection broke");
}

void CInhibitorWatch::take(Power::CLogind::InhibitorsAnswer answer) {
    if (!answer) {
        if (!m_failed) Log::log(LOG_WARN, "CInhibitorWatch: logind did not list its inhibitors: {}", answer.error().text());
        m_failed = true;
        return;
    }
    m_failed      = false;
    m_lost        = false;
    auto blocking = Power::blockingInhibitors(*answer);
    if (blocking == m_blocking) return;
    m_blocking = blocking;
    if (m_changed) m_changed(std::move(blocking));
}

void CInhibitorWatch::drop(std::string_view why) {
    // Said once until an answer comes through again: a bus that keeps breaking does not fill the log.
    if (!std::exchange(m_lost, true))
        Log::log(LOG_WARN, "CInhibitorWatch: lost logind's inhibitors ({}); connecting again each second, the last ones known stay", why);
    // The descriptor would stay readable (hung up) and wake the loop on every pass.
    m_watch.reset();
    m_logind.reset();
}
