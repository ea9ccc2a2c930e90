// SPDX-License-Identifier: MIT
#pragma once

// A relay between a program and a Wayland compositor that can be told to stop reading what the program
// sends: from then on the program's socket fills up while the compositor's events still reach it. The
// program's end is a socket pair handed over through WAYLAND_SOCKET, with the smallest send buffer the
// kernel allows, so that a few requests are enough to fill it.
#include <atomic>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace FaultTest {
    class CWaylandRelay {
    public:
        static std::expected<std::unique_ptr<CWaylandRelay>, std::string> start(const std::string& compositorSocket);
        ~CWaylandRelay();
        CWaylandRelay(const CWaylandRelay&)            = delete;
        CWaylandRelay& operator=(const CWaylandRelay&) = delete;

        // The program's end, inheritable; close it here once the program has started.
        int  programEnd() const { return m_programEnd; }
        void closeProgramEnd();

        // Returns once the relay has stopped: nothing more is taken from the program after this.
        void stopReadingFromProgram();
        // Bytes taken from the program so far.
        size_t fromProgram() const { return m_fromProgram; }
        // Bytes the program sent that wait, untaken, in its socket.
        size_t waitingFromProgram() const;
        // The program's socket holds all the kernel lets it: its next send would fail with EAGAIN. Answered from a
        // duplicate of the program's end kept here until stopWatchingProgram(), which lets that end close with
        // the program.
        bool programCannotSend() const;
        void stopWatchingProgram();

    private:
        CWaylandRelay() = default;
        void run();
        // One message with its descriptors from `from` to `to`; false at the end of either.
        bool forward(int from, int to, std::atomic<size_t>* count);

        int                 m_ours       = -1; // our end of the program's pair
        int                 m_programEnd = -1;
        int                 m_watch      = -1; // the program's end again, not inherited
        int                 m_compositor = -1;
        int                 m_wake       = -1;
        std::atomic<bool>   m_stopped{false};
        std::atomic<bool>   m_quit{false};
        std::atomic<size_t> m_fromProgram{0};
        // The thread's answer to stopReadingFromProgram(), and its end.
        std::mutex              m_mutex;
        std::condition_variable m_changed;
        bool                    m_stopSeen = false;
        bool                    m_ended    = false;
        std::thread             m_thread;
    };
} // namespace FaultTest
