// SPDX-License-Identifier: MIT
// The rows' names come from desktop entries looked up by a helper process: never before the first frame, and
// shown by the pass that reads its answer.

#include "ControllerFixture.hpp"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

using namespace StateTest;
using namespace UiTest;

namespace {
    // Made before any test, so before GLib first reads the variables (it keeps what it saw): this binary's only
    // data directory holds the one entry below, and no desktop entry of the machine's reaches the other tests.
    struct SDataDir {
        SDataDir() {
            char pattern[] = "/tmp/zorb-ui-looks-XXXXXX";
            if (!mkdtemp(pattern)) return;
            path = pattern;
            std::filesystem::create_directories(path + "/applications");
            std::ofstream(path + "/applications/org.example.FirstFrame.desktop")
                << "[Desktop Entry]\nType=Application\nExec=true\nName=First Frame App\n";
            setenv("XDG_DATA_DIRS", path.c_str(), 1);
            setenv("XDG_DATA_HOME", (path + "/home").c_str(), 1);
        }
        ~SDataDir() {
            std::error_code ignored;
            if (!path.empty()) std::filesystem::remove_all(path, ignored);
        }
        std::string path;
    } const DATA_DIR;

    constexpr std::string_view FIRST_FRAME_APP =
        R"({"label": "ff", "child": false, "windows": [{"class": "org.example.FirstFrame", "onClose": "ignore"}]})";
} // namespace

TEST_F(CControllerTest, RowNamesAreLookedUpOnlyOnceTheFirstFrameIsOut) {
    backend->announceFrames = true;
    // Paused at the first wait: the first frame is drawn, the lookup queued behind it.
    start(FIRST_FRAME_APP);
    const auto window = backend->windowOn("OUT-1");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->frames, 1);
    auto texts = window->shownTexts();
    EXPECT_EQ(std::ranges::count(texts, "org.example.FirstFrame"), 1) << "the first frame shows the class";
    EXPECT_EQ(std::ranges::count(texts, "First Frame App"), 0);

    // The next pass starts the helper and nothing more: its answer is read once the pipe has it, and the row is
    // drawn again with the entry's name.
    backend->resume(0);
    EXPECT_EQ(window->frames, 1);
    for (int i = 0; i < 20 && window->frames == 1 && backend->waitForWatches(std::chrono::seconds(20)); ++i)
        backend->resume(0);
    EXPECT_EQ(window->frames, 2);
    texts = window->shownTexts();
    EXPECT_EQ(std::ranges::count(texts, "First Frame App"), 1);
    EXPECT_EQ(std::ranges::count(texts, "org.example.FirstFrame"), 0);
}
