// SPDX-License-Identifier: MIT
#pragma once

// The real zorbshutdown against the stand-in compositor and a headless sway: starting it, reading
// what it drew, clicking its buttons, and a private directory for the helper commands it runs.

#include <FakeCompositor.hpp>
#include <OverlayLayout.hpp>
#include <SwaySession.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ZorbTest {
    using namespace std::chrono_literals;

    // The status of a --no-fork run whose shutdown was cancelled (Cancel, Escape, SIGTERM or SIGINT).
    constexpr int CANCELLED = 2;

    class CProgramTest : public ::testing::Test {
    protected:
        void SetUp() override;
        void TearDown() override;

        void startSway(SSwayOptions options = {});
        void startFake(const std::string& scenarioJson);
        // The program with --no-fork --verbose and `args`, as a client of `nested` when given, else of our sway,
        // else (no sway at all) with the plain environment and `extraEnv`.
        void startProgram(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {},
                          CNestedSway* nested = nullptr);

        // The environment the program sees on top of the display's: the stand-in and our fake `sudo` first on PATH.
        std::vector<std::string> programEnvironment(const std::vector<std::string>& extraEnv) const;
        // The full overlay shows on `output` (of the nested session when the program runs there).
        bool        waitForOverlay(const std::string& output);
        bool        waitForLog(const std::string& needle, std::chrono::milliseconds timeout);
        size_t      countInLog(const std::string& needle) const;
        std::string log() const;

        SImage shot(const std::string& output);
        // Once two shots in a row are the same: an app's first frames are all drawn.
        SImage settledShot(const std::string& output);
        // Waits for the first round of close requests to be out and `output` to show at least `minimum` text
        // pixels in the list area; returns the last shot.
        SImage waitForListInk(const std::string& output, size_t minimum);
        // Waits for the rows on `output` to show `lines` lines of text left of their buttons (class, title and
        // state per row: the state line comes once the app has been asked, a pass or more after the first
        // frame); returns the last shot. `withCountdown`: the overlay has a countdown line, which moves the list.
        SImage waitForRowLines(const std::string& output, size_t lines, bool withCountdown = false);
        // Moves the virtual pointer onto a point in layout coordinates and clicks there.
        void clickAt(SPoint at);

        // The post command's and the fake sudo's traces live here.
        std::string tempPath(const std::string& name) const { return m_tempDir + "/" + name; }
        // What the fake `sudo` was called with, one call per line.
        std::string                sudoCalls() const;
        std::optional<std::string> readFile(const std::string& path) const;

        std::string                                   m_tempDir;
        std::unique_ptr<CSwaySession>                 session;
        std::unique_ptr<FakeKorvane::CFakeCompositor> fake;
        std::unique_ptr<CVirtualPointer>              pointer;
        std::unique_ptr<CChildProcess>                program;
        CNestedSway*                                  nested = nullptr;
    };
} // namespace ZorbTest
