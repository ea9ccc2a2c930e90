// SPDX-License-Identifier: MIT
#include "ui/MonitorState.hpp"
#include "core/Globals.hpp"
#include "state/AppState.hpp"
#include "ui/UI.hpp"

using namespace Zorbutils;
using namespace Zorbtoolkit;

// Layer-shell values of the full overlay: all four edges, the topmost layer, never moved aside.
static constexpr uint32_t ANCHOR_ALL_EDGES  = 15;
static constexpr uint32_t LAYER_OVERLAY     = 3;
static constexpr int32_t  NO_EXCLUSIVE_ZONE = -1;
// The bar: top, left and right edges, full width, pushing nothing aside.
static constexpr uint32_t ANCHOR_TOP_STRIP = 1 | 4 | 8;

// The palette as the backend has it now; the default one once the backend is gone.
static CPalette currentPalette() {
    if (g_ui && g_ui->backend) return g_ui->backend->currentPalette();
    return CPalette::defaultPalette();
}

static void cancelShutdown(Memory::CSharedPointer<CButtonElement>) {
    g_ui->exit(false);
}

static void forceQuitAll(Memory::CSharedPointer<CButtonElement>) {
    g_ui->forceQuit();
}

CMonitorState::CMonitorState(Memory::CSharedPointer<IOutput> output_, const SFace& face_)
    : outputName(output_->name()), output(output_), face(face_) {
    if (face.kind == FACE_BAR)
        openBar();
    else
        openFull();
}

void CMonitorState::showFace(const SFace& next) {
    if (next == face) return;
    const bool replace = next.kind != face.kind;
    face               = next;
    if (!replace) {
        if (bar.lineText) bar.lineText->setText(face.barLine);
        return;
    }
    // The old window goes first: the full overlay is not kept while the bar shows, nor the bar after it.
    closedListener.reset();
    keyListener.reset();
    window.reset();
    tree = {};
    bar  = {};
    if (face.kind == FACE_BAR)
        openBar();
    else
        openFull();
}

void CMonitorState::openFull() {
    const auto out = output.lock();
    window         = CWindowBuilder::begin()
                 ->backend(g_ui->backend)
                 ->type(WINDOW_TYPE_LAYER)
                 ->prefferedOutput(out)
                 ->anchor(ANCHOR_ALL_EDGES)
                 ->layer(LAYER_OVERLAY)
                 ->preferredSize({0, 0})
                 ->exclusiveZone(NO_EXCLUSIVE_ZONE)
                 ->appClass("zorbshutdown")
                 ->keyboardInteractivity(KEYBOARD_INTERACTIVITY_EXCLUSIVE)
                 ->commence();

    tree = buildOverlayTree({
        .topLabel    = g_ui->topLabel,
        .palette     = currentPalette,
        .onCancel    = cancelShutdown,
        .onForceQuit = forceQuitAll,
        .onVeilClick = [] { g_ui->stepAsideToApps(); },
        .countdown   = g_ui->forceQuitAt ? std::optional(g_ui->countdownText()) : std::nullopt,
    });
    if (window) tree.attachTo(window->rootElement);

    rebuildAppList();

    if (!window) return;
    listen();
    keyListener = window->keyPressed.listen([](SKeyEvent key) {
        if (key.keysym == KEYSYM_ESCAPE) g_ui->exit(false);
    });
    window->open();
}

void CMonitorState::openBar() {
    const auto out = output.lock();
    window         = CWindowBuilder::begin()
                 ->backend(g_ui->backend)
                 ->type(WINDOW_TYPE_LAYER)
                 ->prefferedOutput(out)
                 ->anchor(ANCHOR_TOP_STRIP)
                 ->layer(LAYER_OVERLAY)
                 ->preferredSize({0, BAR_HEIGHT})
                 ->exclusiveZone(0)
                 ->appClass("zorbshutdown")
                 ->keyboardInteractivity(KEYBOARD_INTERACTIVITY_NONE)
                 ->commence();

    bar = buildBarTree({
        .line        = face.barLine,
        .palette     = currentPalette,
        .onShowList  = [](Memory::CSharedPointer<CButtonElement>) { g_ui->showList(); },
        .onForceQuit = forceQuitAll,
        .onCancel    = cancelShutdown,
        .countdown   = g_ui->forceQuitAt ? std::optional(g_ui->countdownText()) : std::nullopt,
    });
    if (!window) return;
    bar.attachTo(window->rootElement);
    listen();
    window->open();
}

void CMonitorState::listen() {
    closedListener = window->closed.listen([this] { g_ui->overlayClosed(this); });
}

void CMonitorState::rebuildAppList() {
    if (!tree.appColumn) return;
    const auto&              apps = getState()->apps;
    std::vector<std::string> texts;
    texts.reserve(apps.size());
    for (const auto& app : apps)
        texts.push_back(app->activityText());
    std::vector<SAppRow> rows;
    rows.reserve(apps.size());
    for (size_t i = 0; i < apps.size(); ++i) {
        const auto&                      app = apps[i];
        const Memory::CWeakPointer<CApp> weak(app);
        rows.push_back({
            .appClass        = app->appClass,
            .title           = app->title,
            .stateText       = texts[i],
            .offersForceQuit = app->hasPid(),
            .offersClose     = app->offersClose(),
            .offersShow      = app->offersShow(),
            .onForceQuit     = [weak] { g_ui->forceQuitApp(weak); },
            .onClose         = [weak] { g_ui->closeApp(weak); },
            .onShow          = [weak] { g_ui->stepAside(weak); },
        });
    }
    tree.setRows(rows);
}
