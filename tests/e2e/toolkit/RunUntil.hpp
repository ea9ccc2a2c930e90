// SPDX-License-Identifier: MIT
#pragma once

#include "CapturedLog.hpp"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <zorbtoolkit/Backend.hpp>

namespace ZorbTest {
    // Runs the loop until `done` holds (checked every 10 ms) or `timeout` passed; returns `done()`.
    inline bool runUntil(Zorbtoolkit::IBackend& backend, const std::function<bool()>& done, std::chrono::milliseconds timeout,
                         const SCapturedLog& log) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        auto       check    = backend.addTimer(
                     std::chrono::milliseconds(10),
                     [&](auto, void*) {
                // Time is looked at only on a tick, after `done()` has run, so a slow `done` can
                // overrun `timeout`.
                if (done() || std::chrono::steady_clock::now() >= deadline) backend.terminate();
            },
                     nullptr, true);
        EXPECT_TRUE(backend.runLoop()) << log.text();
        // The callback refers to this call's `done`, `deadline` and `backend`, so the repeating
        // timer has to end before they go out of scope.
        check->cancel();
        return done();
    }
}
