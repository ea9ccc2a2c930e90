// SPDX-License-Identifier: MIT
// The backend in this process against a real headless sway: creation, timers, idle callbacks,
// lifetimes inside callbacks (windows released by their own click), and outputs that come and go.
#include <SwaySession.hpp>

#include <zorbtoolkit/Backend.hpp>
#include <zorbtoolkit/Elements.hpp>
#include <zorbtoolkit/Window.hpp>

#include "CapturedLog.hpp"
#include "FullscreenWindow.hpp"
#include "RunUntil.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <unistd.h>

using namespace ZorbTest;
using namespace Zorbtoolkit;
using namespace Zorbutils;
using namespace std::chrono_literals;

namespace {
    using ZorbTest::SCapturedLog;

    // Gives every test a sway of its own and points this process at it. Tests create their backend
    // as a local variable, so it is released before the session it is connected to.
    class CBackendTest : public ::testing::Test {
    protected:
        void SetUp() override {
            auto s = CSwaySession::start();
            // A fatal failure in SetUp keeps the test body from running, so tests may use
            // `session` without checking it.
            ASSERT_TRUE(s) << s.error();
            session = std::move(*s);
            // The backend runs in this process and finds its display through the environment. The
            // variable outlives the test, so each SetUp overwrites what the one before it left.
            setenv("WAYLAND_DISPLAY", session->waylandDisplay().c_str(), 1);
        }

        // An ASSERT cannot be used in a function that returns a value, so a failure is recorded
        // here and null is returned; callers follow up with ASSERT_TRUE before using the backend.
        Memory::CSharedPointer<IBackend> makeBackend() {
            auto b = IBackend::createWithData({.logConnection = log.connection});
            EXPECT_TRUE(b) << log.text();
            return b;
        }

        // Ends the loop after `ms` so that a broken test cannot hang.
        void runFor(const Memory::CSharedPointer<IBackend>& backend, std::chrono::milliseconds ms) {
            // The callback captures a raw pointer, so the timer holds no reference to the backend
            // it runs on. The caller's reference keeps that alive through the loop.
            auto guard = backend->addTimer(
                ms, [b = backend.get()](auto, void*) { b->terminate(); }, nullptr, false);
            EXPECT_TRUE(backend->runLoop()) << log.text();
            // If something else ended the loop early, the guard is still pending and would cut
            // short a later run on the same backend.
            guard->cancel();
        }

        bool runUntil(const Memory::CSharedPointer<IBackend>& backend, const std::function<bool()>& done,
                      std::chrono::milliseconds timeout) {
            return ZorbTest::runUntil(*backend, done, timeout, log);
        }

        // Declared before the session, so it is destroyed after it and can take log lines to the
        // end.
        SCapturedLog                  log;
        std::unique_ptr<CSwaySession> session;
    };

    Memory::CSharedPointer<IWindow> fullscreenWindow(const Memory::CSharedPointer<IOutput>& output) {
        return fullscreenWindowBuilder(output)->commence();
    }

    // A window that draws something, counting its frames in `frames`.
    struct SShownWindow {
        // Declared before the listener handles, so it is released after them.
        Memory::CSharedPointer<IWindow>                 window;
        Memory::CSharedPointer<Signal::CSignalListener> frameListener;
        Memory::CSharedPointer<Signal::CSignalListener> closedListener;
        int                                             frames = 0;
        int                                             closed = 0;
    };

    // The result itself is never null, but its `window` is when the builder refused; callers check
    // that member. The struct lives on the heap because the listeners keep its address, which
    // stays the same when the unique_ptr is moved.
    std::unique_ptr<SShownWindow> showOn(const Memory::CSharedPointer<IOutput>& output) {
        auto shown    = std::make_unique<SShownWindow>();
        shown->window = fullscreenWindow(output);
        if (!shown->window) return shown;
        // Fills the whole window, as both sizes are fractions of 1.
        shown->window->rootElement->addChild(CRectangleBuilder::begin()
                                                 ->color([] { return CZorbColor(0.2, 0.3, 0.4, 0.8); })
                                                 ->size({SIZING_FRACTION, SIZING_FRACTION, {1, 1}})
                                                 ->commence());
        // Both listeners are in place before open(), so the first frame and an early close are
        // counted too.
        shown->frameListener  = shown->window->frameCommitted.listen([s = shown.get()] { ++s->frames; });
        shown->closedListener = shown->window->closed.listen([s = shown.get()] { ++s->closed; });
        shown->window->open();
        return shown;
    }

    // Needs no compositor, hence a plain TEST without the fixture.
    TEST(BackendCreation, NoDisplayGivesNothingAndOneLogLine) {
        SCapturedLog log;
        // An absolute path is used as it stands, without XDG_RUNTIME_DIR in front, so the same
        // path can be looked for in the message.
        setenv("WAYLAND_DISPLAY", "/nonexistent/wayland-socket", 1);
        EXPECT_FALSE(IBackend::createWithData({.logConnection = log.connection}));
        const std::string text = log.text();
        EXPECT_NE(text.find("cannot connect to the Wayland display /nonexistent/wayland-socket"), std::string::npos) << text;
        // One newline means one line: a failure reported again by a second layer would make it
        // two.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        // Without a backend there is nothing to make windows on.
        EXPECT_FALSE(fullscreenWindow(nullptr));
    }

    TEST_F(CBackendTest, OutputsAreKnownByNameAtCreation) {
        // The loop has not run when the outputs are read, so their names, modes and scales must
        // already be known when creation returns.
        auto backend = makeBackend();
        ASSERT_TRUE(backend);
        auto outputs = backend->currentOutputs();
        ASSERT_EQ(outputs.size(), 1u);
        EXPECT_EQ(outputs[0]->name(), "HEADLESS-1");
        // This is the size that the default session options configure for HEADLESS-1.
        EXPECT_EQ(outputs[0]->modeSize(), Math::Vector2D(1280, 720));
        EXPECT_EQ(outputs[0]->scale(), 1);
    }

    // The timers are added as 60, 20, 40 and 30 ms, so firing in the order of adding would give a
    // different list from firing in due order.
    TEST_F(CBackendTest, TimersFireInDueOrderOnceAndCancelledOnesNever) {
        auto backend = makeBackend();
        ASSERT_TRUE(backend);
        std::vector<int>          fired;
        // The int stands for anything a callback captures; the weak pointer shows when the last
        // copy is gone.
        auto                      capture      = Memory::makeShared<int>(7);
        Memory::CWeakPointer<int> captureWatch = capture;

        auto late = backend->addTimer(
            60ms, [&](auto, void*) { fired.push_back(60); }, nullptr, false);
        auto early = backend->addTimer(
            20ms,
            [&, capture](auto self, void* data) {
                // The callback gets its own timer and the data pointer given to addTimer, here the
                // address of `fired`.
                fired.push_back(20);
                EXPECT_EQ(data, &fired);
                EXPECT_TRUE(self);
            },
            &fired, false);
        auto middle = backend->addTimer(
            40ms, [&](auto, void*) { fired.push_back(40); }, nullptr, false);
        auto never = backend->addTimer(
            30ms, [&](auto, void*) { fired.push_back(30); }, nullptr, false);
        // Cancelled before the loop starts, so 30 must be missing from the list although its time
        // passes during the run.
        never->cancel();
        int  repeats   = 0;
        // Cancels itself from inside its third call. At 10 ms it could fire about 15 times in the
        // 150 ms run, so a count of 3 shows that the cancel took effect.
        auto repeating = backend->addTimer(
            10ms,
            [&](auto self, void*) {
                if (++repeats == 3) self->cancel();
            },
            nullptr, true);
        // From here on the copy inside the callback of `early` is the only owner. The handle
        // `early` is still in scope at the end, so the int can only go if firing releases the
        // callback.
        capture.reset();

        runFor(backend, 150ms);
        EXPECT_EQ(fired, (std::vector<int>{20, 40, 60}));
        EXPECT_EQ(repeats, 3);
        // The fired handle no longer holds what its callback captured.
        EXPECT_TRUE(captureWatch.expired());
    }

    TEST_F(CBackendTest, IdleCallbacksRunInOrderAndLateOnesInTheNextPass) {
        auto backend = makeBackend();
        ASSERT_TRUE(backend);
        // "late" is queued while "a" runs, when "b" is already waiting. Running it at once would
        // give a, late, b; putting it in the next pass gives a, b, late.
        std::vector<std::string> order;
        backend->addIdleCallback([&] {
            order.push_back("a");
            backend->addIdleCallback([&] {
                order.push_back("late");
                // The last callback ends the loop, so all three have had their turn when the order
                // is compared.
                backend->terminate();
            });
        });
        backend->addIdleCallback([&] { order.push_back("b"); });
        // Ends the loop should "late" never run; the test then fails on the order and does not
        // hang.
        auto guard = backend->addTimer(
            2s, [&](auto, void*) { backend->terminate(); }, nullptr, false);
        EXPECT_TRUE(backend->runLoop());
        EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "late"}));
    }

    TEST_F(CBackendTest, LoopOutlivesTheLastReferenceDroppedInsideACallback) {
        auto backend = makeBackend();
        ASSERT_TRUE(backend);
        // Holds no reference, so it can start the loop and reach the backend without prolonging
        // its life.
        IBackend* raw    = backend.get();
        auto      window = fullscreenWindow(backend->currentOutputs().at(0));
        ASSERT_TRUE(window);
        window->open();
        Memory::CWeakPointer<IBackend> watch = backend;
        // Drop the window (which holds the backend) and our own reference from inside the loop.
        raw->addTimer(
            300ms,
            [&](auto, void*) {
                // The captures are references to the test's own variables, so these two resets
                // drop the real references. The call to terminate() that follows goes through
                // `raw` and works only because the running loop keeps the backend alive.
                window.reset();
                backend.reset();
                raw->terminate();
            },
            nullptr, false);
        EXPECT_TRUE(raw->runLoop());
        // The loop's own hold must end with it: a backend still alive here would be a leaked
        // reference.
        EXPECT_TRUE(watch.expired());
    }

    TEST_F(CBackendTest, InvalidWindowOptionsAreRefusedBeforeTheCompositorSeesThem) {
        auto backend = makeBackend();
        ASSERT_TRUE(backend);
        const auto output = backend->currentOutputs().at(0);
        // A refusal shows as a null window from commence(), before open() is ever called. Each of
        // these four builders has a value that is not accepted, while the one after them is.
        EXPECT_FALSE(CWindowBuilder::begin()->type(1)->prefferedOutput(output)->anchor(15)->commence());
        EXPECT_FALSE(CWindowBuilder::begin()->type(2)->prefferedOutput(output)->anchor(15)->layer(4)->commence());
        // Has the type and anchor of the accepted window below, so the size with its width of 0 is
        // what gets it refused.
        EXPECT_FALSE(CWindowBuilder::begin()->type(2)->prefferedOutput(output)->anchor(1)->preferredSize({0, 30})->commence());
        EXPECT_FALSE(CWindowBuilder::begin()->type(2)->prefferedOutput(output)->anchor(16)->preferredSize({10, 10})->commence());
        auto small = CWindowBuilder::begin()->type(2)->prefferedOutput(output)->anchor(1)->preferredSize({200, 50})->commence();
        ASSERT_TRUE(small);
        small->open();
        // The loop has to run for the compositor's answer to arrive; a protocol error would show
        // as a window that is no longer open.
        runFor(backend, 300ms);
        EXPECT_TRUE(small->isOpen());
        EXPECT_EQ(small->logicalSize(), Math::Vector2D(200, 50));
    }

    TEST_F(CBackendTest, OutputAddedWhileRunningIsAnnouncedAndTakesAWindow) {
        auto backend = makeBackend();
        ASSERT_TRUE(backend);
        std::vector<std::string>      announced;
        std::unique_ptr<SShownWindow> added;
        // The window is made inside the announcement itself, so the output must be fully usable by
        // then. The listener handle is kept in a variable for as long as announcements are
        // expected.
        auto                          listener = backend->newOutput.listen([&](Memory::CSharedPointer<IOutput> output) {
            announced.push_back(output->name());
            added = showOn(output);
        });

        // Sway has the output before our loop runs again, so the backend learns of it only inside
        // runUntil.
        auto name = session->createOutput();
        ASSERT_TRUE(name) << name.error();
        ASSERT_TRUE(runUntil(
            backend, [&] { return added && added->frames > 0; }, 5s))
            << log.text();

        EXPECT_EQ(announced, std::vector<std::string>{*name});
        const auto outputs = backend->currentOutputs();
        ASSERT_EQ(outputs.size(), 2u);
        // The new output comes after the one known from the start.
        EXPECT_EQ(outputs[1]->name(), *name);
        // The session's config gives no resolution for this output, so the expected size is asked
        // from sway and not written here.
        auto swayOutputs = session->outputs();
        ASSERT_TRUE(swayOutputs) << swayOutputs.error();
        auto listed = std::ranges::find_if(*swayOutputs, [&](const auto& o) { return o.name == *name; });
        ASSERT_NE(listed, swayOutputs->end());
        const Math::Vector2D size(listed->width, listed->height);
        EXPECT_EQ(outputs[1]->modeSize(), size);
        EXPECT_EQ(added->window->logicalSize(), size);
    }

    // The compositor withdraws one output of two, before our window on it was configured or once it has
    // drawn: only that output's signal and window go; the window on the other one goes on drawing.
    TEST_F(CBackendTest, OutputRemovedTakesOnlyItsOwnWindow) {
        struct SCase {
            const char* name;
            bool        shownFirst;
        };
        for (const SCase c : {SCase{"before its first configure", false}, SCase{"after its first frame", true}}) {
            SCOPED_TRACE(c.name);
            // The outputs here are windows of the outer sway, and each case gets a fresh pair
            // named WL-1 and WL-2.
            auto nested = CNestedSway::start(*session, 2);
            ASSERT_TRUE(nested) << nested.error();
            // Moves this process from the fixture's sway to the nested one; it must come before
            // makeBackend, which reads it.
            setenv("WAYLAND_DISPLAY", (*nested)->waylandDisplay().c_str(), 1);
            // The log is shared by both cases. Searching from this offset keeps the second from
            // failing on lines of the first.
            const size_t logged  = log.text().size();
            auto         backend = makeBackend();
            ASSERT_TRUE(backend);
            // Holds the outputs beyond their removal, so that a window can still be requested on
            // the withdrawn one further down.
            std::map<std::string, Memory::CSharedPointer<IOutput>> outputs;
            std::vector<std::string>                               removed;
            for (const auto& o : backend->currentOutputs()) {
                outputs[o->name()] = o;
                // The name is copied into the callback, so recording it does not depend on the
                // output's state during removal.
                o->removed.listenStatic([&removed, name = o->name()] { removed.push_back(name); });
            }
            ASSERT_EQ(outputs.size(), 2u);
            // Checked before indexing, as operator[] would insert a null output for a missing
            // name.
            ASSERT_TRUE(outputs.contains("WL-1") && outputs.contains("WL-2"));

            auto kept   = showOn(outputs["WL-1"]);
            auto doomed = showOn(outputs["WL-2"]);
            ASSERT_TRUE(kept->window && doomed->window);
            // Without this the requests go out, but nothing is read until the output is already gone.
            if (c.shownFirst) {
                ASSERT_TRUE(runUntil(
                    backend, [&] { return kept->frames > 0 && doomed->frames > 0; }, 5s));
            }
            // Returns once sway no longer has the output. Our loop stands still meanwhile, so the
            // backend handles the withdrawal only in the runUntil below.
            auto gone = (*nested)->removeOutput("WL-2");
            ASSERT_TRUE(gone) << gone.error();
            // In the first case the kept window has not drawn yet, so its first frame must still
            // come although its neighbour is gone.
            ASSERT_TRUE(runUntil(
                backend, [&] { return doomed->closed > 0 && kept->frames > 0; }, 5s))
                << log.text();
            // Leaves time for a second close or a stray removal to arrive; the exact counts below
            // would miss one that came later.
            runFor(backend, 200ms);

            EXPECT_EQ(removed, std::vector<std::string>{"WL-2"});
            EXPECT_EQ(doomed->closed, 1);
            EXPECT_FALSE(doomed->window->isOpen());
            EXPECT_EQ(kept->closed, 0);
            EXPECT_TRUE(kept->window->isOpen());
            ASSERT_EQ(backend->currentOutputs().size(), 1u);
            EXPECT_EQ(backend->currentOutputs()[0]->name(), "WL-1");
            // A change on the remaining window is still drawn.
            const int framesBefore = kept->frames;
            // The added rectangle is the only change, so a higher frame count shows that the
            // window still reacts to its elements.
            kept->window->rootElement->addChild(CRectangleBuilder::begin()
                                                    ->color([] { return CZorbColor(0.9, 0.3, 0.1, 1); })
                                                    ->size({SIZING_ABSOLUTE, SIZING_ABSOLUTE, {50, 50}})
                                                    ->commence());
            EXPECT_TRUE(runUntil(
                backend, [&] { return kept->frames > framesBefore; }, 5s));
            // A window that never opened on a removed output stays closed, without a protocol error.
            auto late = fullscreenWindow(outputs["WL-2"]);
            // Making the window succeeds even though its output is gone; it is open() that must
            // have no effect.
            ASSERT_TRUE(late);
            late->open();
            EXPECT_FALSE(late->isOpen());
            runFor(backend, 100ms);
            EXPECT_EQ(log.text().find("protocol error", logged), std::string::npos) << log.text().substr(logged);

            // The nested compositor outlives our connection to it.
            late.reset();
            kept.reset();
            doomed.reset();
            outputs.clear();
            // Windows hold the backend, so they are released above for this to be the last
            // reference and to close the connection.
            backend.reset();
        }
    }

    // Like a Cancel button: one click releases every window, the clicked one included, from inside its own
    // click handler. The loop goes on, and the pointer's later events find no window of ours.
    TEST_F(CBackendTest, WindowsReleasedInsideTheirOwnClick) {
        // Taken before any window of ours exists, as the picture the screen has to return to.
        auto bare = session->screenshot("HEADLESS-1");
        ASSERT_TRUE(bare) << bare.error();
        auto backend = makeBackend();
        ASSERT_TRUE(backend);
        const auto                                                   output = backend->currentOutputs().at(0);
        std::vector<Memory::CSharedPointer<IWindow>>                 windows;
        std::vector<Memory::CWeakPointer<IWindow>>                   watches;
        int                                                          clicks = 0;
        int                                                          frames = 0;
        std::vector<Memory::CSharedPointer<Signal::CSignalListener>> frameListeners;
        for (int i = 0; i < 2; ++i) {
            auto window = fullscreenWindow(output);
            ASSERT_TRUE(window);
            window->rootElement->addChild(CButtonBuilder::begin()
                                              ->label("Release")
                                              ->size({SIZING_FRACTION, SIZING_FRACTION, {1, 1}})
                                              ->onMainClick([&](Memory::CSharedPointer<CButtonElement>) {
                                                  // Everything the handler touches is a local of the
                                                  // test, captured by reference. Clearing `windows`
                                                  // drops the last reference to the clicked window
                                                  // while its button is still calling this, so the
                                                  // toolkit must keep both alive until the call
                                                  // returns.
                                                  ++clicks;
                                                  frameListeners.clear();
                                                  windows.clear();
                                              })
                                              ->commence());
            frameListeners.push_back(window->frameCommitted.listen([&] { ++frames; }));
            window->open();
            // Taken before the move on the next line, which leaves `window` empty.
            watches.push_back(window);
            windows.push_back(std::move(window));
        }
        ASSERT_TRUE(runUntil(
            backend, [&] { return frames >= 2; }, 5s))
            << log.text();

        auto pointer = CVirtualPointer::start(*session);
        ASSERT_TRUE(pointer) << pointer.error();
        // The seat gains its pointer now; the toolkit binds it in the next pass, and sees the second motion.
        runFor(backend, 200ms);
        // Lands two pixels beside the target, so that the move to 640 is a real motion.
        ASSERT_TRUE((*pointer)->moveTo(638, 360));
        runFor(backend, 100ms);
        ASSERT_TRUE((*pointer)->moveTo(640, 360));
        runFor(backend, 100ms);
        ASSERT_TRUE((*pointer)->click());
        ASSERT_TRUE(runUntil(
            backend, [&] { return clicks > 0; }, 5s))
            << log.text();
        // No window may survive its handler through a leftover reference, for instance from
        // pointer focus.
        EXPECT_TRUE(std::ranges::all_of(watches, [](const auto& w) { return w.expired(); }));
        // Released is closed: only the cursor (a software cursor on this backend) is left on the screen.
        SImage gone;
        // The compositor needs some time to repaint, so the screen is compared up to 40 times, at
        // least 50 ms apart, which makes about two seconds.
        for (int i = 0; i < 40; ++i) {
            runFor(backend, 50ms);
            auto s = session->screenshot("HEADLESS-1");
            ASSERT_TRUE(s) << s.error();
            gone = std::move(*s);
            // Equal counts mean that no pixel differs outside the 64x64 square from (636, 356),
            // which contains the pointer at (640, 360). A window still covering the screen could
            // change up to 1280 * 720 = 921600 pixels, but the square holds only 4096.
            if (gone.countDifferent(*bare, 0, 0, 1280, 720, 2) == gone.countDifferent(*bare, 636, 356, 64, 64, 2)) break;
        }
        // Repeated as a check because the loop above also ends when its tries run out.
        EXPECT_EQ(gone.countDifferent(*bare, 0, 0, 1280, 720, 2), gone.countDifferent(*bare, 636, 356, 64, 64, 2));

        // What the compositor sends about the surfaces that went, and a click where they were, reach nothing.
        runFor(backend, 100ms);
        // Within the area both windows used to cover, and away from the first click.
        ASSERT_TRUE((*pointer)->moveTo(600, 300));
        ASSERT_TRUE((*pointer)->click());
        bool later = false;
        // Nothing is expected to happen, so a timer marks the end of the wait: the loop gets 200
        // ms to handle the second click, and `clicks` must still be 1 afterwards.
        auto timer = backend->addTimer(
            200ms, [&](auto, void*) { later = true; }, nullptr, false);
        EXPECT_TRUE(runUntil(
            backend, [&] { return later; }, 5s));
        EXPECT_EQ(clicks, 1);
        EXPECT_EQ(log.text().find("protocol error"), std::string::npos) << log.text();
    }
}
