// SPDX-License-Identifier: MIT
// Windows on two outputs of one size showing the same tree: one picture buffer for both while they look the
// same, each its own while the pointer hovers a button on one of them, and one again once it leaves.
#include <SwaySession.hpp>

#include <zorbtoolkit/Backend.hpp>
#include <zorbtoolkit/ElementTree.hpp>
#include <zorbtoolkit/Window.hpp>

#include "CapturedLog.hpp"
#include "FullscreenWindow.hpp"
#include "RunUntil.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

using namespace ZorbTest;
using namespace Zorbtoolkit;
using namespace Zorbutils;
using namespace std::chrono_literals;

namespace {
    constexpr int BUTTON_W = 240, BUTTON_H = 80;

    // Our shm buffers larger than the backdrop's one pixel, as the process maps them.
    size_t pictureBuffers() {
        std::ifstream maps("/proc/self/maps");
        size_t        n = 0;
        for (std::string line; std::getline(maps, line);) {
            if (line.find("zorbtoolkit-shm") == std::string::npos) continue;
            unsigned long from = 0, to = 0;
            char          dash = 0;
            std::istringstream(line) >> std::hex >> from >> dash >> to;
            n += to - from > 4096 ? 1 : 0;
        }
        return n;
    }

    class CSharedPictureTest : public ::testing::Test {
    protected:
        void SetUp() override {
            SSwayOptions options;
            options.outputConfig = {"HEADLESS-1 resolution 1280x720 position 0 0", "HEADLESS-2 resolution 1280x720 position 1280 0"};
            auto s               = CSwaySession::start(options);
            ASSERT_TRUE(s) << s.error();
            session     = std::move(*s);
            auto second = session->createOutput();
            ASSERT_TRUE(second) << second.error();
            ASSERT_EQ(*second, "HEADLESS-2");
            setenv("WAYLAND_DISPLAY", session->waylandDisplay().c_str(), 1);
            backend = IBackend::createWithData({.logConnection = log.connection});
            ASSERT_TRUE(backend) << log.text();
        }

        // A translucent backdrop and a button in the middle, on every output.
        void openWindows() {
            for (const auto& output : backend->currentOutputs()) {
                auto window = fullscreenWindowBuilder(output)->commence();
                ASSERT_TRUE(window);
                window->rootElement->addChild(CRectangleBuilder::begin()
                                                  ->color([] {
                                                      return CZorbColor{0.1, 0.1, 0.12, 0.7};
                                                  })
                                                  ->size({SIZING_FRACTION, SIZING_FRACTION, {1, 1}})
                                                  ->commence());
                auto button =
                    CButtonBuilder::begin()->label("Cancel")->size({SIZING_ABSOLUTE, SIZING_ABSOLUTE, {BUTTON_W, BUTTON_H}})->commence();
                button->setPlacementFlag(PLACE_CENTER, true);
                window->rootElement->addChild(button);
                listeners.push_back(window->frameCommitted.listen([this, i = frames.size()] { ++frames[i]; }));
                frames.push_back(0);
                window->open();
                windows.push_back(std::move(window));
            }
        }

        bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
            return ZorbTest::runUntil(*backend, done, timeout, log);
        }

        // The plate left of the label, on one output.
        SPixel plate(const std::string& output) {
            auto shot = session->screenshot(output);
            EXPECT_TRUE(shot) << shot.error();
            return shot ? shot->average(640 - BUTTON_W / 2 + 6, 360 - 10, 20, 20) : SPixel{};
        }

        // Until both outputs' plates are as wanted (the compositor shows a commit on its next repaint).
        bool platesBecome(const std::function<bool(SPixel, SPixel)>& wanted) {
            for (int i = 0; i < 60; ++i) {
                if (wanted(plate("HEADLESS-1"), plate("HEADLESS-2"))) return true;
                runUntil([] { return false; }, 50ms);
            }
            return false;
        }

        SCapturedLog                                                 log;
        std::unique_ptr<CSwaySession>                                session;
        Memory::CSharedPointer<IBackend>                             backend;
        std::vector<Memory::CSharedPointer<IWindow>>                 windows;
        std::vector<Memory::CSharedPointer<Signal::CSignalListener>> listeners;
        std::vector<int>                                             frames;
    };

    bool same(SPixel a, SPixel b) {
        return std::abs(a.r - b.r) <= 2 && std::abs(a.g - b.g) <= 2 && std::abs(a.b - b.b) <= 2;
    }

    TEST_F(CSharedPictureTest, OneBufferWhileTheyLookTheSameEachItsOwnWhileOneIsHovered) {
        openWindows();
        ASSERT_EQ(windows.size(), 2u);
        ASSERT_TRUE(runUntil([&] { return frames[0] > 0 && frames[1] > 0; }, scaled(5s))) << log.text();
        // The second window shows the first one's picture (a spare of an early second frame settles in a second).
        EXPECT_TRUE(runUntil([] { return pictureBuffers() == 1; }, scaled(3s))) << pictureBuffers() << " buffers";
        SPixel still;
        ASSERT_TRUE(platesBecome([&](SPixel a, SPixel b) {
            still = a;
            return a.r + a.g + a.b > 0 && same(a, b);
        }));

        // The pointer over the button on the second output: only there does it lift.
        auto pointer = CVirtualPointer::start(*session);
        ASSERT_TRUE(pointer) << pointer.error();
        runUntil([] { return false; }, scaled(200ms));
        for (const double x : {1280.0 + 600, 1280.0 + 640}) {
            ASSERT_TRUE((*pointer)->moveTo(x, 360));
            runUntil([] { return false; }, scaled(100ms));
        }
        EXPECT_TRUE(platesBecome([&](SPixel a, SPixel b) { return same(a, still) && !same(b, still); })) << log.text();
        EXPECT_EQ(pictureBuffers(), 2u);

        // Off the button: the second window shows the first one's picture again, and lets go of its own.
        ASSERT_TRUE((*pointer)->moveTo(1280 + 40, 40));
        EXPECT_TRUE(platesBecome([&](SPixel a, SPixel b) { return same(a, still) && same(b, still); }));
        EXPECT_TRUE(runUntil([] { return pictureBuffers() == 1; }, scaled(5s))) << pictureBuffers() << " buffers\n" << log.text();
    }
}
