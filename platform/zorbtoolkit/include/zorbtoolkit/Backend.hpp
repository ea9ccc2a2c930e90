// SPDX-License-Identifier: MIT
#pragma once

#include <zorbtoolkit/Output.hpp>
#include <zorbtoolkit/Types.hpp>
#include <zorbtoolkit/Window.hpp>

#include <zorbutils/Logger.hpp>
#include <zorbutils/Memory.hpp>
#include <zorbutils/Signal.hpp>

#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

namespace Zorbtoolkit {
    struct SBackendCreationData {
        // Where the toolkit's messages go; none are written without one.
        Zorbutils::Memory::CSharedPointer<Zorbutils::CLI::CLoggerConnection> logConnection;
    };

    // The font of every text made from now on, as a Pango font description ("DejaVu Sans 12"): its family,
    // and its size, when it has one, as the size of body text (FONT_TEXT), the other relative sizes keeping
    // their proportion to it. Empty, or without a family or a size, keeps the toolkit's own; styles are
    // not read.
    void setFont(std::string_view description);

    // A callback due at a point in time, run by the backend's loop. The loop holds the timer until it
    // fires (or is cancelled); after a one-shot timer fired, its handle keeps nothing of the callback alive.
    class CTimer {
    public:
        using Callback = std::function<void(Zorbutils::Memory::CAtomicSharedPointer<CTimer>, void*)>;
        using Clock    = std::chrono::steady_clock;

        CTimer(std::chrono::nanoseconds interval, Callback callback, void* data, bool repeat);

        void              cancel();
        bool              cancelled() const { return m_cancelled; }
        Clock::time_point due() const { return m_due; }

    private:
        friend class CTimerQueue;

        std::chrono::nanoseconds m_interval;
        Callback                 m_callback;
        void*                    m_data      = nullptr;
        bool                     m_repeat    = false;
        bool                     m_cancelled = false;
        Clock::time_point        m_due;
    };

    // A descriptor the loop waits on beside the display: the callback runs from the loop whenever it is
    // readable (or has hung up), for as long as the handle is held. The descriptor stays the caller's.
    class CFdWatch {
    public:
        CFdWatch(int fd, std::function<void()> callback) : m_fd(fd), m_callback(std::move(callback)) {}

        int  fd() const { return m_fd; }
        void dispatch() const {
            if (m_callback) m_callback();
        }

    private:
        int                   m_fd = -1;
        std::function<void()> m_callback;
    };

    class IBackend {
    public:
        virtual ~IBackend() = default;

        // Connects to the display named by the environment. Empty (after one log line) when there is no
        // display or it lacks a global the toolkit needs.
        static Zorbutils::Memory::CSharedPointer<IBackend> createWithData(const SBackendCreationData& data);

        // Outputs announced so far, in the order the compositor offered them.
        virtual std::vector<Zorbutils::Memory::CSharedPointer<IOutput>> currentOutputs() const = 0;

        virtual Zorbutils::Memory::CAtomicSharedPointer<CTimer> addTimer(std::chrono::nanoseconds interval, CTimer::Callback callback,
                                                                         void* data, bool repeat = false) = 0;
        // The clock the timers run on.
        virtual std::chrono::steady_clock::time_point now() const { return std::chrono::steady_clock::now(); }
        // Runs once, before the loop next waits; callbacks added while the queue runs wait for the next pass.
        virtual void addIdleCallback(std::function<void()> callback) = 0;
        // Watches `fd` (see CFdWatch). Empty when this backend cannot wait on descriptors of others.
        virtual Zorbutils::Memory::CSharedPointer<CFdWatch> watchFd(int fd, std::function<void()> callback) {
            (void)fd;
            (void)callback;
            return nullptr;
        }

        // Runs until terminate() (true) or until the display connection breaks (false, after a log line).
        virtual bool runLoop()   = 0;
        virtual void terminate() = 0;

        virtual CPalette currentPalette() const = 0;
        // Replaces the palette; a backend without looks of its own ignores it.
        virtual void setPalette(const CPalette&) {}

        // The window CWindowBuilder::commence asked for; empty when this backend cannot make it.
        virtual Zorbutils::Memory::CSharedPointer<IWindow> createWindow(const CWindowBuilder::SOptions& options) {
            (void)options;
            return nullptr;
        }
        // Hands what is queued for the display to it, waiting a bounded time where it is slow to read; false when
        // not all of it could be sent. For a step that must reach the display before the program goes on.
        virtual bool flush() { return true; }

        Zorbutils::Signal::CSignalT<Zorbutils::Memory::CSharedPointer<IOutput>> newOutput;
    };
}
