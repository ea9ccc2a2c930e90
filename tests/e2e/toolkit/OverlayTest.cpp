// SPDX-License-Identifier: MIT
// The demo overlay on a real headless sway: what is on screen (grim), what a virtual pointer does,
// and the compositor dying under it. Outputs coming and going and windows released inside their own
// click are the backend's tests (BackendTest.cpp); the program's overlay per output and its Cancel are
// the program's (tests/e2e/program).
#include <SwaySession.hpp>

#include <zorbtoolkit/Types.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

using namespace ZorbTest;
using namespace std::chrono_literals;

namespace {
    struct SRect {
        int x, y, w, h;
    };

    // Where the demo's panel sits: half the width, 80% of the height, centred.
    SRect panelRect(int w, int h) {
        return {static_cast<int>(std::lround(w * 0.25)), static_cast<int>(std::lround(h * 0.1)), static_cast<int>(std::lround(w * 0.5)),
                static_cast<int>(std::lround(h * 0.8))};
    }

    // Centre of the "Force quit" button: the buttons sit at the panel's bottom right, Force quit (114.4 px) rightmost.
    std::pair<int, int> forceQuitButton(int outX, int outY, int w, int h) {
        const auto p = panelRect(w, h);
        return {outX + p.x + p.w - 57, outY + p.y + p.h - 20};
    }

    // The backdrop as sway composites it over `below`: the palette's background at 90% of its alpha.
    SPixel expectedBackdrop(SPixel below) {
        const auto   c = Zorbtoolkit::CPalette::defaultPalette().colors.at(0);
        const double a = c.a * 0.9;
        auto mix = [&](double channel, uint8_t under) { return static_cast<uint8_t>(std::lround(channel * 255 * a + under * (1 - a))); };
        return {mix(c.r, below.r), mix(c.g, below.g), mix(c.b, below.b)};
    }

    SPixel textColour() {
        const auto c = Zorbtoolkit::CPalette::defaultPalette().colors.at(1);
        return {static_cast<uint8_t>(std::lround(c.r * 255)), static_cast<uint8_t>(std::lround(c.g * 255)),
                static_cast<uint8_t>(std::lround(c.b * 255))};
    }

    bool near(SPixel a, SPixel b, int tolerance) {
        return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
    }

    SSwayOptions withOutputs(std::vector<std::string> outputs) {
        SSwayOptions options;
        options.outputConfig = std::move(outputs);
        return options;
    }

    class COverlayTest : public ::testing::Test {
    protected:
        void startSway(SSwayOptions options = {}) {
            auto s = CSwaySession::start(options);
            ASSERT_TRUE(s) << s.error();
            session = std::move(*s);
        }

        std::unique_ptr<CChildProcess> startDemo(std::vector<std::string> args = {}) {
            args.insert(args.begin(), ZORB_TOOLKIT_DEMO);
            auto demo = session->spawnClient(args);
            EXPECT_TRUE(demo) << demo.error();
            return demo ? std::move(*demo) : nullptr;
        }

        // Waits until `output` shows something other than `before` at its top-left corner (the first frame).
        SImage waitForChange(const std::string& output, const SImage& before) {
            SImage shot;
            for (int i = 0; i < 100; ++i) {
                auto s = session->screenshot(output);
                EXPECT_TRUE(s) << s.error();
                if (!s) break;
                shot = std::move(*s);
                if (shot.countDifferent(before, 0, 0, 20, 20, 2) > 0) break;
                std::this_thread::sleep_for(50ms);
            }
            return shot;
        }

        SImage shot(const std::string& output) {
            auto s = session->screenshot(output);
            EXPECT_TRUE(s) << s.error();
            return s ? std::move(*s) : SImage{};
        }

        std::unique_ptr<CSwaySession> session;
    };

    TEST_F(COverlayTest, TranslucentBackdropAndCentredPanelOnEveryOutput) {
        startSway(withOutputs({"HEADLESS-1 resolution 1280x720 position 0 0", "HEADLESS-2 resolution 1024x768 position 1280 0"}));
        ASSERT_TRUE(session);
        auto second = session->createOutput();
        ASSERT_TRUE(second) << second.error();
        ASSERT_EQ(*second, "HEADLESS-2");

        struct SCase {
            std::string name;
            int         w, h;
        };
        const std::vector<SCase> cases = {{"HEADLESS-1", 1280, 720}, {"HEADLESS-2", 1024, 768}};
        std::vector<SImage>      bare;
        for (const auto& c : cases)
            bare.push_back(shot(c.name));

        auto demo = startDemo();
        ASSERT_TRUE(demo);
        ASSERT_TRUE(demo->waitForOutput("ready outputs=2", 10s)) << demo->output();

        for (size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].name);
            const auto&  c   = cases[i];
            const SImage img = waitForChange(c.name, bare[i]);
            ASSERT_EQ(img.width, c.w);
            ASSERT_EQ(img.height, c.h);

            // Outside the panel: nothing but the backdrop, in all four margins.
            const SPixel backdrop = expectedBackdrop(bare[i].at(5, 5));
            const auto   p        = panelRect(c.w, c.h);
            for (const SRect& r : {SRect{0, 0, c.w, p.y - 2}, SRect{0, p.y + p.h + 2, c.w, c.h - p.y - p.h - 2}, SRect{0, 0, p.x - 2, c.h},
                                   SRect{p.x + p.w + 2, 0, c.w - p.x - p.w - 2, c.h}})
                EXPECT_EQ(img.countNear(r.x, r.y, r.w, r.h, backdrop, 3), static_cast<size_t>(r.w) * static_cast<size_t>(r.h))
                    << "backdrop " << int(backdrop.r) << "," << int(backdrop.g) << "," << int(backdrop.b) << " vs "
                    << int(img.at(r.x, r.y).r) << "," << int(img.at(r.x, r.y).g) << "," << int(img.at(r.x, r.y).b);

            // The panel's content spans it: the list frame's border runs along its left and right edges.
            int minX = c.w, maxX = -1;
            for (int y = p.y; y < p.y + p.h; ++y)
                for (int x = 0; x < c.w; ++x)
                    if (!near(img.at(x, y), backdrop, 3)) {
                        minX = std::min(minX, x);
                        maxX = std::max(maxX, x);
                    }
            EXPECT_NEAR(minX, p.x, 2);
            EXPECT_NEAR(maxX, p.x + p.w - 1, 2);

            // Text is drawn in the heading's area (top of the panel), in the text colour.
            EXPECT_GT(img.countNear(p.x, p.y, p.w, 60, textColour(), 40), 50u);
        }
    }

    TEST_F(COverlayTest, ClickRunsTheButtonCallbackAndTheChangeIsDrawn) {
        startSway();
        ASSERT_TRUE(session);
        const SImage bare = shot("HEADLESS-1");
        auto         demo = startDemo();
        ASSERT_TRUE(demo);
        ASSERT_TRUE(demo->waitForOutput("ready outputs=1", 10s)) << demo->output();
        const SImage first = waitForChange("HEADLESS-1", bare);

        auto pointer = CVirtualPointer::start(*session);
        ASSERT_TRUE(pointer) << pointer.error();
        auto [px, py] = forceQuitButton(0, 0, 1280, 720);
        // The first motion may arrive before the toolkit has bound the new pointer; the second one is seen.
        ASSERT_TRUE((*pointer)->moveTo(px - 2, py));
        std::this_thread::sleep_for(200ms);
        ASSERT_TRUE((*pointer)->moveTo(px, py));
        ASSERT_TRUE((*pointer)->click());
        ASSERT_TRUE(demo->waitForOutput("clicked Force quit on HEADLESS-1 count=1", 5s)) << demo->output();

        // The heading changed, so the window drew again.
        const auto p = panelRect(1280, 720);
        SImage     after;
        for (int i = 0; i < 40; ++i) {
            after = shot("HEADLESS-1");
            if (after.countDifferent(first, p.x, p.y, p.w, 40, 10) > 0) break;
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_GT(after.countDifferent(first, p.x, p.y, p.w, 40, 10), 0u);
    }

    TEST_F(COverlayTest, WheelScrollsTheListAndLeavesTheRestAlone) {
        startSway();
        ASSERT_TRUE(session);
        const SImage bare = shot("HEADLESS-1");
        auto         demo = startDemo({"--rows", "60"});
        ASSERT_TRUE(demo);
        ASSERT_TRUE(demo->waitForOutput("ready outputs=1", 10s));
        waitForChange("HEADLESS-1", bare);

        auto pointer = CVirtualPointer::start(*session);
        ASSERT_TRUE(pointer) << pointer.error();
        ASSERT_TRUE((*pointer)->moveTo(639, 360));
        std::this_thread::sleep_for(200ms);
        ASSERT_TRUE((*pointer)->moveTo(640, 360));
        std::this_thread::sleep_for(200ms);
        // Taken with the cursor already in place, so only the scroll can make a difference.
        const SImage before = shot("HEADLESS-1");
        ASSERT_TRUE((*pointer)->scroll(60));

        const auto p = panelRect(1280, 720);
        // The list's middle band (well inside the frame).
        const SRect list{p.x + 10, 300, p.w - 40, 200};
        SImage      after;
        for (int i = 0; i < 40; ++i) {
            after = shot("HEADLESS-1");
            if (after.countDifferent(before, list.x, list.y, list.w, list.h, 10) > 200) break;
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_GT(after.countDifferent(before, list.x, list.y, list.w, list.h, 10), 200u);
        // Heading and backdrop stay where they were.
        EXPECT_EQ(after.countDifferent(before, p.x, p.y, p.w, 30, 2), 0u);
        EXPECT_EQ(after.countDifferent(before, 0, 0, p.x - 2, 720, 2), 0u);
    }

    TEST_F(COverlayTest, NothingIsDrawnWhileNothingChanges) {
        startSway();
        ASSERT_TRUE(session);
        auto demo = startDemo({"--log-frames"});
        ASSERT_TRUE(demo);
        auto firstFrame = demo->waitForOutput("frame HEADLESS-1 1 ", 10s);
        ASSERT_TRUE(firstFrame) << demo->output();
        std::this_thread::sleep_for(500ms);
        const size_t settled = demo->output().size();
        std::this_thread::sleep_for(2s);
        EXPECT_EQ(demo->output().substr(settled).find("frame "), std::string::npos) << demo->output().substr(settled);
    }

    TEST_F(COverlayTest, LoopReturnsWhenTheCompositorDies) {
        startSway();
        ASSERT_TRUE(session);
        auto demo = startDemo();
        ASSERT_TRUE(demo);
        ASSERT_TRUE(demo->waitForOutput("ready outputs=1", 10s));
        std::this_thread::sleep_for(200ms);
        session->kill();
        EXPECT_EQ(demo->wait(5s), 3) << demo->output();
        const std::string out = demo->output();
        EXPECT_NE(out.find("loop ended: connection lost"), std::string::npos) << out;
        EXPECT_NE(out.find("CWaylandBackend::runLoop:"), std::string::npos) << out;
    }
}
