// SPDX-License-Identifier: MIT
#pragma once

#include <zorbtoolkit/Backend.hpp>

#include <vector>

namespace Zorbtoolkit {
    // The loop's timers behind one timerfd that is always armed for the earliest of them.
    class CTimerQueue {
    public:
        CTimerQueue();
        ~CTimerQueue();
        CTimerQueue(const CTimerQueue&)            = delete;
        CTimerQueue& operator=(const CTimerQueue&) = delete;

        bool valid() const { return m_fd >= 0; }
        int  fd() const { return m_fd; }

        Zorbutils::Memory::CAtomicSharedPointer<CTimer> add(std::chrono::nanoseconds interval, CTimer::Callback callback, void* data,
                                                            bool repeat);
        // Points the timerfd at the earliest live timer (or disarms it). False when the kernel refuses.
        bool arm();
        // Runs every timer that is due, in order of due time.
        void dispatch();

    private:
        std::vector<Zorbutils::Memory::CAtomicSharedPointer<CTimer>> m_timers;
        int                                                          m_fd = -1;
    };
}
