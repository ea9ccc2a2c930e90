// The backend in this process against a real headless sway: creation, timers, idle callbacks,
// lifetimes inside callbacks, and windows whose output goes away.
#include <SwaySession.hpp>

#include <zorbtoolkit/Backend.hpp>
#include <zorbtoolkit/Window.hpp>

#include "CapturedLog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace ZorbTest;
using namespace Zorbtoolkit;
using namespace Zorbutils;
using namespace std::chrono_literals;

namespace {
    using ZorbTest::SCapturedLog;

    class CBackendTest : public ::testing::Test {
    protected:
        void SetUp() override {
            auto s = CSwaySession::start();
            ASSERT_TRUE(s) << s.error();
            session = std::move(*s);
            setenv("WAYLAND_DISPLAY", session->waylandDisplay().c_str(), 1);
        }

        Memory::CSharedPointer<IBackend> makeBackend() {
            auto b = IBackend::createWithData({.logConnection = log.connection});
            EXPECT_TRUE(b) << log.text();
            return b;
        }

        // Ends the loop after `ms` so that a broken test cannot hang.
        void runFor(const Memory::CSharedPointer<IBackend>& backend, std::chrono::milliseconds ms) {
            auto guard = backend->addTimer(
                ms, [b = backend.get()](auto, void*) { b->terminate(); }, nullptr, false);
            EXPECT_TRUE(backend->runLoop()) << log.text();
            guard->cancel();
        }

        SCapturedLog                  log;
        std::unique_ptr<CSwaySession> session;
    };

    Memory::CSharedPointer<IWindow> fullscreenWindow(const Memory::CSharedPointer<IOutput>& output) {
        return CWindowBuilder::begin()
            ->type(2)
            ->prefferedOutput(output)
            ->anchor(15)
            ->layer(3)
            ->preferredSize({0, 0})
            ->exclusiveZone(-1)
            ->appClass("e2e")
            ->commence();
    }

    TEST(BackendCreation, NoDisplayGivesNothingAndOneLogLine) {
        SCapturedLog log;
        setenv("WAYLAND_DISPLAY", "/nonexistent/wayland-socket", 1);
        EXPECT_FALSE(IBackend::createWithData({.logConnection = log.connection}));
        const std::string text = log.text();
        EXPECT_NE(text.find("cannot connect to the Wayland display /nonexistent/wayland-socket"), std::string::npos) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        // Without a backend there is nothing to make windows on.
        EXPECT_FALSE(fullscreenWindow(nullptr));
    }

    TEST_F(CBackendTest, OutputsAreKnownByNameAtCreation) {
        auto backend = makeBackend();
        ASSERT_TRUE(backend);
        auto outputs = backend->currentOutputs();
        ASSERT_EQ(outputs.size(), 1u);
        EXPECT_EQ(outputs[0]->name(), "HEADLESS-1");
        EXPECT_EQ(outputs[0]->modeSize(), Math::Vector2D(1280, 720));
        EXPECT_EQ(outputs[0]->scale(), 1);
    }

    TEST_F(CBackendTest, TimersFireInDueOrderOnceAndCancelledOnesNever) {
        auto backend = makeBackend();
        ASSERT_TRUE(backend);
        std::vector<int>          fired;
        auto                      capture      = Memory::makeShared<int>(7);
        Memory::CWeakPointer<int> captureWatch = capture;

        auto late = backend->addTimer(
            60ms, [&](auto, void*) { fired.push_back(60); }, nullptr, false);
        auto early = backend->addTimer(
            20ms,
            [&, capture](auto self, void* data) {
                fired.push_back(20);
                EXPECT_EQ(data, &fired);
                EXPECT_TRUE(self);
            },
            &fired, false);
        auto middle = backend->addTimer(
            40ms, [&](auto, void*) { fired.push_back(40); }, nullptr, false);
        auto never = backend->addTimer(
            30ms, [&](auto, void*) { fired.push_back(30); }, nullptr, false);
        never->cancel();
        int  repeats   = 0;
        auto repeating = backend->addTimer(
            10ms,
            [&](auto self, void*) {
                if (++repeats == 3) self->cancel();
            },
            nullptr, true);
        capture.reset();

        runFor(backend, 150ms);
        EXPECT_EQ(fired, (std::vector<int>{20, 40, 60}));
        EXPECT_EQ(repeats, 3);
        EXPECT_TRUE(early->passed());
        // The fired handle no longer holds what its callback captured.
        EXPECT_TRUE(captureWatch.expired());
    }

    TEST_F(CBackendTest, IdleCallbacksRunInOrderAndLateOnesInTheNextPass) {
        auto backend = makeBackend();
        ASSERT_TRUE(backend);
        std::vector<std::string> order;
        backend->addIdleCallback([&] {
            order.push_back("a");
            backend->addIdleCallback([&] {
                order.push_back("late");
                backend->terminate();
            });
        });
        backend->addIdleCallback([&] { order.push_back("b"); });
        auto guard = backend->addTimer(
            2s, [&](auto, void*) { backend->terminate(); }, nullptr, false);
        EXPECT_TRUE(backend->runLoop());
        EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "late"}));
    }

    TEST_F(CBackendTest, LoopOutlivesTheLastReferenceDroppedInsideACallback) {
        auto backend = makeBackend();
        ASSERT_TRUE(backend);
        IBackend* raw    = backend.get();
        auto      window = fullscreenWindow(backend->currentOutputs().at(0));
        ASSERT_TRUE(window);
        window->open();
        Memory::CWeakPointer<IBackend> watch = backend;
        // Drop the window (which holds the backend) and our own reference from inside the loop.
        raw->addTimer(
            300ms,
            [&](auto, void*) {
                window.reset();
                backend.reset();
                raw->terminate();
            },
            nullptr, false);
        EXPECT_TRUE(raw->runLoop());
        EXPECT_TRUE(watch.expired());
    }

    TEST_F(CBackendTest, InvalidWindowOptionsAreRefusedBeforeTheCompositorSeesThem) {
        auto backend = makeBackend();
        ASSERT_TRUE(backend);
        const auto output = backend->currentOutputs().at(0);
        EXPECT_FALSE(CWindowBuilder::begin()->type(1)->prefferedOutput(output)->anchor(15)->commence());
        EXPECT_FALSE(CWindowBuilder::begin()->type(2)->prefferedOutput(output)->anchor(15)->layer(4)->commence());
        EXPECT_FALSE(CWindowBuilder::begin()->type(2)->prefferedOutput(output)->anchor(1)->preferredSize({0, 30})->commence());
        EXPECT_FALSE(CWindowBuilder::begin()->type(2)->prefferedOutput(output)->anchor(16)->preferredSize({10, 10})->commence());
        auto small = CWindowBuilder::begin()->type(2)->prefferedOutput(output)->anchor(1)->preferredSize({200, 50})->commence();
        ASSERT_TRUE(small);
        small->open();
        runFor(backend, 300ms);
        EXPECT_TRUE(small->isOpen());
        EXPECT_EQ(small->logicalSize(), Math::Vector2D(200, 50));
    }

    TEST_F(CBackendTest, WindowWhoseOutputVanishesBeforeItsFirstConfigure) {
        auto nested = CNestedSway::start(*session, 2);
        ASSERT_TRUE(nested) << nested.error();
        setenv("WAYLAND_DISPLAY", (*nested)->waylandDisplay().c_str(), 1);
        auto backend = makeBackend();
        ASSERT_TRUE(backend);
        auto outputs = backend->currentOutputs();
        ASSERT_EQ(outputs.size(), 2u);
        auto doomed = std::ranges::find_if(outputs, [](const auto& o) { return o->name() == "WL-2"; });
        ASSERT_NE(doomed, outputs.end());

        int removedSignals = 0;
        int closedSignals  = 0;
        (*doomed)->removed.listenStatic([&] { ++removedSignals; });
        auto window = fullscreenWindow(*doomed);
        ASSERT_TRUE(window);
        auto listener = window->closed.listen([&] { ++closedSignals; });
        // The request goes out, but we read nothing until the output is already gone.
        window->open();
        auto removed = (*nested)->removeOutput("WL-2");
        ASSERT_TRUE(removed) << removed.error();

        runFor(backend, 500ms);
        EXPECT_EQ(removedSignals, 1);
        EXPECT_EQ(closedSignals, 1);
        EXPECT_FALSE(window->isOpen());
        EXPECT_EQ(backend->currentOutputs().size(), 1u);
        // A window that never opened on a removed output stays closed, without a protocol error.
        auto late = fullscreenWindow(*doomed);
        ASSERT_TRUE(late);
        late->open();
        EXPECT_FALSE(late->isOpen());
        runFor(backend, 100ms);
        EXPECT_EQ(log.text().find("protocol error"), std::string::npos) << log.text();
    }
}
