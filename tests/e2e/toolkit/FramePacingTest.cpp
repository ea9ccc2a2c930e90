// SPDX-License-Identifier: MIT
// Frame pacing on a real headless sway: a window draws at most once per frame callback, and a change made
// while one is pending is drawn when it comes. The output runs at 10 Hz, so sway answers each frame's
// callback about 100 ms after it was committed. A text changed every 4 ms for a second then gives about
// ten frames; a window that drew whenever it had a free buffer would commit one frame per change, since
// sway lets go of the older buffer as soon as the next one is committed.
//
// Load only lowers the frame count (a slow client or compositor makes fewer frames, never more), so the
// upper bound holds on a busy machine; the lower bound asks only that the changes were drawn at all.
#include <SwaySession.hpp>

#include <zorbtoolkit/Backend.hpp>
#include <zorbtoolkit/ElementTree.hpp>
#include <zorbtoolkit/Window.hpp>

#include "CapturedLog.hpp"
#include "FullscreenWindow.hpp"
#include <fmt/format.h>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace ZorbTest;
using namespace Zorbtoolkit;
using namespace Zorbutils;
using namespace std::chrono_literals;

namespace {
    constexpr int REFRESH_HZ = 10;
    // Ten frames in the second of changes; twice that leaves room for a late first callback and timer slack.
    constexpr size_t MAX_FRAMES = 2 * REFRESH_HZ;

    class CFramePacingTest : public ::testing::Test {
    protected:
        void SetUp() override {
            SSwayOptions options;
            options.outputConfig = {fmt::format("HEADLESS-1 mode 1280x720@{}Hz position 0 0", REFRESH_HZ)};
            auto s               = CSwaySession::start(options);
            ASSERT_TRUE(s) << s.error();
            session = std::move(*s);
            setenv("WAYLAND_DISPLAY", session->waylandDisplay().c_str(), 1);
            backend = IBackend::createWithData({.logConnection = log.connection});
            ASSERT_TRUE(backend) << log.text();

            window = fullscreenWindowBuilder(backend->currentOutputs().at(0))->commence();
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

        SCapturedLog                                    log;
        std::unique_ptr<CSwaySession>                   session;
        Memory::CSharedPointer<IBackend>                backend;
        Memory::CSharedPointer<IWindow>                 window;
        Memory::CSharedPointer<CTextElement>            text;
        Memory::CSharedPointer<Signal::CSignalListener> frameListener;
        // The text each committed frame showed.
        std::vector<std::string> shownOnFrame;
    };

    TEST_F(CFramePacingTest, ChangesFasterThanTheOutputAreDrawnOncePerFrameCallbackAndTheLastOneIsShown) {
        ASSERT_TRUE(nextFrame()) << log.text();
        // The first frame's callback comes; nothing changed, so nothing more is drawn.
        pump(300ms);
        ASSERT_EQ(shownOnFrame, std::vector<std::string>{"change 0"});

        int  changes = 0;
        auto changer = backend->addTimer(
            4ms, [&](auto, void*) { text->setText(fmt::format("change {}", ++changes)); }, nullptr, true);
        pump(1s);
        changer->cancel();
        const size_t whileChanging = shownOnFrame.size() - 1;
        const auto   last          = fmt::format("change {}", changes);

        // Far more changes than frames allowed, or the bound below says nothing: a machine too busy to run the
        // 4 ms timer even 40 times in a second fails here rather than passing blindly.
        ASSERT_GE(changes, static_cast<int>(2 * MAX_FRAMES)) << "the changing timer barely ran";
        EXPECT_LE(whileChanging, MAX_FRAMES) << changes << " changes drew " << whileChanging << " frames";
        EXPECT_GE(whileChanging, 1u) << "no change was drawn";

        // The last change was made while a callback was pending (or after the last frame): it is drawn on
        // the next frame, and then nothing more is.
        if (shownOnFrame.back() != last) {
            ASSERT_TRUE(nextFrame()) << "the last change was never drawn\n" << log.text();
        }
        EXPECT_EQ(shownOnFrame.back(), last);
        const size_t settled = shownOnFrame.size();
        pump(300ms);
        EXPECT_EQ(shownOnFrame.size(), settled) << "drawn again without a change";
    }
} // namespace
