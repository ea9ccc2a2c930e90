// SPDX-License-Identifier: MIT
// A row named and pictured by its app's desktop entry, on outputs of scale 1 and 2: the icon's own pixels at
// the icon's place, drawn for the output's scale, and the entry's name where the class would be.
#include "ProgramHarness.hpp"

#include <zorbtoolkit/Elements.hpp>

#include <cmath>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <sstream>

using namespace ZorbTest;
using namespace std::chrono_literals;

namespace {
    namespace fs = std::filesystem;

    constexpr SPixel ORANGE{0xFF, 0x80, 0x00}, BLUE{0x00, 0x00, 0xFF};
    constexpr int    TOLERANCE = 30;

    // An orange square with a blue stripe one unit of 32 wide: crisp at 2 px on a scale-2 output only when the
    // icon was drawn for that scale (an icon of 32 px enlarged blurs it away).
    constexpr const char* ICON_SVG =
        "<svg xmlns='http://www.w3.org/2000/svg' width='32' height='32' viewBox='0 0 32 32'>"
        "<rect width='32' height='32' fill='#ff8000'/><rect x='16' width='1' height='32' fill='#0000ff'/></svg>";

    constexpr const char* SCENARIO = R"({"apps": [{"label": "paint", "child": false,
        "windows": [{"class": "org.example.Painter", "title": "sketch.png", "onClose": "ignore"}]}]})";

    struct SScale {
        int         scale;
        int         width, height; // physical px
        const char* name;
    };

    class CIconTest : public CProgramTest, public ::testing::WithParamInterface<SScale> {
    protected:
        // A data directory with the app's entry and a hicolor theme holding its icon.
        std::string writeDataDir() {
            const fs::path data = tempPath("share");
            fs::create_directories(data / "applications");
            fs::create_directories(data / "icons/hicolor/scalable/apps");
            std::ofstream(data / "applications/org.example.Painter.desktop")
                << "[Desktop Entry]\nType=Application\nExec=true\nName=Paint Studio\nIcon=painter\n";
            std::ofstream(data / "icons/hicolor/index.theme")
                << "[Icon "
                   "Theme]\nName=Hicolor\nDirectories=scalable/apps\n\n[scalable/apps]\nSize=64\nMinSize=8\nMaxSize=512\nType=Scalable\n";
            std::ofstream(data / "icons/hicolor/scalable/apps/painter.svg") << ICON_SVG;
            return "XDG_DATA_DIRS=" + data.string();
        }

        static SRect times(SRect r, int s) { return {r.x * s, r.y * s, r.w * s, r.h * s}; }

        static double nameWidth(const std::string& text) {
            return Zorbtoolkit::CTextBuilder::begin()
                ->text(text)
                ->literal(true)
                ->fontSize({Zorbtoolkit::FONT_H3, 1.F})
                ->commence()
                ->intrinsicSize(INFINITY)
                .x;
        }

        // The rightmost ink of the row's first line, measured from where the line starts, physical px.
        static int firstLineWidth(const SImage& img, const SOverlayLayout& layout, const SRowParts& parts, int s) {
            const SRect line  = times(parts.name, s);
            const int   right = (layout.rowTexts.x + layout.rowTexts.w) * s;
            const auto  lines = inkLines(img, {line.x, line.y, right - line.x, line.h});
            return lines.empty() ? -1 : lines[0].right + 1 - line.x;
        }
    };

    const std::vector<SAppRow> ROW = {{.appClass        = "org.example.Painter",
                                       .title           = "sketch.png",
                                       .name            = "Paint Studio",
                                       .icon            = ROW_ICON_PICTURE,
                                       .stateText       = "closing",
                                       .offersForceQuit = true,
                                       .offersShow      = true}};

    TEST_P(CIconTest, RowShowsTheDesktopEntrysIconAndName) {
        const auto [s, w, h, label] = GetParam();
        SSwayOptions options;
        options.outputConfig = {fmt::format("HEADLESS-1 resolution {}x{} position 0 0 scale {}", w, h, s)};
        startSway(options);
        startFake(SCENARIO);
        ASSERT_TRUE(session && fake);
        startProgram({}, {writeDataDir()});

        const int            lw = w / s, lh = h / s;
        const SOverlayLayout layout = SOverlayLayout::of(lw, lh);
        const SRowParts      parts  = rowPartsAt(lw, lh, ROW, 0);
        ASSERT_EQ(parts.icon.w, ROW_ICON_SIZE);
        const SRect icon = times(parts.icon, s);
        // The icon comes a pass or more after the first frame.
        SImage img;
        ASSERT_TRUE(waitUntil(
            [&] {
                auto shot = session->screenshot("HEADLESS-1");
                if (!shot) return false;
                img = std::move(*shot);
                return img.countNear(icon.x, icon.y, icon.w, icon.h, ORANGE, TOLERANCE) > size_t(icon.w * icon.h) * 8 / 10;
            },
            scaled(15s)))
            << log();
        // The stripe, one column of the icon's 32 at scale 1, two at scale 2, every pixel of it its own blue.
        EXPECT_GE(img.countNear(icon.x, icon.y, icon.w, icon.h, BLUE, TOLERANCE), size_t(s * icon.h) * 9 / 10);
        // "Paint Studio", not "org.example.Painter", in the row's first line, right of the icon.
        EXPECT_NEAR(firstLineWidth(img, layout, parts, s), nameWidth("Paint Studio") * s, 6 * s);
        // Found and decoded by the helper: the process that draws maps no SVG decoder, nor (without a power
        // action) the D-Bus client, and runs no thread besides its own (GIO would have started one).
        std::stringstream maps;
        maps << std::ifstream(fmt::format("/proc/{}/maps", program->pid())).rdbuf();
        EXPECT_EQ(maps.str().find("librsvg"), std::string::npos);
        EXPECT_EQ(maps.str().find("libsystemd"), std::string::npos);
        EXPECT_EQ(std::distance(fs::directory_iterator(fmt::format("/proc/{}/task", program->pid())), fs::directory_iterator()), 1);

        ASSERT_TRUE(fake->exitApp("paint"));
        EXPECT_EQ(program->wait(scaled(10s)), 0) << log();
    }

    INSTANTIATE_TEST_SUITE_P(Scales, CIconTest, ::testing::Values(SScale{1, 1280, 720, "one"}, SScale{2, 1920, 1080, "two"}),
                             [](const auto& info) { return std::string(info.param.name); });

    // icons = no: the name still comes from the entry, and the row keeps no place for an icon.
    TEST_F(CIconTest, IconsOffLeavesTheNameAtTheListsLeft) {
        startSway();
        startFake(SCENARIO);
        ASSERT_TRUE(session && fake);
        const std::string config = tempPath("config");
        std::ofstream(config) << "icons = no\n";
        startProgram({"--config", config}, {writeDataDir()});

        const SOverlayLayout layout = SOverlayLayout::of(1280, 720);
        std::vector<SAppRow> row    = ROW;
        row[0].icon                 = ROW_ICON_NONE;
        const SRowParts parts       = rowPartsAt(1280, 720, row, 0);
        EXPECT_EQ(parts.icon.w, 0);
        int width = -1;
        // The name arrives a pass after the first frame, as the icon would.
        EXPECT_TRUE(waitUntil(
            [&] {
                auto shot = session->screenshot("HEADLESS-1");
                width     = shot ? firstLineWidth(*shot, layout, parts, 1) : -1;
                return std::abs(width - nameWidth("Paint Studio")) <= 6;
            },
            scaled(15s)))
            << width << " px; " << log();

        ASSERT_TRUE(fake->exitApp("paint"));
        EXPECT_EQ(program->wait(scaled(10s)), 0) << log();
    }
} // namespace
