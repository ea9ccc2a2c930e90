// SPDX-License-Identifier: MIT
#include "ui/AppLooks.hpp"
#include "core/Log.hpp"

#include <algorithm>
#include <sys/timerfd.h>
#include <unistd.h>

using namespace Zorbutils;

CAppLooks::CAppLooks(SOptions options) : m_options(std::move(options)) {}

CAppLooks::~CAppLooks() {
    stopStallTimer();
    if (m_stallFd >= 0) close(m_stallFd);
}

const SAppLooks* CAppLooks::known(const std::string& appClass) const {
    const auto it = m_known.find(appClass);
    return it == m_known.end() ? nullptr : &it->second;
}

void CAppLooks::want(const std::string& appClass) {
    // Called for every row at every refresh: two lookups, whatever the number of classes.
    if (m_known.contains(appClass) || !m_wanted.insert(appClass).second) return;
    m_waiting.push_back(appClass);
}

void CAppLooks::drawFor(int scale) {
    // Beyond the largest picture the toolkit makes, a larger scale changes nothing.
    scale = std::clamp(scale, 1, Zorbtoolkit::CPicture::MAX_PIXEL_SIZE / std::max(1, m_options.iconSize));
    if (scale <= m_scale) return;
    m_scale = scale;
    m_redraw.clear();
    for (const auto& [appClass, looks] : m_known)
        if (looks.icon) m_redraw.push_back(appClass);
}

void CAppLooks::lookUpWaiting(Zorbtoolkit::IBackend& backend, std::function<void()> learned) {
    if (!m_backend) {
        m_backend = &backend;
        m_learned = std::move(learned);
    }
    scheduleStart();
}

void CAppLooks::scheduleStart() {
    if (!m_backend || m_helper || m_startPending || !waiting()) return;
    // Not from inside a refresh or a watch's callback: the next pass starts it.
    m_startPending = true;
    m_backend->addIdleCallback([this, alive = std::weak_ptr<bool>(m_alive)] {
        if (alive.expired()) return;
        m_startPending = false;
        startHelper();
    });
}

void CAppLooks::startHelper() {
    if (m_helper || !m_backend || !waiting()) return;
    if (m_failures >= MAX_HELPER_FAILURES) {
        settleWaiting();
        if (m_learned) m_learned();
        return;
    }
    // New classes first, then sharper icons of known ones; all at the scale of now.
    LooksWire::SRequest request{
        .iconSize = m_options.icons ? m_options.iconSize : 0, .scale = m_scale, .theme = m_options.iconTheme, .classes = {}};
    m_askedRedraw.clear();
    for (auto* queue : {&m_waiting, &m_redraw}) {
        while (!queue->empty() && request.classes.size() < LooksWire::MAX_CLASSES) {
            request.classes.push_back(std::move(queue->front()));
            queue->pop_front();
            m_askedRedraw.push_back(queue == &m_redraw);
        }
    }
    const auto asked  = request.classes;
    auto       helper = CLookupProcess::start(std::move(request), m_options.helper);
    if (!helper) {
        Log::log(LOG_WARN, "CAppLooks: cannot start the helper that looks up names and icons ({}): rows show their classes",
                 helper.error());
        giveUp(asked);
        return;
    }
    m_watch = m_backend->watchFd((*helper)->fd(), [this] { onReadable(); });
    if (!m_watch) {
        Log::log(LOG_WARN, "CAppLooks: this loop cannot wait on the lookup helper's pipe: rows show their classes");
        giveUp(asked);
        return;
    }
    m_helper = std::move(*helper);
    restartStallTimer();
}

void CAppLooks::giveUp(const std::vector<std::string>& asked) {
    // Nothing would go better next time: these and everything waiting get the stand-in.
    m_failures = MAX_HELPER_FAILURES;
    for (size_t i = 0; i < asked.size(); ++i)
        if (!m_askedRedraw[i]) learn(asked[i], {});
    m_askedRedraw.clear();
    settleWaiting();
    if (m_learned) m_learned();
}

void CAppLooks::restartStallTimer() {
    // Real time on a timerfd of its own: the loop's timers may run on another clock (a test's), while a helper
    // goes at the machine's pace.
    if (m_stallFd < 0) m_stallFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (m_stallFd >= 0) {
        const auto whole = std::chrono::duration_cast<std::chrono::seconds>(m_options.stallLimit);
        itimerspec spec{};
        spec.it_value = {.tv_sec = whole.count(), .tv_nsec = std::chrono::nanoseconds(m_options.stallLimit - whole).count()};
        if (timerfd_settime(m_stallFd, 0, &spec, nullptr) == 0) {
            if (!m_stallWatch) m_stallWatch = m_backend->watchFd(m_stallFd, [this] { onStallTimer(); });
            if (m_stallWatch) return;
        }
    }
    // Without one, the loop's own timer does.
    if (m_stallTimer) m_stallTimer->cancel();
    m_stallTimer = m_backend->addTimer(
        m_options.stallLimit,
        [this, alive = std::weak_ptr<bool>(m_alive)](Memory::CAtomicSharedPointer<Zorbtoolkit::CTimer>, void*) {
            if (alive.expired()) return;
            m_stallTimer.reset();
            stalled();
        },
        nullptr, false);
}

void CAppLooks::stopStallTimer() {
    if (m_stallFd >= 0) {
        const itimerspec none{};
        // Disarming also forgets an expiry not yet read.
        (void)timerfd_settime(m_stallFd, 0, &none, nullptr);
    }
    m_stallWatch.reset();
    if (m_stallTimer) m_stallTimer->cancel();
    m_stallTimer.reset();
}

void CAppLooks::onStallTimer() {
    uint64_t expiries = 0;
    // Nothing to read: the expiry was disarmed since the loop saw it.
    if (read(m_stallFd, &expiries, sizeof expiries) != static_cast<ssize_t>(sizeof expiries)) return;
    stalled();
}

void CAppLooks::stalled() {
    if (!m_helper) return;
    m_helper->stop(fmt::format("it sent nothing for {} ms", m_options.stallLimit.count()));
    helperDone();
    if (m_learned) m_learned();
}

void CAppLooks::onReadable() {
    if (!m_helper) return;
    std::vector<LooksWire::SReply> replies;
    const auto                     state = m_helper->readSome(replies);
    for (auto& reply : replies)
        take(std::move(reply));
    const bool ended = state != CLookupProcess::LOOKUP_RUNNING;
    if (ended)
        helperDone();
    else if (!replies.empty())
        restartStallTimer();
    if ((ended || !replies.empty()) && m_learned) m_learned();
}

void CAppLooks::take(LooksWire::SReply reply) {
    const auto& appClass = m_helper->request().classes[reply.index];
    if (!reply.note.empty()) Log::log(LOG_WARN, "CAppLooks: {}", reply.note);
    auto icon = reply.side ? Zorbtoolkit::CPicture::fromPixels(reply.side, reply.pixels) : nullptr;
    if (m_askedRedraw[reply.index]) {
        // A file that no longer reads keeps the icon drawn before.
        if (const auto it = m_known.find(appClass); it != m_known.end() && icon) {
            it->second.icon = std::move(icon);
            ++m_revision;
        }
        return;
    }
    learn(appClass, SAppLooks{.name = std::move(reply.name), .icon = std::move(icon)});
}

void CAppLooks::helperDone() {
    stopStallTimer();
    const auto helper = std::move(m_helper);
    m_watch.reset();
    if (helper->state() == CLookupProcess::LOOKUP_FAILED) {
        ++m_failures;
        const bool  giveUp = m_failures >= MAX_HELPER_FAILURES;
        const auto& asked  = helper->request().classes;
        // Answers come in the request's order: the first one missing is the class it failed on. It gets the
        // stand-in; the others missing wait for the next helper, in their order, unless it is time to give up.
        size_t firstMissing = 0;
        while (firstMissing < asked.size() && helper->answered(firstMissing))
            ++firstMissing;
        for (size_t i = asked.size(); i-- > firstMissing;) {
            if (helper->answered(i)) continue;
            if (i == firstMissing || giveUp) {
                if (!m_askedRedraw[i]) learn(asked[i], {});
            } else
                (m_askedRedraw[i] ? m_redraw : m_waiting).push_front(asked[i]);
        }
        if (firstMissing < asked.size())
            Log::log(LOG_WARN, "CAppLooks: the helper that looks up names and icons failed at {} ({}){}", asked[firstMissing],
                     helper->failure(), giveUp ? ": the rows it left show their classes" : "");
        if (giveUp) settleWaiting();
    }
    m_askedRedraw.clear();
    // What waited meanwhile, or waits again.
    scheduleStart();
}

void CAppLooks::settleWaiting() {
    for (const auto& appClass : m_waiting)
        learn(appClass, {});
    m_waiting.clear();
    m_redraw.clear();
}

const SAppLooks& CAppLooks::learn(const std::string& appClass, SAppLooks looks) {
    m_wanted.erase(appClass);
    const auto [it, added] = m_known.emplace(appClass, std::move(looks));
    if (added) ++m_revision;
    return it->second;
}
