// SPDX-License-Identifier: MIT
#include "OverlayLayout.hpp"

#include "TestHost.hpp"

#include <zorbtoolkit/ElementTree.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace ZorbTest {
    using namespace Zorbtoolkit;

    namespace {
        // The laid-out box of `element`, rounded outwards to whole pixels; empty when it is not laid out.
        SRect boxOf(CElementTree& tree, const IElement* element) {
            // A null element and one missing from the layout take the same way out, so callers can
            // pass optional parts, such as a countdown that is not there, without checking first.
            const auto* entry = element ? tree.layout().find(element) : nullptr;
            if (!entry) return {};
            // The near edges go down and the far edges go up, so a partly covered pixel counts as
            // inside. A box with x = 10.4 and w = 20.2 ends at 30.6 and becomes x = 10, w = 31 -
            // 10 = 21. Rounding x and w separately could lose the last column.
            const int x0 = static_cast<int>(std::floor(entry->box.x)), y0 = static_cast<int>(std::floor(entry->box.y));
            const int x1 = static_cast<int>(std::ceil(entry->box.x + entry->box.w));
            const int y1 = static_cast<int>(std::ceil(entry->box.y + entry->box.h));
            return {x0, y0, x1 - x0, y1 - y0};
        }

        // Integer halves round down: x = 10, w = 21 gives 20. An empty rectangle gives its own
        // corner, so an element that was not laid out yields {0, 0}.
        SPoint centre(const SRect& r) {
            return {r.x + r.w / 2, r.y + r.h / 2};
        }

        // The callbacks stay empty because this tree is only measured. The countdown's wording has
        // a fixed sample here, and its line is left out by passing nullopt, not an empty string.
        SOverlayTree overlayOn(CElementTree& tree, bool withCountdown) {
            SOverlayTree overlay =
                buildOverlayTree({.topLabel    = "Shutting down...",
                                  .palette     = CPalette::defaultPalette,
                                  .onCancel    = {},
                                  .onForceQuit = {},
                                  .countdown   = withCountdown ? std::optional<std::string>("Force quit in 9 s") : std::nullopt});
            overlay.attachTo(tree.root());
            return overlay;
        }

        // Entry 1 of the default palette is the colour the ink tests look for. Channels are
        // fractions of 1, scaled and rounded to a byte: 0.5 becomes 127.5 and then 128.
        SPixel textColour() {
            const auto c       = CPalette::defaultPalette().colors.at(1);
            auto       channel = [](double v) { return static_cast<uint8_t>(std::lround(v * 255)); };
            return {channel(c.r), channel(c.g), channel(c.b)};
        }

        // Anti-aliased glyph edges fade into the backdrop; their cores are within this of the text colour.
        constexpr int TEXT_TOLERANCE = 60;

        // All three channels must be close, each on its own. The bytes are promoted to int before
        // subtracting, so a darker pixel gives a negative difference that abs() handles: for a
        // text channel of 200, values from 140 to 255 pass.
        bool isInk(const SImage& image, int x, int y) {
            const SPixel p = image.at(x, y);
            const SPixel t = textColour();
            return std::abs(p.r - t.r) <= TEXT_TOLERANCE && std::abs(p.g - t.g) <= TEXT_TOLERANCE && std::abs(p.b - t.b) <= TEXT_TOLERANCE;
        }
    } // namespace

    // Builds the overlay's own element tree on a test host and reads the boxes back, so the areas
    // follow the UI code when its spacing changes. No compositor is involved.
    SOverlayLayout SOverlayLayout::of(int w, int h, bool withCountdown) {
        ToolkitTest::CTestHost host;
        CElementTree           tree(&host);
        SOverlayTree           overlay = overlayOn(tree, withCountdown);
        // A row with every small button, so that the texts' area ends where the widest button row begins.
        overlay.setRows(std::vector<SAppRow>{{.appClass        = "probe",
                                              .title           = "probe",
                                              .stateText       = "asked again",
                                              .offersForceQuit = true,
                                              .offersClose     = true,
                                              .offersShow      = true}});
        // Rows and size are both set before the first boxOf(), which reads the layout they
        // determine.
        tree.setSize({static_cast<double>(w), static_cast<double>(h)});

        SOverlayLayout l;
        l.panel = boxOf(tree, overlay.panel.get());
        // The top label's band across the panel's content: a longer heading than ours is still inside it.
        const SRect label  = boxOf(tree, overlay.topLabelText.get());
        // The heading takes its horizontal extent from the column and its vertical extent from the
        // label.
        const SRect column = boxOf(tree, overlay.mainColumn.get());
        l.heading          = {column.x, label.y, column.w, label.h};
        l.countdown        = boxOf(tree, overlay.countdownText.get());
        // The frame less the rows' own inset, which keeps its border out of what is read as text.
        const SAppListApp& row   = *overlay.row(0);
        const SRect        frame = boxOf(tree, overlay.listFrame.get());
        // The inset is measured as the distance from a row's left edge to its first text, then
        // applied on all four sides. With a frame at x = 100, w = 400 and an inset of 12, the list
        // is x = 112, w = 376.
        const int          inset = boxOf(tree, row.classText.get()).x - boxOf(tree, row.rowRoot.get()).x;
        l.list                   = {frame.x + inset, frame.y + inset, frame.w - 2 * inset, frame.h - 2 * inset};
        // Runs from the list's left edge to where the button row starts: a list at x = 112 and
        // buttons at x = 380 give a width of 268. It keeps the list's full height, so it covers
        // the texts of all visible rows.
        l.rowTexts               = {l.list.x, l.list.y, boxOf(tree, row.buttonRow.get()).x - l.list.x, l.list.h};
        l.cancel                 = boxOf(tree, overlay.cancelButton.get());
        l.forceQuit              = boxOf(tree, overlay.forceQuitButton.get());
        l.cancelAt               = centre(l.cancel);
        l.forceQuitAt            = centre(l.forceQuit);
        return l;
    }

    // `button` is a pointer to member, so one function serves every small button of a row. `index`
    // must name a row that exists, and the layout has no countdown line.
    SPoint rowButtonAt(int w, int h, const std::vector<SAppRow>& rows, size_t index, ButtonOfRow button) {
        ToolkitTest::CTestHost host;
        CElementTree           tree(&host);
        SOverlayTree           overlay = overlayOn(tree, false);
        overlay.setRows(rows);
        tree.setSize({static_cast<double>(w), static_cast<double>(h)});
        return centre(boxOf(tree, ((*overlay.row(index)).*button).get()));
    }

    SRowParts rowPartsAt(int w, int h, const std::vector<SAppRow>& rows, size_t index) {
        ToolkitTest::CTestHost host;
        CElementTree           tree(&host);
        SOverlayTree           overlay = overlayOn(tree, false);
        overlay.setRows(rows);
        tree.setSize({static_cast<double>(w), static_cast<double>(h)});
        (void)tree.layout();
        // Unlike rowButtonAt, an index without a row is allowed here and gives two empty
        // rectangles.
        const auto row = overlay.row(index);
        if (!row) return {};
        return {boxOf(tree, row->iconHolder.get()), boxOf(tree, row->classText.get())};
    }

    SPoint barButtonAt(int w, const std::string& line, ButtonOfBar button) {
        ToolkitTest::CTestHost host;
        CElementTree           tree(&host);
        SBarTree               bar =
            buildBarTree({.line = line, .palette = CPalette::defaultPalette, .onShowList = {}, .onForceQuit = {}, .onCancel = {}});
        bar.attachTo(tree.root());
        // Only the width comes from the output; the bar's height is its own constant.
        tree.setSize({static_cast<double>(w), BAR_HEIGHT});
        return centre(boxOf(tree, (bar.*button).get()));
    }

    size_t textInk(const SImage& image, const SRect& area) {
        size_t count = 0;
        // Both ends are clipped to the image, so an area may reach past it: y = -5 with h = 20
        // reads rows 0 to 14.
        for (int y = std::max(area.y, 0); y < std::min(area.y + area.h, image.height); ++y)
            for (int x = std::max(area.x, 0); x < std::min(area.x + area.w, image.width); ++x)
                count += isInk(image, x, y) ? 1 : 0;
        return count;
    }

    // Scans row by row from the top and joins inked rows into lines, so the result is ordered from
    // top to bottom and blank areas give an empty vector.
    std::vector<SInkLine> inkLines(const SImage& image, const SRect& area) {
        // Faint rows inside a small italic glyph can leave a one- or two-row gap; lines are further apart.
        constexpr int         MAX_GAP_IN_LINE = 2;
        std::vector<SInkLine> lines;
        for (int y = std::max(area.y, 0); y < std::min(area.y + area.h, image.height); ++y) {
            // -1 marks a row without ink; column 0 is a valid rightmost column.
            int right = -1;
            for (int x = std::max(area.x, 0); x < std::min(area.x + area.w, image.width); ++x)
                if (isInk(image, x, y)) right = x;
            if (right < 0) continue;
            // The difference is one more than the number of blank rows between. After a bottom of
            // 10, ink at y = 13 leaves two blank rows and continues the line; ink at y = 14 leaves
            // three and starts a new one.
            if (lines.empty() || y - lines.back().bottom > MAX_GAP_IN_LINE + 1) lines.push_back({y, y, right});
            lines.back().bottom = y;
            lines.back().right  = std::max(lines.back().right, right);
        }
        return lines;
    }

    std::optional<SImage> waitForOverlayShot(const std::function<std::expected<SImage, std::string>()>& shot,
                                             std::chrono::milliseconds                                  timeout) {
        // "Shutting down..." or a longer heading: well over a hundred pixels of ink.
        constexpr size_t      HEADING_INK = 100;
        std::optional<SImage> seen;
        waitUntil(
            [&] {
                // A failed screenshot counts as "not yet" and is tried again until the time is up.
                // The heading's place is computed for the size of the shot just taken, so callers
                // need not know the output's size.
                auto img = shot();
                if (!img || textInk(*img, SOverlayLayout::of(img->width, img->height).heading) < HEADING_INK) return false;
                seen = std::move(*img);
                return true;
            },
            timeout);
        // Still empty when the time ran out, as it is filled only by the shot that passed.
        return seen;
    }
} // namespace ZorbTest
