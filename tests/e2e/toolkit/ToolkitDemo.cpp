// SPDX-License-Identifier: MIT
// toolkit-demo: the shutdown overlay's own tree on every output, with made-up rows. "Cancel" ends the demo
// as it ends the program; "Force quit", with nothing to kill here, only counts and shows the count in the
// heading. It reports what happens on stdout, one line each, for the end-to-end tests and the benchmark:
//   ready outputs=N | overlay NAME | removed NAME | frame NAME N MS heading=V | clicked Force quit on NAME count=K |
//   clicked Cancel on NAME | loop ended: terminated|connection lost
// V counts the heading's changes (clicks, --retitle-every) made before that frame was painted.
#include "ui/OverlayTree.hpp"

#include <zorbtoolkit/Zorbtoolkit.hpp>

#include <zorbutils/ArgumentParser.hpp>
#include <zorbutils/Logger.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using namespace Zorbtoolkit;
using namespace Zorbutils;

namespace {
    using Clock = std::chrono::steady_clock;

    // Values the options can override. exitAfter and retitleMs are in milliseconds, and zero or
    // less leaves that timer unset.
    struct SSettings {
        int         rows      = 40;
        bool        logFrames = false;
        int         exitAfter = 0;
        int         retitleMs = 0;
        std::string heading   = "Shutting down...";
    };

    // Set during static initialization, before main runs, so frame times include the start-up
    // work. The steady clock keeps them from jumping when the system time is changed.
    const Clock::time_point g_start = Clock::now();

    // Stdout into a pipe is block-buffered, so each line is flushed at once; otherwise a waiting
    // reader would see it late. The format string is checked at compile time.
    template <typename... Args> void report(fmt::format_string<Args...> format, Args&&... args) {
        std::fputs((fmt::format(format, std::forward<Args>(args)...) + "\n").c_str(), stdout);
        std::fflush(stdout);
    }

    double msSinceStart() {
        return std::chrono::duration<double, std::milli>(Clock::now() - g_start).count();
    }

    // COverlay's constructor needs a CDemo and CDemo owns COverlays, so the name is declared here
    // and the constructor body follows both classes.
    class CDemo;

    // One output's overlay; releasing it closes its window.
    class COverlay {
    public:
        COverlay(CDemo& demo, const Memory::CSharedPointer<IOutput>& output);

        // A copy of the name, so the overlay can still be matched and reported without asking the
        // output.
        std::string                                     outputName;
        Memory::CSharedPointer<IWindow>                 window;
        SOverlayTree                                    tree;
        // Kept beside the window because its callback uses a raw pointer to this overlay.
        Memory::CSharedPointer<Signal::CSignalListener> frameListener;
        uint64_t                                        frames = 0;
    };

    // Shared state of the demo. main must set backend before the first addOverlay, since building
    // a window and reading the palette both go through it.
    class CDemo {
    public:
        explicit CDemo(SSettings settings) : settings(std::move(settings)) {}

        // Used both for the outputs present at start and for those that appear later.
        void addOverlay(const Memory::CSharedPointer<IOutput>& output) {
            overlays.emplace_back(std::make_unique<COverlay>(*this, output));
            report("overlay {}", output->name());
            // The callback is stored in the output's own signal, so a strong pointer here would
            // make the output keep itself alive.
            Memory::CWeakPointer<IOutput> weak = output;
            output->removed.listenStatic([this, weak] {
                const auto o = weak.lock();
                if (!o) return;
                // Matches by name, and does nothing if Cancel has already dropped the overlay.
                std::erase_if(overlays, [&](const auto& ov) { return ov->outputName == o->name(); });
                report("removed {}", o->name());
            });
        }

        // Like the program's Cancel: drop every overlay from inside the click, end the loop when idle.
        void cancel(const std::string& from) {
            // Reported first: `from` can refer to the string captured in the button's callback,
            // which clearing the overlays may destroy.
            report("clicked Cancel on {}", from);
            overlays.clear();
            backend->addIdleCallback([this] { backend->terminate(); });
        }

        void forceQuit(COverlay& overlay) {
            ++clicks;
            report("clicked Force quit on {} count={}", overlay.outputName, clicks);
            // Built from the configured heading, not the shown one, so counts replace each other:
            // "Shutting down... (1 clicks)", then "Shutting down... (2 clicks)".
            retitle(fmt::format("{} ({} clicks)", settings.heading, clicks));
        }

        void retitle(const std::string& heading) {
            // Grows once per call, however many overlays there are, so frames on different outputs
            // can be compared by the same number.
            ++headingVersion;
            for (const auto& o : overlays)
                if (o->window) o->tree.topLabelText->setText(heading);
        }

        SSettings                              settings;
        Memory::CSharedPointer<IBackend>       backend;
        // Declared after backend, so it is destroyed before it. The unique_ptr keeps each
        // overlay's address fixed while the vector grows, which the callbacks holding `self`
        // depend on.
        std::vector<std::unique_ptr<COverlay>> overlays;
        int                                    clicks         = 0;
        int                                    headingVersion = 0;
    };

    COverlay::COverlay(CDemo& demo, const Memory::CSharedPointer<IOutput>& output) : outputName(output->name()) {
        window = CWindowBuilder::begin()
                     ->backend(demo.backend)
                     ->type(2)
                     ->prefferedOutput(output)
                     ->anchor(15)
                     ->layer(3)
                     ->preferredSize({0, 0})
                     ->exclusiveZone(-1)
                     ->appClass("toolkit-demo")
                     ->commence();
        if (!window) return;

        // Force quit and the frame callback need the live overlay; Cancel gets a copy of the name
        // because it destroys the overlay.
        auto* self = this;
        auto  name = outputName;
        tree       = buildOverlayTree({
                  .topLabel    = demo.settings.heading,
                  .palette     = [&demo] { return demo.backend->currentPalette(); },
                  .onCancel    = [&demo, name](Memory::CSharedPointer<CButtonElement>) { demo.cancel(name); },
                  .onForceQuit = [&demo, self](Memory::CSharedPointer<CButtonElement>) { demo.forceQuit(*self); },
        });
        tree.attachTo(window->rootElement);
        // Two strings per row, all made before any row takes them: indexes 0 and 1 hold "app-1"
        // and "Window title 1", 2 and 3 the next pair.
        std::vector<std::string> texts;
        for (int i = 1; i <= demo.settings.rows; ++i) {
            texts.push_back(fmt::format("app-{}", i));
            texts.push_back(fmt::format("Window title {}", i));
        }
        std::vector<SAppRow> rows;
        // Testing i + 1 against the size avoids the unsigned wrap of size() - 1 when there are no
        // rows.
        for (size_t i = 0; i + 1 < texts.size(); i += 2)
            rows.push_back({texts[i], texts[i + 1]});
        tree.setRows(rows);

        const bool logFrames = demo.settings.logFrames;
        frameListener        = window->frameCommitted.listen([self, &demo, logFrames] {
            // Counted even without --log-frames, because main prints the totals at the end.
            ++self->frames;
            if (logFrames) report("frame {} {} {:.1f} heading={}", self->outputName, self->frames, msSinceStart(), demo.headingVersion);
        });
        // Opened last, with the tree attached and the listener in place, so the first frame is
        // complete and counted.
        window->open();
    }
}

int main(int argc, char** argv) {
    CLI::CArgumentParser args(argc, argv);
    (void)args.registerIntOption("rows", "r", "rows in the list (default 40)");
    (void)args.registerBoolOption("log-frames", "f", "report every frame committed");
    (void)args.registerIntOption("exit-after", "x", "end the loop after this many ms");
    (void)args.registerStringOption("heading", "", "heading text");
    (void)args.registerIntOption("retitle-every", "", "change the heading every this many ms");
    (void)args.registerBoolOption("verbose", "v", "toolkit log down to trace");
    if (auto ok = args.parse(); !ok) {
        // Errors go to stderr, leaving stdout to the report lines. Exit code 2 means bad
        // arguments.
        std::fprintf(stderr, "toolkit-demo: %s\n", ok.error().c_str());
        return 2;
    }

    SSettings settings;
    settings.rows      = args.getInt("rows").value_or(settings.rows);
    settings.logFrames = args.getBool("log-frames").value_or(false);
    settings.exitAfter = args.getInt("exit-after").value_or(0);
    settings.retitleMs = args.getInt("retitle-every").value_or(0);
    if (auto h = args.getString("heading")) settings.heading = std::string(*h);

    auto logger = Memory::makeShared<CLI::CLogger>();
    logger->setLogLevel(args.getBool("verbose").value_or(false) ? CLI::LOG_TRACE : CLI::LOG_DEBUG);
    auto connection = Memory::makeShared<CLI::CLoggerConnection>(logger);
    connection->setName("zorbtoolkit");
    connection->setLogLevel(CLI::LOG_TRACE);

    // The demo takes its own copy; the timers below read the local settings, which outlive the
    // loop.
    CDemo demo(settings);
    demo.backend = IBackend::createWithData({.logConnection = connection});
    if (!demo.backend) {
        report("loop ended: no backend");
        return 1;
    }

    for (const auto& o : demo.backend->currentOutputs())
        demo.addOverlay(o);
    auto newOutput = demo.backend->newOutput.listen([&demo](Memory::CSharedPointer<IOutput> o) { demo.addOverlay(o); });
    Memory::CAtomicSharedPointer<CTimer> exitTimer;
    if (settings.exitAfter > 0)
        exitTimer = demo.backend->addTimer(
            std::chrono::milliseconds(settings.exitAfter),
            [&demo](Memory::CAtomicSharedPointer<CTimer>, void*) { demo.backend->terminate(); }, nullptr, false);
    // Re-armed from its own callback, like the program's tick.
    std::function<void()>                retitleLater;
    // The callbacks capture this, retitleLater and settings by reference, so all of them must stay
    // in scope until runLoop returns.
    Memory::CAtomicSharedPointer<CTimer> retitleTimer;
    if (settings.retitleMs > 0) {
        retitleLater = [&] {
            retitleTimer = demo.backend->addTimer(
                std::chrono::milliseconds(settings.retitleMs),
                [&](Memory::CAtomicSharedPointer<CTimer>, void*) {
                    // retitle raises the version by one, so adding one here makes the text show
                    // the version it gets: the first change from version 0 reads "(1)".
                    demo.retitle(fmt::format("{} ({})", settings.heading, demo.headingVersion + 1));
                    retitleLater();
                },
                nullptr, false);
        };
        retitleLater();
    }
    // Printed once the initial overlays exist and before the loop starts.
    report("ready outputs={}", demo.overlays.size());

    const bool clean = demo.backend->runLoop();
    report("loop ended: {}", clean ? "terminated" : "connection lost");
    // After Cancel the list is empty and no totals appear; after --exit-after the overlays are
    // still there and each prints one.
    for (const auto& o : demo.overlays)
        report("frames {} {}", o->outputName, o->frames);
    // The windows go before the demo drops the backend they were made with.
    demo.overlays.clear();
    demo.backend.reset();
    // 0 for a requested end, 3 for a lost connection; 1 and 2 were returned earlier.
    return clean ? 0 : 3;
}
