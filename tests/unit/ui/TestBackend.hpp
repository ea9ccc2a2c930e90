// SPDX-License-Identifier: MIT
#pragma once

// A toolkit backend for tests of the controller: no display, no clock. Timers fire only when the test lets
// them, windows keep what they were built with and can be configured, clicked and closed by the test, and
// outputs come and go when the test says.

#include <zorbtoolkit/Zorbtoolkit.hpp>

#include <cairo.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace UiTest {
    using Zorbutils::Memory::CSharedPointer;
    using Zorbutils::Memory::CWeakPointer;

    class CTestOutput : public Zorbtoolkit::IOutput {
    public:
        explicit CTestOutput(std::string name) : m_name(std::move(name)) {}

        std::string               name() const override { return m_name; }
        std::string               description() const override { return "test output " + m_name; }
        int32_t                   scale() const override { return 1; }
        Zorbutils::Math::Vector2D modeSize() const override { return {1920, 1080}; }

    private:
        std::string m_name;
    };

    class CTestBackend;

    class CTestWindow : public Zorbtoolkit::IWindow, public Zorbtoolkit::IElementHost, public std::enable_shared_from_this<CTestWindow> {
    public:
        CTestWindow(CTestBackend& backend, Zorbtoolkit::CWindowBuilder::SOptions options);

        void                      open() override;
        void                      close() override { m_open = false; }
        bool                      isOpen() const override { return m_open; }
        Zorbutils::Math::Vector2D logicalSize() const override { return tree->size(); }

        void requestRedraw() override {
            ++redrawRequests;
            m_dirty = true;
        }
        Zorbtoolkit::CPalette palette() const override;

        // As the compositor's configure: the size the tree is laid out at.
        void configure(Zorbutils::Math::Vector2D size) { tree->setSize(size); }
        // As the compositor's `closed`: the window is unmapped and says so.
        void closeByCompositor();
        // Press and release over the button's middle; false when it is not laid out in this window.
        bool click(const Zorbtoolkit::IElement* button);
        // The middle of the element as laid out now; empty when it is not shown in this window.
        std::optional<Zorbutils::Math::Vector2D> middleOf(const Zorbtoolkit::IElement* element) const;
        // The texts it shows as laid out now, in reading order: top to bottom, then left to right.
        std::vector<std::string> shownTexts() const;
        // Press and release at this point, whatever is there.
        void clickAt(Zorbutils::Math::Vector2D point);
        // As the Wayland backend delivers a key to the window that has the keyboard: the window's signal
        // first, then the tree's focus keys unless a listener closed the window.
        void pressKey(uint32_t keysym, uint32_t modifiers = Zorbtoolkit::KEY_MODIFIER_NONE);
        // What the loop does before it waits: paint when something changed (into a small picture: only
        // that a frame was drawn counts here).
        void render();
        // The first button with this label, depth first; null when there is none.
        CSharedPointer<Zorbtoolkit::CButtonElement> button(std::string_view label) const;

        const Zorbtoolkit::CWindowBuilder::SOptions options;
        // Declared before the tree's users: the host outlives the tree.
        std::unique_ptr<Zorbtoolkit::CElementTree> tree;
        int                                        redrawRequests = 0;
        int                                        opens          = 0;
        int                                        frames         = 0;

    private:
        CTestBackend& m_backend;
        bool          m_open  = false;
        bool          m_dirty = true;
    };

    class CTestBackend : public Zorbtoolkit::IBackend, public std::enable_shared_from_this<CTestBackend> {
    public:
        // --- IBackend
        std::vector<CSharedPointer<Zorbtoolkit::IOutput>> currentOutputs() const override;
        CSharedPointer<Zorbtoolkit::CTimer> addTimer(std::chrono::nanoseconds interval, Zorbtoolkit::CTimer::Callback callback, void* data,
                                                     bool repeat = false) override;
        void                                addIdleCallback(std::function<void()> callback) override;
        // Moves only as the timers fire, from the moment the backend was made.
        std::chrono::steady_clock::time_point now() const override { return m_epoch + m_now; }
        bool                                  runLoop() override;
        void                                  terminate() override { m_terminated = true; }
        Zorbtoolkit::CPalette                 currentPalette() const override { return palette; }
        void                                  setPalette(const Zorbtoolkit::CPalette& given) override { palette = given; }
        CSharedPointer<Zorbtoolkit::IWindow>  createWindow(const Zorbtoolkit::CWindowBuilder::SOptions& options) override;
        bool                                  flush() override;
        // Polled, without waiting, at each pass of the loop.
        CSharedPointer<Zorbtoolkit::CFdWatch> watchFd(int fd, std::function<void()> callback) override;

        // --- the test's side
        // Announced at once (newOutput), as a hot-plugged monitor.
        CSharedPointer<CTestOutput> addOutput(const std::string& name);
        // The same output again, as a compositor that brings a removed output back.
        void addOutput(const CSharedPointer<CTestOutput>& output);
        // Withdrawn as the Wayland backend does it: `removed` first, then the windows bound to it are closed.
        void removeOutput(const std::string& name);
        // The loop may fire this many more timers; at its next wait after that, runLoop returns false (paused).
        // Passes with idle work queued wait for nothing and fire no timer: resume(0) makes one.
        void allowTimers(size_t count) { m_allowed = count; }
        // allowTimers(count), then the loop again; true when it ended by terminate().
        bool resume(size_t count);
        // Waits (in real time, at most `limit`) until a watched descriptor is readable; true when one is. The next
        // resume(0) dispatches it.
        bool waitForWatches(std::chrono::milliseconds limit);
        // Fires the earliest pending timer now, as if its time had come; false when none is pending.
        bool fireNextTimer();
        // Windows still held by someone, in the order they were made.
        std::vector<CSharedPointer<CTestWindow>> liveWindows() const;
        // The live window on this output; null when there is none.
        CSharedPointer<CTestWindow> windowOn(const std::string& outputName) const;

        Zorbtoolkit::CPalette palette = Zorbtoolkit::CPalette::defaultPalette();
        // Called from flush(), before it returns.
        std::function<void()> onFlush;
        // Windows emit frameCommitted for each frame they draw, as the Wayland backend's do; off, nothing that
        // waits for a first frame starts (the names and icons of the rows).
        bool announceFrames = false;

        size_t timersFired = 0;
        // Passes that fired no timer.
        size_t                                passes      = 0;
        size_t                                windowsMade = 0;
        size_t                                flushes     = 0;
        std::vector<std::chrono::nanoseconds> timerIntervals;
        bool                                  terminated() const { return m_terminated; }
        bool                                  idleQueueEmpty() const { return m_idle.empty(); }

    private:
        struct SPendingTimer {
            CSharedPointer<Zorbtoolkit::CTimer> handle;
            Zorbtoolkit::CTimer::Callback       callback;
            void*                               data = nullptr;
            std::chrono::nanoseconds            due{0};
            uint64_t                            order = 0;
        };

        std::vector<CSharedPointer<CTestOutput>>         m_outputs;
        std::vector<CWeakPointer<CTestWindow>>           m_windows;
        std::vector<SPendingTimer>                       m_timers;
        std::vector<CWeakPointer<Zorbtoolkit::CFdWatch>> m_watches;
        // Dispatches every watch whose descriptor is readable now; true when there was one.
        bool                                  dispatchReadyWatches();
        std::vector<std::function<void()>>    m_idle;
        std::chrono::steady_clock::time_point m_epoch = std::chrono::steady_clock::now();
        std::chrono::nanoseconds              m_now{0};
        uint64_t                              m_timerOrder = 0;
        size_t                                m_allowed    = 0;
        bool                                  m_terminated = false;
    };
} // namespace UiTest
