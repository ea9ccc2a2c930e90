// SPDX-License-Identifier: MIT
// Redraw cost of the shutdown overlay (1920x1080, scale 1) into an image surface, and the memory its element tree
// takes. Run: bench_toolkit [--benchmark_filter=...]

#include "OverlayTree.hpp"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <memory>

using namespace Zorbtoolkit;
using namespace ToolkitTest;

namespace {
    constexpr int WIDTH = 1920, HEIGHT = 1080;

    struct SScene {
        CTestHost                     host;
        std::unique_ptr<CElementTree> tree = std::make_unique<CElementTree>(&host);
        SOverlayTree                  overlay;
        cairo_surface_t*              surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, WIDTH, HEIGHT);
        cairo_t*                      cr      = cairo_create(surface);

        explicit SScene(size_t rows) : overlay(buildOverlay(tree->root())) {
            setRows(overlay, sampleApps(rows));
            tree->setSize({WIDTH, HEIGHT});
            tree->paint(cr);
        }
        ~SScene() {
            cairo_destroy(cr);
            cairo_surface_destroy(surface);
        }
    };

    // The program's path after a state change: drop and rebuild every row, lay out, paint the whole window.
    // Alternates between n and n-1 apps, as when one app has gone away.
    void BM_RedrawAfterChange(benchmark::State& state) {
        const auto n    = static_cast<size_t>(state.range(0));
        const auto full = sampleApps(n), fewer = sampleApps(n - 1);
        SScene     scene(n);
        bool       flip = false;
        for (auto _ : state) {
            setRows(scene.overlay, flip ? full : fewer);
            scene.tree->paint(scene.cr);
            cairo_surface_flush(scene.surface);
            flip = !flip;
        }
    }
    BENCHMARK(BM_RedrawAfterChange)->Arg(20)->Arg(1000)->Unit(benchmark::kMillisecond);

    // Rows made from texts never seen before (nothing of an earlier layout can help).
    void BM_RedrawWithNewTexts(benchmark::State& state) {
        const auto n = static_cast<size_t>(state.range(0));
        SScene     scene(n);
        size_t     round = 0;
        for (auto _ : state) {
            state.PauseTiming();
            AppList apps;
            for (size_t i = 0; i < n; ++i)
                apps.emplace_back(fmt::format("org.example.app{}.{}", i, round), fmt::format("Window {} of round {}", i, round));
            ++round;
            state.ResumeTiming();
            setRows(scene.overlay, apps);
            scene.tree->paint(scene.cr);
            cairo_surface_flush(scene.surface);
        }
    }
    BENCHMARK(BM_RedrawWithNewTexts)->Arg(20)->Arg(1000)->Unit(benchmark::kMillisecond);

    // A repaint with nothing changed but the hover (layout kept).
    void BM_RepaintOnly(benchmark::State& state) {
        SScene scene(static_cast<size_t>(state.range(0)));
        for (auto _ : state) {
            scene.tree->paint(scene.cr);
            cairo_surface_flush(scene.surface);
        }
    }
    BENCHMARK(BM_RepaintOnly)->Arg(20)->Arg(1000)->Unit(benchmark::kMillisecond);

    // One wheel step over the list, then the frame it asks for.
    void BM_ScrollStep(benchmark::State& state) {
        SScene     scene(static_cast<size_t>(state.range(0)));
        const auto box = scene.tree->layout().find(scene.overlay.listScroll.get())->box;
        scene.tree->pointerMotion({box.x + box.w / 2, box.y + box.h / 2});
        double step = 15;
        for (auto _ : state) {
            const double before = scene.overlay.listScroll->scrollOffset().y;
            scene.tree->pointerAxis(true, step);
            scene.tree->paint(scene.cr);
            cairo_surface_flush(scene.surface);
            if (scene.overlay.listScroll->scrollOffset().y == before) // at an end: turn round
                step = -step;
        }
    }
    BENCHMARK(BM_ScrollStep)->Arg(20)->Arg(1000)->Unit(benchmark::kMillisecond);

    // Heap bytes held by the tree (elements, cached pango layouts, last layout) once painted.
    void BM_TreeMemory(benchmark::State& state) {
        const auto n     = static_cast<size_t>(state.range(0));
        double     bytes = 0;
        for (auto _ : state) {
            const size_t before = mallinfo2().uordblks;
            auto         scene  = std::make_unique<SScene>(n);
            const size_t after  = mallinfo2().uordblks;
            bytes               = static_cast<double>(after) - static_cast<double>(before) - static_cast<double>(WIDTH) * HEIGHT * 4;
            state.PauseTiming();
            scene.reset();
            state.ResumeTiming();
        }
        state.counters["treeKiB"] = bytes / 1024;
        state.counters["perRowB"] = bytes / static_cast<double>(n);
    }
    BENCHMARK(BM_TreeMemory)->Arg(20)->Arg(1000)->Iterations(3)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
