#include "ui/MonitorState.hpp"
#include "core/Globals.hpp"
#include "state/AppState.hpp"
#include "ui/UI.hpp"

using namespace Zorbutils;
using namespace Zorbtoolkit;

// Layer-shell values of the overlay window: all four edges, the topmost layer, never moved aside.
static constexpr uint32_t ANCHOR_ALL_EDGES  = 15;
static constexpr uint32_t LAYER_OVERLAY     = 3;
static constexpr int32_t  NO_EXCLUSIVE_ZONE = -1;

// The palette as the backend has it now; the default one once the backend is gone.
static CPalette currentPalette() {
    if (g_ui && g_ui->backend) return g_ui->backend->currentPalette();
    return CPalette::defaultPalette();
}

CMonitorState::CMonitorState(Memory::CSharedPointer<IOutput> output_) : outputName(output_->name()), output(output_) {
    window = CWindowBuilder::begin()
                 ->backend(g_ui->backend)
                 ->type(WINDOW_TYPE_LAYER)
                 ->prefferedOutput(output_)
                 ->anchor(ANCHOR_ALL_EDGES)
                 ->layer(LAYER_OVERLAY)
                 ->preferredSize({0, 0})
                 ->exclusiveZone(NO_EXCLUSIVE_ZONE)
                 ->appClass("zorbshutdown")
                 ->commence();

    tree = buildOverlayTree({
        .topLabel    = g_ui->topLabel,
        .palette     = currentPalette,
        .onCancel    = [](Memory::CSharedPointer<CButtonElement>) { g_ui->exit(false); },
        .onForceQuit = [](Memory::CSharedPointer<CButtonElement>) { g_ui->forceQuit(); },
        .countdown   = g_ui->forceQuitAt ? std::optional(g_ui->countdownText()) : std::nullopt,
    });
    if (window) tree.attachTo(window->rootElement);

    rebuildAppList();

    if (!window) return;
    closedListener = window->closed.listen([this] { g_ui->overlayClosed(this); });
    window->open();
}

void CMonitorState::rebuildAppList() {
    const auto&          apps = getState()->apps;
    std::vector<SAppRow> rows;
    rows.reserve(apps.size());
    for (const auto& app : apps)
        rows.push_back({app->appClass, app->title});
    tree.setRows(rows);
}
