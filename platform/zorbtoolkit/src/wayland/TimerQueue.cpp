// SPDX-License-Identifier: MIT
#include "TimerQueue.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <sys/timerfd.h>
#include <unistd.h>

namespace Zorbtoolkit {
    using namespace Zorbutils;

    // A repeating timer with no interval would keep the loop busy for good.
    constexpr std::chrono::nanoseconds MIN_REPEAT_INTERVAL = std::chrono::milliseconds(1);

    CTimer::CTimer(std::chrono::nanoseconds interval, Callback callback, void* data, bool repeat)
        : m_interval(std::max(interval, repeat ? MIN_REPEAT_INTERVAL : std::chrono::nanoseconds{0})), m_callback(std::move(callback)),
          m_data(data), m_repeat(repeat), m_due(Clock::now() + m_interval) {}

    void CTimer::cancel() {
        m_cancelled = true;
        // Captures of the callback may own things the caller wants gone now.
        m_callback = nullptr;
    }

    CTimerQueue::CTimerQueue() {
        // steady_clock is CLOCK_MONOTONIC on Linux, so due times can be handed to the kernel as they are.
        m_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    }

    CTimerQueue::~CTimerQueue() {
        if (m_fd >= 0) close(m_fd);
    }

    Memory::CAtomicSharedPointer<CTimer> CTimerQueue::add(std::chrono::nanoseconds interval, CTimer::Callback callback, void* data,
                                                          bool repeat) {
        auto timer = Memory::makeShared<CTimer>(interval, std::move(callback), data, repeat);
        m_timers.emplace_back(timer);
        return timer;
    }

    bool CTimerQueue::arm() {
        std::erase_if(m_timers, [](const auto& t) { return t->cancelled(); });
        itimerspec spec{};
        if (!m_timers.empty()) {
            const auto earliest   = std::ranges::min(m_timers, {}, [](const auto& t) { return t->due(); })->due();
            const auto ns         = std::chrono::duration_cast<std::chrono::nanoseconds>(earliest.time_since_epoch()).count();
            spec.it_value.tv_sec  = ns / 1000000000;
            spec.it_value.tv_nsec = ns % 1000000000;
            // An all-zero value would disarm; a due time at the clock's origin is "now" anyway.
            if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
        }
        return timerfd_settime(m_fd, TFD_TIMER_ABSTIME, &spec, nullptr) == 0;
    }

    void CTimerQueue::dispatch() {
        uint64_t expirations = 0;
        while (read(m_fd, &expirations, sizeof(expirations)) < 0 && errno == EINTR) {
        }

        const auto                                        now = CTimer::Clock::now();
        std::vector<Memory::CAtomicSharedPointer<CTimer>> due;
        for (const auto& t : m_timers)
            if (!t->cancelled() && t->due() <= now) due.emplace_back(t);
        std::ranges::stable_sort(due, {}, [](const auto& t) { return t->due(); });
        std::erase_if(m_timers, [&](const auto& t) { return t->cancelled() || (!t->m_repeat && t->due() <= now); });

        for (const auto& t : due) {
            // An earlier callback of this pass may have cancelled it.
            if (t->cancelled()) continue;
            if (t->m_repeat) {
                t->m_due      = now + t->m_interval;
                auto callback = t->m_callback;
                if (callback) callback(t, t->m_data);
                continue;
            }
            // Once fired, the handle must hold nothing the callback captured.
            auto callback = std::move(t->m_callback);
            t->m_callback = nullptr;
            if (callback) callback(t, t->m_data);
        }
    }
}
