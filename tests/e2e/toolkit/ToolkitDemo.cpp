// toolkit-demo: a full-screen translucent overlay per output, laid out like the shutdown overlay:
// heading, message, a framed scrolling list and two buttons. It reports what happens on stdout,
// one line each, for the end-to-end tests and the benchmark:
//   ready outputs=N | overlay NAME | removed NAME | frame NAME N MS | clicked Ping on NAME count=K |
//   clicked Cancel on NAME | loop ended: terminated|connection lost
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

    struct SSettings {
        int         rows      = 40;
        bool        logFrames = false;
        int         exitAfter = 0;
        std::string heading   = "Shutting down...";
    };

    const Clock::time_point g_start = Clock::now();

    template <typename... Args> void report(fmt::format_string<Args...> format, Args&&... args) {
        std::fputs((fmt::format(format, std::forward<Args>(args)...) + "\n").c_str(), stdout);
        std::fflush(stdout);
    }

    double msSinceStart() {
        return std::chrono::duration<double, std::milli>(Clock::now() - g_start).count();
    }

    class CDemo;

    // One output's overlay; releasing it closes its window.
    class COverlay {
    public:
        COverlay(CDemo& demo, const Memory::CSharedPointer<IOutput>& output);

        std::string                                     outputName;
        Memory::CSharedPointer<IWindow>                 window;
        Memory::CSharedPointer<CTextElement>            heading;
        Memory::CSharedPointer<Signal::CSignalListener> frameListener;
        uint64_t                                        frames = 0;
    };

    class CDemo {
    public:
        explicit CDemo(SSettings settings) : settings(std::move(settings)) {}

        void addOverlay(const Memory::CSharedPointer<IOutput>& output) {
            overlays.emplace_back(std::make_unique<COverlay>(*this, output));
            report("overlay {}", output->name());
            Memory::CWeakPointer<IOutput> weak = output;
            output->removed.listenStatic([this, weak] {
                const auto o = weak.lock();
                if (!o) return;
                std::erase_if(overlays, [&](const auto& ov) { return ov->outputName == o->name(); });
                report("removed {}", o->name());
            });
        }

        // Like the program's Cancel: drop every overlay from inside the click, end the loop when idle.
        void cancel(const std::string& from) {
            report("clicked Cancel on {}", from);
            overlays.clear();
            backend->addIdleCallback([this] { backend->terminate(); });
        }

        void ping(COverlay& overlay) {
            ++pings;
            report("clicked Ping on {} count={}", overlay.outputName, pings);
            for (const auto& o : overlays)
                o->heading->setText(fmt::format("{} ({} pings)", settings.heading, pings));
        }

        SSettings                              settings;
        Memory::CSharedPointer<IBackend>       backend;
        std::vector<std::unique_ptr<COverlay>> overlays;
        int                                    pings = 0;
    };

    ColorFn paletteColor(CDemo& demo, size_t index, double alphaScale = 1.0) {
        return [&demo, index, alphaScale] {
            auto c = demo.backend->currentPalette().colors.at(index);
            c.a *= alphaScale;
            return c;
        };
    }

    Memory::CSharedPointer<IElement> makeRow(CDemo& demo, int i) {
        auto root = CNullBuilder::begin()->size({SIZING_FRACTION, SIZING_AUTO, {1, 1}})->commence();
        root->setMargin(4.F);
        auto column      = CColumnLayoutBuilder::begin()->size({SIZING_FRACTION, SIZING_AUTO, {1, 1}})->gap(2)->commence();
        auto classHolder = CNullBuilder::begin()->size({SIZING_FRACTION, SIZING_AUTO, {1, 1}})->commence();
        auto titleHolder = CNullBuilder::begin()->size({SIZING_FRACTION, SIZING_AUTO, {1, 1}})->commence();
        auto classText =
            CTextBuilder::begin()->text(fmt::format("app-{}", i))->color(paletteColor(demo, 1))->fontSize({FONT_H3, 1.F})->commence();
        auto titleText = CTextBuilder::begin()
                             ->text(fmt::format("<i>Window title {}</i>", i))
                             ->color(paletteColor(demo, 1))
                             ->fontSize({FONT_TEXT, 1.F})
                             ->commence();
        for (const auto& t : {Memory::CSharedPointer<IElement>(classText), Memory::CSharedPointer<IElement>(titleText)}) {
            t->setPlacementMode(0);
            t->setPlacementFlag(4, true);
            t->setPlacementFlag(2, true);
        }
        titleHolder->addChild(titleText);
        classHolder->addChild(classText);
        column->addChild(classHolder);
        column->addChild(titleHolder);
        root->addChild(column);
        return root;
    }

    COverlay::COverlay(CDemo& demo, const Memory::CSharedPointer<IOutput>& output) : outputName(output->name()) {
        window = CWindowBuilder::begin()
                     ->type(2)
                     ->prefferedOutput(output)
                     ->anchor(15)
                     ->layer(3)
                     ->preferredSize({0, 0})
                     ->exclusiveZone(-1)
                     ->appClass("toolkit-demo")
                     ->commence();
        if (!window) return;

        auto backdrop =
            CRectangleBuilder::begin()->color(paletteColor(demo, 0, 0.9))->size({SIZING_FRACTION, SIZING_FRACTION, {1, 1}})->commence();
        auto panel = CNullBuilder::begin()->size({SIZING_FRACTION, SIZING_FRACTION, {0.5, 0.8}})->commence();
        panel->setPlacementMode(0);
        panel->setPlacementFlag(3, true);
        auto mainColumn = CColumnLayoutBuilder::begin()->size({SIZING_FRACTION, SIZING_FRACTION, {1, 1}})->gap(5)->commence();
        heading = CTextBuilder::begin()->text(demo.settings.heading)->color(paletteColor(demo, 1))->fontSize({FONT_H1, 1.F})->commence();
        auto waiting = CTextBuilder::begin()
                           ->text("Waiting for your apps to exit.\n<i>This is a demo of the toolkit; nothing will be closed.</i>")
                           ->color(paletteColor(demo, 1))
                           ->fontSize({FONT_TEXT, 1.F})
                           ->commence();
        auto upperSpacer = CNullBuilder::begin()->size({SIZING_FRACTION, SIZING_ABSOLUTE, {1, 20}})->commence();
        auto lowerSpacer = CNullBuilder::begin()->size({SIZING_FRACTION, SIZING_ABSOLUTE, {1, 20}})->commence();
        auto listHolder  = CNullBuilder::begin()->size({SIZING_FRACTION, SIZING_ABSOLUTE, {1, 1}})->commence();
        listHolder->setExpand(true);
        auto listFrame = CRectangleBuilder::begin()
                             ->color([] { return CZorbColor(0); })
                             ->rounding(demo.backend->currentPalette().rounding)
                             ->borderThickness(1)
                             ->borderColor(paletteColor(demo, 6))
                             ->size({SIZING_FRACTION, SIZING_FRACTION, {1, 1}})
                             ->commence();
        auto listScroll =
            CScrollAreaBuilder::begin()->scrollX(false)->scrollY(true)->size({SIZING_FRACTION, SIZING_FRACTION, {1, 1}})->commence();
        auto appColumn = CColumnLayoutBuilder::begin()->size({SIZING_FRACTION, SIZING_AUTO, {1, 1}})->gap(8)->commence();
        auto buttonRow = CRowLayoutBuilder::begin()->size({SIZING_FRACTION, SIZING_AUTO, {1, 1}})->gap(5)->commence();
        auto filler    = CNullBuilder::begin()->size({SIZING_ABSOLUTE, SIZING_ABSOLUTE, {1, 1}})->commence();
        filler->setExpand(true, false);
        buttonRow->addChild(filler);

        auto* self = this;
        auto  ping = CButtonBuilder::begin()
                        ->label("Ping")
                        ->fontSize({FONT_ABSOLUTE, 16.4F})
                        ->onMainClick([&demo, self](Memory::CSharedPointer<CButtonElement>) { demo.ping(*self); })
                        ->size({SIZING_ABSOLUTE, SIZING_ABSOLUTE, {75.04, 41}})
                        ->commence();
        auto name   = outputName;
        auto cancel = CButtonBuilder::begin()
                          ->label("Cancel")
                          ->fontSize({FONT_ABSOLUTE, 16.4F})
                          ->onMainClick([&demo, name](Memory::CSharedPointer<CButtonElement>) { demo.cancel(name); })
                          ->size({SIZING_ABSOLUTE, SIZING_ABSOLUTE, {114.4, 41}})
                          ->commence();
        buttonRow->addChild(ping);
        buttonRow->addChild(cancel);

        window->rootElement->addChild(backdrop);
        window->rootElement->addChild(panel);
        panel->addChild(mainColumn);
        listHolder->addChild(listFrame);
        listFrame->addChild(listScroll);
        listScroll->addChild(appColumn);
        mainColumn->addChild(heading);
        mainColumn->addChild(waiting);
        mainColumn->addChild(upperSpacer);
        mainColumn->addChild(listHolder);
        mainColumn->addChild(lowerSpacer);
        mainColumn->addChild(buttonRow);
        for (int i = 1; i <= demo.settings.rows; ++i)
            appColumn->addChild(makeRow(demo, i));

        const bool logFrames = demo.settings.logFrames;
        frameListener        = window->frameCommitted.listen([self, logFrames] {
            ++self->frames;
            if (logFrames) report("frame {} {} {:.1f}", self->outputName, self->frames, msSinceStart());
        });
        window->open();
    }
}

int main(int argc, char** argv) {
    CLI::CArgumentParser args(argc, argv);
    (void)args.registerIntOption("rows", "r", "rows in the list (default 40)");
    (void)args.registerBoolOption("log-frames", "f", "report every frame committed");
    (void)args.registerIntOption("exit-after", "x", "end the loop after this many ms");
    (void)args.registerStringOption("heading", "", "heading text");
    (void)args.registerBoolOption("verbose", "v", "toolkit log down to trace");
    if (auto ok = args.parse(); !ok) {
        std::fprintf(stderr, "toolkit-demo: %s\n", ok.error().c_str());
        return 2;
    }

    SSettings settings;
    settings.rows      = args.getInt("rows").value_or(settings.rows);
    settings.logFrames = args.getBool("log-frames").value_or(false);
    settings.exitAfter = args.getInt("exit-after").value_or(0);
    if (auto h = args.getString("heading")) settings.heading = std::string(*h);

    auto logger = Memory::makeShared<CLI::CLogger>();
    logger->setLogLevel(args.getBool("verbose").value_or(false) ? CLI::LOG_TRACE : CLI::LOG_DEBUG);
    auto connection = Memory::makeShared<CLI::CLoggerConnection>(logger);
    connection->setName("zorbtoolkit");
    connection->setLogLevel(CLI::LOG_TRACE);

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
    report("ready outputs={}", demo.overlays.size());

    const bool clean = demo.backend->runLoop();
    report("loop ended: {}", clean ? "terminated" : "connection lost");
    for (const auto& o : demo.overlays)
        report("frames {} {}", o->outputName, o->frames);
    demo.overlays.clear();
    demo.backend.reset();
    return clean ? 0 : 3;
}
