// SPDX-License-Identifier: MIT
// Keys typed with wtype into one of our layer surfaces on a real headless sway: the seat's keyboard
// comes and goes with each wtype, the keymap is the one wtype uploads, and the surface takes the
// keyboard through exclusive keyboard interactivity.
#include <SwaySession.hpp>

#include <zorbtoolkit/Backend.hpp>
#include <zorbtoolkit/Elements.hpp>
#include <zorbtoolkit/Window.hpp>

#include "CapturedLog.hpp"
#include "FullscreenWindow.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

using namespace ZorbTest;
using namespace Zorbtoolkit;
using namespace Zorbutils;
using namespace std::chrono_literals;

namespace {
    using ZorbTest::SCapturedLog;

    constexpr double BUTTON_W = 120, BUTTON_H = 40, GAP = 20, MARGIN = 40;
    const SPixel     ACCENT{0x6C, 0x9C, 0xF0};

    class CKeyboardTest : public ::testing::Test {
    protected:
        void SetUp() override {
            auto s = CSwaySession::start();
            ASSERT_TRUE(s) << s.error();
            session = std::move(*s);
            setenv("WAYLAND_DISPLAY", session->waylandDisplay().c_str(), 1);
            backend = IBackend::createWithData({.logConnection = log.connection});
            ASSERT_TRUE(backend) << log.text();
        }

        // Runs the loop until `done` holds (checked every 20 ms) or `timeout` passes; true when it held.
        bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
            bool held  = false;
            auto check = backend->addTimer(
                20ms,
                [&](auto self, void*) {
                    if (!done()) return;
                    held = true;
                    self->cancel();
                    backend->terminate();
                },
                nullptr, true);
            auto deadline = backend->addTimer(
                timeout, [&](auto, void*) { backend->terminate(); }, nullptr, false);
            EXPECT_TRUE(backend->runLoop()) << log.text();
            check->cancel();
            deadline->cancel();
            return held;
        }

        // wtype with a pause first: its keyboard is new to the seat, and our client has to bind it and read
        // its keymap before the keys come.
        void type(std::vector<std::string> keys) {
            std::vector<std::string> argv = {"wtype", "-s", "400"};
            argv.insert(argv.end(), keys.begin(), keys.end());
            auto child = session->spawnClient(argv);
            ASSERT_TRUE(child) << child.error();
            wtypes.push_back(std::move(*child));
        }

        void openWindow() {
            window = fullscreenWindowBuilder(backend->currentOutputs().at(0), "e2e-keys")
                         ->keyboardInteractivity(KEYBOARD_INTERACTIVITY_EXCLUSIVE)
                         ->commence();
            ASSERT_TRUE(window);
            auto row = CRowLayoutBuilder::begin()->gap(GAP)->size({SIZING_AUTO, SIZING_AUTO, {0, 0}})->commence();
            row->setMargin(MARGIN);
            for (const char* name : {"One", "Two", "Three"})
                row->addChild(CButtonBuilder::begin()
                                  ->label(name)
                                  ->size({SIZING_ABSOLUTE, SIZING_ABSOLUTE, {BUTTON_W, BUTTON_H}})
                                  ->onMainClick([this, name](auto) { clicks.emplace_back(name); })
                                  ->commence());
            window->rootElement->addChild(row);
            keyListener   = window->keyPressed.listen([this](SKeyEvent key) {
                keys.push_back(key);
                if (key.keysym == closeOn) window->close();
            });
            frameListener = window->frameCommitted.listen([this] { ++frames; });
            window->open();
        }

        // Lets the loop draw until the screen shows a ring around button `index` (or 2 s pass); the last screenshot.
        SImage waitForRing(int index) {
            SImage img;
            for (int i = 0; i < 20; ++i) {
                runUntil([] { return false; }, 100ms);
                auto shot = session->screenshot("HEADLESS-1");
                EXPECT_TRUE(shot) << shot.error();
                if (!shot) break;
                img = std::move(*shot);
                if (ringPixels(img, index) > 0) break;
            }
            return img;
        }

        // Accent pixels in the band around button `index` where its ring would be.
        size_t ringPixels(const SImage& img, int index) const {
            const int x = static_cast<int>(MARGIN + index * (BUTTON_W + GAP)), y = static_cast<int>(MARGIN);
            return img.countNear(x - 6, y - 6, static_cast<int>(BUTTON_W) + 12, static_cast<int>(BUTTON_H) + 12, ACCENT, 8);
        }

        SCapturedLog                                    log;
        std::unique_ptr<CSwaySession>                   session;
        Memory::CSharedPointer<IBackend>                backend;
        Memory::CSharedPointer<IWindow>                 window;
        Memory::CSharedPointer<Signal::CSignalListener> keyListener, frameListener;
        std::vector<std::unique_ptr<CChildProcess>>     wtypes;
        std::vector<std::string>                        clicks;
        std::vector<SKeyEvent>                          keys;
        int                                             frames  = 0;
        uint32_t                                        closeOn = 0; // the key on which the listener closes the window
    };

    TEST_F(CKeyboardTest, TabEnterShiftTabAndEscapeFromWtype) {
        openWindow();
        ASSERT_TRUE(runUntil([&] { return frames >= 1; }, 5s)) << log.text();
        auto bare = session->screenshot("HEADLESS-1");
        ASSERT_TRUE(bare) << bare.error();
        EXPECT_EQ(ringPixels(*bare, 0) + ringPixels(*bare, 1) + ringPixels(*bare, 2), 0u) << "a ring before any Tab";

        // Tab twice, then Enter: the second button's callback, and its ring on screen.
        type({"-k", "Tab", "-k", "Tab", "-k", "Return"});
        ASSERT_TRUE(runUntil([&] { return !clicks.empty(); }, 5s)) << log.text();
        EXPECT_EQ(clicks, (std::vector<std::string>{"Two"}));
        const SImage ringed = waitForRing(1);
        EXPECT_GT(ringPixels(ringed, 1), 200u);
        EXPECT_EQ(ringPixels(ringed, 0) + ringPixels(ringed, 2), 0u);

        // Shift+Tab goes back to the first; Enter presses it.
        type({"-M", "shift", "-k", "Tab", "-m", "shift", "-k", "Return"});
        ASSERT_TRUE(runUntil([&] { return clicks.size() >= 2; }, 5s)) << log.text();
        EXPECT_EQ(clicks, (std::vector<std::string>{"Two", "One"}));
        const bool sawShiftTab = std::ranges::any_of(keys, [](const SKeyEvent& k) {
            return k.keysym == KEYSYM_ISO_LEFT_TAB || (k.keysym == KEYSYM_TAB && (k.modifiers & KEY_MODIFIER_SHIFT));
        });
        EXPECT_TRUE(sawShiftTab);

        // Escape reaches the window's key signal (where the program maps it to Cancel).
        type({"-k", "Escape"});
        ASSERT_TRUE(runUntil([&] { return !keys.empty() && keys.back().keysym == KEYSYM_ESCAPE; }, 5s)) << log.text();
        EXPECT_TRUE(window->isOpen());

        // The window's key signal comes first: a listener that closes the window on Return keeps the focused
        // button from being pressed by it.
        closeOn = KEYSYM_RETURN;
        type({"-k", "Return"});
        ASSERT_TRUE(runUntil([&] { return !window->isOpen(); }, 5s)) << log.text();
        EXPECT_EQ(keys.back().keysym, KEYSYM_RETURN);
        EXPECT_EQ(clicks.size(), 2u);
        for (auto& w : wtypes)
            EXPECT_EQ(w->wait(5s), 0) << w->output();
    }
} // namespace
