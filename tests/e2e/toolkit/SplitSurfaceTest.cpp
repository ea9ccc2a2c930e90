// SPDX-License-Identifier: MIT
// A full-window backdrop shown as one stretched pixel with the rest of the tree in a subsurface, on a
// real headless sway: the screen must look as if everything were painted into one buffer, whichever way
// the window chose, at every scale, and while the tree changes under it.
#include <SwaySession.hpp>

#include <zorbtoolkit/Backend.hpp>
#include <zorbtoolkit/ElementTree.hpp>
#include <zorbtoolkit/Window.hpp>

#include "CapturedLog.hpp"
#include "FullscreenWindow.hpp"
#include <fmt/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace ZorbTest;
using namespace Zorbtoolkit;
using namespace Zorbutils;
using namespace std::chrono_literals;

namespace {
    const std::string SPLIT_MARK = "backdrop 1x1 scaled";

    using ZorbTest::SCapturedLog;

    SPixel over(const CZorbColor& c, SPixel below) {
        auto mix = [&](double channel, uint8_t under) {
            return static_cast<uint8_t>(std::lround(channel * 255 * c.a + under * (1 - c.a)));
        };
        return {mix(c.r, below.r), mix(c.g, below.g), mix(c.b, below.b)};
    }

    bool near(SPixel a, SPixel b, int tolerance = 3) {
        return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
    }

    const CZorbColor PANEL{0.2, 0.5, 0.75, 1};
    const CZorbColor CORNER{0.9, 0.3, 0.1, 1};

    class CSplitSurfaceTest : public ::testing::Test {
    protected:
        void start(const std::string& outputConfig) {
            SSwayOptions options;
            options.outputConfig = {outputConfig};
            auto s               = CSwaySession::start(options);
            ASSERT_TRUE(s) << s.error();
            session = std::move(*s);
            setenv("WAYLAND_DISPLAY", session->waylandDisplay().c_str(), 1);
            auto b = session->screenshot("HEADLESS-1");
            ASSERT_TRUE(b) << b.error();
            bare    = std::move(*b);
            backend = IBackend::createWithData({.logConnection = log.connection});
            ASSERT_TRUE(backend) << log.text();
        }

        // An overlay-shaped window: the backdrop, then an opaque panel of half the size, centred.
        void openWindow(int rounding, double border) {
            window = fullscreenWindowBuilder(backend->currentOutputs().at(0))->commence();
            ASSERT_TRUE(window);
            backdrop = CRectangleBuilder::begin()
                           ->color([this] { return backdropColor; })
                           ->rounding(rounding)
                           ->borderThickness(border)
                           ->borderColor([] { return CZorbColor(0xFFFFFFFF); })
                           ->size({SIZING_FRACTION, SIZING_FRACTION, {1, 1}})
                           ->commence();
            panel =
                CRectangleBuilder::begin()->color([] { return PANEL; })->size({SIZING_FRACTION, SIZING_FRACTION, {0.5, 0.5}})->commence();
            panel->setPlacementMode(0);
            panel->setPlacementFlag(3, true);
            window->rootElement->addChild(backdrop);
            window->rootElement->addChild(panel);
            frameListener = window->frameCommitted.listen([this] {
                ++frames;
                backend->terminate();
            });
            window->open();
        }

        // Runs the loop until the window commits its next frame.
        bool nextFrame() {
            const int before = frames;
            auto      guard  = backend->addTimer(
                      5s, [b = backend.get()](auto, void*) { b->terminate(); }, nullptr, false);
            EXPECT_TRUE(backend->runLoop()) << log.text();
            guard->cancel();
            return frames > before;
        }

        // The compositor shows a commit on its next repaint; look until it does (or give up after 3 s).
        SImage shotWhere(const std::function<bool(const SImage&)>& wanted) {
            SImage img;
            for (int i = 0; i < 60; ++i) {
                auto s = session->screenshot("HEADLESS-1");
                EXPECT_TRUE(s) << s.error();
                if (!s) break;
                img = std::move(*s);
                if (wanted(img)) break;
                std::this_thread::sleep_for(50ms);
            }
            return img;
        }

        // The backdrop at (x, y), as composited over what the output showed without us (the same beyond
        // the bare picture's size after a mode change: sway's empty output is one colour).
        SPixel backdropAt(int x, int y) const {
            return over(backdropColor, bare.at(std::min(x, bare.width - 1), std::min(y, bare.height - 1)));
        }

        // The backdrop all over, the panel on the middle half of each axis, at any scale.
        void expectOverlay(const SImage& img, int cornerX, int cornerY) {
            ASSERT_GT(img.width, 0);
            const int w = img.width, h = img.height;
            EXPECT_TRUE(near(img.at(cornerX, cornerY), backdropAt(cornerX, cornerY)));
            EXPECT_TRUE(near(img.at(w - 1 - cornerX, h - 1 - cornerY), backdropAt(w - 1 - cornerX, h - 1 - cornerY)));
            const SPixel panelPixel = over(PANEL, {});
            for (const auto& [x, y] : {std::pair{w / 4, h / 4}, std::pair{3 * w / 4 - 1, 3 * h / 4 - 1}, std::pair{w / 2, h / 2}})
                EXPECT_TRUE(near(img.at(x, y), panelPixel)) << x << "," << y;
            for (const auto& [x, y] :
                 {std::pair{w / 4 - 1, h / 2}, std::pair{3 * w / 4, h / 2}, std::pair{w / 2, h / 4 - 1}, std::pair{w / 2, 3 * h / 4}})
                EXPECT_TRUE(near(img.at(x, y), backdropAt(x, y))) << x << "," << y;
        }

        SCapturedLog                                    log;
        std::unique_ptr<CSwaySession>                   session;
        SImage                                          bare;
        Memory::CSharedPointer<IBackend>                backend;
        Memory::CSharedPointer<IWindow>                 window;
        Memory::CSharedPointer<CRectangleElement>       backdrop;
        Memory::CSharedPointer<CRectangleElement>       panel;
        Memory::CSharedPointer<Signal::CSignalListener> frameListener;
        CZorbColor                                      backdropColor{0.1, 0.1, 0.12, 0.7};
        int                                             frames = 0;
    };

    TEST_F(CSplitSurfaceTest, SplitOrNotTheOverlayLooksTheSame) {
        struct SCase {
            const char* name;
            int         scale;
            int         rounding;
            double      border;
            bool        split;
        };
        const SCase cases[] = {
            {"plain backdrop", 1, 0, 0, true},
            {"plain backdrop at scale 2", 2, 0, 0, true},
            {"rounded backdrop", 1, 12, 0, false},
            {"bordered backdrop", 1, 0, 2, false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            start(fmt::format("HEADLESS-1 resolution 1280x720 position 0 0 scale {}", c.scale));
            ASSERT_TRUE(backend);
            const size_t logged = log.text().size();
            openWindow(c.rounding, c.border);
            ASSERT_TRUE(nextFrame()) << log.text();
            EXPECT_EQ(log.text().find(SPLIT_MARK, logged) != std::string::npos, c.split) << log.text().substr(logged);
            // Off the rounded corner and the border: those are the rectangle's own look.
            const SImage img = shotWhere([&](const SImage& i) { return i.width > 0 && near(i.at(640, 360), over(PANEL, {})); });
            expectOverlay(img, 40, 40);
            window.reset();
            backend.reset();
            session.reset();
        }
    }

    TEST_F(CSplitSurfaceTest, FollowsColourPanelAndShapeChanges) {
        start("HEADLESS-1 resolution 1280x720 position 0 0");
        ASSERT_TRUE(backend);
        openWindow(0, 0);
        ASSERT_TRUE(nextFrame());

        // A new backdrop colour is seen at the next paint (any change makes one).
        backdropColor = {0.4, 0.1, 0.3, 0.5};
        panel->setMargin(1.F);
        ASSERT_TRUE(nextFrame()) << log.text();
        expectOverlay(shotWhere([&](const SImage& i) { return near(i.at(5, 5), backdropAt(5, 5)); }), 5, 5);

        // A new output mode: the stretched pixel and the panel follow the new size.
        ASSERT_TRUE(session->swaymsg({"output", "HEADLESS-1", "resolution", "1024x768"}));
        ASSERT_TRUE(nextFrame());
        const SImage resized = shotWhere([&](const SImage& i) { return i.width == 1024 && near(i.at(512, 384), over(PANEL, {})); });
        EXPECT_EQ(resized.width, 1024);
        expectOverlay(resized, 5, 5);

        // Without the panel only the backdrop is left; then the panel comes back.
        window->rootElement->removeAllChildren();
        window->rootElement->addChild(backdrop);
        ASSERT_TRUE(nextFrame());
        const SImage empty = shotWhere([&](const SImage& i) { return near(i.at(640, 360), backdropAt(640, 360)); });
        EXPECT_EQ(empty.countNear(0, 0, 1024, 768, backdropAt(640, 360), 3), 1024u * 768u);
        window->rootElement->addChild(panel);
        ASSERT_TRUE(nextFrame());
        expectOverlay(shotWhere([&](const SImage& i) { return near(i.at(640, 360), over(PANEL, {})); }), 5, 5);
        EXPECT_NE(log.text().find(SPLIT_MARK), std::string::npos);

        // A child on the backdrop: the window goes back to one buffer and shows all of it.
        backdrop->addChild(
            CRectangleBuilder::begin()->color([] { return CORNER; })->size({SIZING_ABSOLUTE, SIZING_ABSOLUTE, {100, 100}})->commence());
        ASSERT_TRUE(nextFrame());
        const SImage img = shotWhere([&](const SImage& i) { return near(i.at(50, 50), over(CORNER, {})); });
        EXPECT_TRUE(near(img.at(50, 50), over(CORNER, {})));
        expectOverlay(img, 150, 150);
    }

    // The window's buffers, as the process maps them.
    size_t shmBuffers() {
        std::ifstream maps("/proc/self/maps");
        size_t        n = 0;
        for (std::string line; std::getline(maps, line);)
            n += line.find("zorbtoolkit-shm") != std::string::npos ? 1 : 0;
        return n;
    }

    // While the panel changes it has two buffers (the compositor holds the one shown until the next is); once
    // it has been still for a second it keeps only the one shown, and the picture stays.
    TEST_F(CSplitSurfaceTest, AWindowStillForASecondKeepsOneBuffer) {
        start("HEADLESS-1 resolution 1280x720 position 0 0");
        ASSERT_TRUE(backend);
        openWindow(0, 0);
        ASSERT_TRUE(nextFrame());
        panel->setMargin(1.F);
        ASSERT_TRUE(nextFrame()) << log.text();
        const auto changed = std::chrono::steady_clock::now();
        EXPECT_EQ(shmBuffers(), 3u) << "two panel buffers and the backdrop's pixel";

        // The loop runs until the window lets go (a generous bound for a loaded machine), drawing nothing.
        const int framesBefore = frames;
        for (int i = 0; i < 100 && shmBuffers() > 2; ++i) {
            auto stop = backend->addTimer(
                100ms, [b = backend.get()](auto, void*) { b->terminate(); }, nullptr, false);
            ASSERT_TRUE(backend->runLoop()) << log.text();
        }
        EXPECT_EQ(shmBuffers(), 2u) << "the panel's shown buffer and the backdrop's pixel";
        EXPECT_GE(std::chrono::steady_clock::now() - changed, 1s) << "not before the window has been still for a second";
        EXPECT_EQ(frames, framesBefore);
        expectOverlay(shotWhere([&](const SImage& i) { return near(i.at(640, 360), over(PANEL, {})); }), 5, 5);

        // The next change draws into the buffer kept, or a new one while the compositor holds it.
        panel->setMargin(2.F);
        ASSERT_TRUE(nextFrame()) << log.text();
        expectOverlay(shotWhere([&](const SImage& i) { return near(i.at(640, 360), over(PANEL, {})); }), 5, 5);
    }
}
