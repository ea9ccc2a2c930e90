// SPDX-License-Identifier: MIT
// One overlay's list of 3000 rows as the controller shows it: the rows are read from the view it was given,
// a row changed out of view shows its new state once scrolled to, and a row's button acts on its own app.
#include "TestBackend.hpp"
#include "ui/MonitorState.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace UiTest;
using namespace Zorbtoolkit;
using Zorbutils::Memory::makeShared;

namespace {
    constexpr size_t ROWS = 3000;

    struct SListFixture {
        std::vector<CSharedPointer<CApp>> apps;
        std::vector<const CApp*>          forceQuit; // the apps a row's Force quit was pressed for
        CSharedPointer<CTestBackend>      backend = makeShared<CTestBackend>();
        CSharedPointer<CMonitorState>     overlay;
        CSharedPointer<CTestWindow>       window;

        SListFixture() {
            for (size_t i = 0; i < ROWS; ++i)
                apps.push_back(makeShared<CApp>(KorvaneIPC::SClientRecord{
                    .address = fmt::format("0x{:x}", i + 1), .title = fmt::format("Document {}", i), .appClass = fmt::format("app{}", i)}));
            SOverlaySetup setup;
            setup.backend              = backend;
            setup.topLabel             = "Shutting down...";
            setup.palette              = [] { return CPalette::defaultPalette(); };
            setup.actions.forceQuitApp = [this](const CWeakPointer<CApp>& app) { forceQuit.push_back(app.lock().get()); };
            overlay                    = makeShared<CMonitorState>(backend->addOutput("OUT-1"), setup, view({}));
            window                     = std::dynamic_pointer_cast<CTestWindow>(overlay->window);
            window->configure({1920, 1080});
        }

        // Every app "closing" and offering Force quit, but those named here.
        CSharedPointer<const SView> view(const std::vector<std::pair<size_t, std::string>>& states) {
            SView v;
            for (size_t i = 0; i < ROWS; ++i) {
                SRowView row{{.appClass        = apps[i]->appClass,
                              .title           = apps[i]->title,
                              .stateText       = "closing",
                              .offersForceQuit = true,
                              .key             = reinterpret_cast<uintptr_t>(apps[i].get())},
                             apps[i]};
                if (const auto it = std::ranges::find(states, i, &std::pair<size_t, std::string>::first); it != states.end())
                    row.stateText = it->second;
                v.rows.push_back(std::move(row));
            }
            return makeShared<const SView>(std::move(v));
        }

        bool shows(std::string_view text) const {
            const auto texts = window->shownTexts();
            return std::ranges::find(texts, text) != texts.end();
        }
    };
} // namespace

TEST(OverlayList, ARowChangedOutOfViewShowsItsNewStateOnceScrolledToAndItsButtonActsOnItsApp) {
    SListFixture f;
    ASSERT_TRUE(f.window);
    EXPECT_TRUE(f.shows("app0"));
    EXPECT_FALSE(f.shows("app2995"));

    f.overlay->show(f.view({{2995, "asked again"}}));
    EXPECT_FALSE(f.shows("asked again")) << "row 2995 is far out of view";
    f.window->pressKey(KEYSYM_END);
    EXPECT_TRUE(f.shows("app2999"));
    EXPECT_TRUE(f.shows("app2995"));
    EXPECT_TRUE(f.shows("asked again"));

    // Changed again while in view; then its Force quit, built with the row, names that row's app.
    f.overlay->show(f.view({{2995, "SIGTERM sent"}}));
    EXPECT_TRUE(f.shows("SIGTERM sent"));
    const auto row = f.overlay->tree.row(2995);
    ASSERT_TRUE(row && row->forceQuitButton);
    ASSERT_TRUE(f.window->click(row->forceQuitButton.get()));
    EXPECT_EQ(f.forceQuit, std::vector<const CApp*>{f.apps[2995].get()});

    f.window->pressKey(KEYSYM_HOME);
    EXPECT_TRUE(f.shows("app0"));
    EXPECT_FALSE(f.shows("app2995"));
}
