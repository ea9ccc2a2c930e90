// SPDX-License-Identifier: MIT
#pragma once

// The program's overlay tree (ui/OverlayTree.hpp) on a plain element tree, for the tests and benchmarks that
// lay it out and paint it without a window.

#include "TestHost.hpp"
#include "ui/OverlayTree.hpp"

#include <zorbtoolkit/ElementTree.hpp>

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

namespace ToolkitTest {
    using namespace Zorbtoolkit;
    using Zorbutils::Memory::CSharedPointer;

    // Class and title per app.
    using AppList = std::vector<std::pair<std::string, std::string>>;

    inline AppList sampleApps(size_t n) {
        AppList apps;
        for (size_t i = 0; i < n; ++i)
            apps.emplace_back(fmt::format("org.example.app{}", i), fmt::format("Document {} - Editor", i));
        return apps;
    }

    inline void setRows(SOverlayTree& overlay, const AppList& apps) {
        std::vector<SAppRow> rows;
        rows.reserve(apps.size());
        for (const auto& [appClass, title] : apps)
            rows.push_back({appClass, title});
        overlay.setRows(rows);
    }

    // The overlay with the default palette and the heading the program shows by default, added to `root`.
    inline SOverlayTree buildOverlay(const CSharedPointer<IElement>& root, ButtonClickFn onCancel = {}, ButtonClickFn onForceQuit = {}) {
        auto overlay = buildOverlayTree({.topLabel    = "Shutting down...",
                                         .palette     = CPalette::defaultPalette,
                                         .onCancel    = std::move(onCancel),
                                         .onForceQuit = std::move(onForceQuit)});
        overlay.attachTo(root);
        return overlay;
    }
} // namespace ToolkitTest
