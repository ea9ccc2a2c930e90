// SPDX-License-Identifier: MIT
#pragma once

// Where the program's faces put things on an output: its own element trees (src/ui/OverlayTree), laid out
// by the toolkit's layout at the output's size. Click targets, and the areas screenshots are read in.

#include "Image.hpp"
#include "SwaySession.hpp"

#include "ui/OverlayTree.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ZorbTest {
    struct SRect {
        int x = 0, y = 0, w = 0, h = 0;
    };

    struct SPoint {
        int x = 0, y = 0;
    };

    using ButtonOfRow = Zorbutils::Memory::CSharedPointer<Zorbtoolkit::CButtonElement> SAppListApp::*;
    using ButtonOfBar = Zorbutils::Memory::CSharedPointer<Zorbtoolkit::CButtonElement> SBarTree::*;

    // The full overlay on a w×h output, without rows unless given, with a countdown line when asked.
    struct SOverlayLayout {
        SRect  panel;
        SRect  heading;   // the top label's line
        SRect  countdown; // empty without a countdown
        SRect  list;      // inside the list frame
        SRect  rowTexts;  // the list left of the rows' small buttons
        SRect  cancel, forceQuit;
        SPoint cancelAt, forceQuitAt;

        static SOverlayLayout of(int w, int h, bool withCountdown = false);
    };

    // The centre of a row's button on the full overlay showing `rows`.
    SPoint rowButtonAt(int w, int h, const std::vector<SAppRow>& rows, size_t index, ButtonOfRow button);
    // Where a row of the full overlay showing `rows` puts its icon (empty without one) and its first line.
    struct SRowParts {
        SRect icon, name;
    };
    SRowParts rowPartsAt(int w, int h, const std::vector<SAppRow>& rows, size_t index);
    // The centre of one of the bar's buttons on a w px wide output, the bar showing `line`.
    SPoint barButtonAt(int w, const std::string& line, ButtonOfBar button);

    // One line of text found in a rectangle: its rows and the rightmost inked column.
    struct SInkLine {
        int top = 0, bottom = 0, right = 0;
    };

    // Pixels drawn in the palette's text colour.
    size_t                textInk(const SImage& image, const SRect& area);
    std::vector<SInkLine> inkLines(const SImage& image, const SRect& area);

    // Screenshots from `shot` until the full overlay shows (the heading's text drawn): the first such shot.
    std::optional<SImage> waitForOverlayShot(const std::function<std::expected<SImage, std::string>()>& shot,
                                             std::chrono::milliseconds                                  timeout);
    // The same on `output` of a session (CSwaySession, or CNestedSway for one nested in it).
    template <typename TSession>
    std::optional<SImage> waitForOverlay(const TSession& session, const std::string& output, std::chrono::milliseconds timeout) {
        return waitForOverlayShot([&] { return session.screenshot(output); }, timeout);
    }
} // namespace ZorbTest
