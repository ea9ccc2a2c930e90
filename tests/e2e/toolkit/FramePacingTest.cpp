// Frame pacing on a real headless sway: a window draws at most once per frame callback. Sway is stopped
// (SIGSTOP) right after a frame was sent, so that frame's callback stays pending for as long as the test
// wants; changes made meanwhile must wait for it, and the last of them is drawn once it comes.
#include <SwaySession.hpp>

#include <zorbtoolkit/Backend.hpp>
#include <zorbtoolkit/ElementTree.hpp>
#include <zorbtoolkit/Window.hpp>

#include "CapturedLog.hpp"
#include <fmt/format.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

using namespace ZorbTest;
using namespace Zorbtoolkit;
using namespace Zorbutils;
using namespace std::chrono_literals;

namespace {
    class CFramePacingTest : public ::testing::Test {
    protected:
        void SetUp() override {
            auto s = CSwaySession::start();
            ASSERT_TRUE(s) << s.error();
            session = std::move(*s);
            setenv("WAYLAND_DISPLAY", session->waylandDisplay().c_str(), 1);
            backend = IBackend::createWithData({.logConnection = log.connection});
            ASSERT_TRUE(backend) << log.text();

            window = CWindowBuilder::begin()
                         ->type(2)
                         ->prefferedOutput(backend->currentOutputs().at(0))
                         ->anchor(15)
                         ->layer(3)
                         ->preferredSize({0, 0})
                         ->exclusiveZone(-1)
                         ->appClass("e2e")
                         ->commence();
            ASSERT_TRUE(window);
            text = CTextBuilder::begin()->text("change 0")->color([] { return CZorbColor(0xFFFFFFFF); })->commence();
            window->rootElement->addChild(text);
            frameListener = window->frameCommitted.listen([this] { shownOnFrame.push_back(text->text()); });
            window->open();
        }

        // Runs the loop for this long.
        void pump(std::chrono::milliseconds time) {
            auto stop = backend->addTimer(
                time, [b = backend.get()](auto, void*) { b->terminate(); }, nullptr, false);
            ASSERT_TRUE(backend->runLoop()) << log.text();
        }

        // Runs the loop until the next frame, for at most 5 s.
        bool nextFrame() {
            const size_t before = shownOnFrame.size();
            auto         guard  = backend->addTimer(
                         5s, [b = backend.get()](auto, void*) { b->terminate(); }, nullptr, false);
            auto done = window->frameCommitted.listen([b = backend.get()] { b->terminate(); });
            EXPECT_TRUE(backend->runLoop()) << log.text();
            guard->cancel();
            return shownOnFrame.size() > before;
        }

        void freezeCompositor(bool frozen) { session->process().signal(frozen ? SIGSTOP : SIGCONT); }

        void TearDown() override {
            if (session) freezeCompositor(false);
        }

        SCapturedLog                                    log;
        std::unique_ptr<CSwaySession>                   session;
        Memory::CSharedPointer<IBackend>                backend;
        Memory::CSharedPointer<IWindow>                 window;
        Memory::CSharedPointer<CTextElement>            text;
        Memory::CSharedPointer<Signal::CSignalListener> frameListener;
        // The text each committed frame showed.
        std::vector<std::string> shownOnFrame;
    };

    TEST_F(CFramePacingTest, NoFrameWhileOneIsPendingAndTheLastChangeIsDrawnOnTheNext) {
        ASSERT_TRUE(nextFrame()) << log.text();
        // The first frame's callback comes; nothing changed, so nothing more is drawn.
        pump(300ms);
        ASSERT_EQ(shownOnFrame, std::vector<std::string>{"change 0"});

        // Nothing pending: this change is drawn at once. Sway, stopped as the frame goes out, has not yet
        // shown it, so its callback stays pending.
        auto freeze = window->frameCommitted.listen([this] { freezeCompositor(true); });
        text->setText("change 1");
        pump(100ms);
        freeze.reset();
        ASSERT_EQ(shownOnFrame.size(), 2u) << log.text();
        EXPECT_EQ(shownOnFrame.back(), "change 1");

        for (int i = 2; i <= 6; ++i) {
            text->setText(fmt::format("change {}", i));
            pump(80ms);
        }
        EXPECT_EQ(shownOnFrame.size(), 2u) << "drawn while a frame callback was pending";

        // The callback comes with the output's next frame: the last change is drawn then, once.
        freezeCompositor(false);
        ASSERT_TRUE(nextFrame()) << log.text();
        EXPECT_EQ(shownOnFrame.size(), 3u);
        EXPECT_EQ(shownOnFrame.back(), "change 6");
        pump(300ms);
        EXPECT_EQ(shownOnFrame.size(), 3u);
    }
} // namespace
