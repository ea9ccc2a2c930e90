#include "ui/MonitorState.hpp"
#include "core/Globals.hpp"
#include "state/AppState.hpp"
#include "ui/UI.hpp"

#include <fmt/format.h>

using namespace Zorbutils;
using namespace Zorbtoolkit;

static constexpr std::string_view WAITING_TEXT =
    "Waiting for your apps to exit.\n<i>You can force quit Korvane, but that risks losing unsaved progress.</i>";

// Layer-shell values of the overlay window: all four edges, the topmost layer, never moved aside.
static constexpr uint32_t ANCHOR_ALL_EDGES  = 15;
static constexpr uint32_t LAYER_OVERLAY     = 3;
static constexpr int32_t  NO_EXCLUSIVE_ZONE = -1;

// The palette as the backend has it now; the default one once the backend is gone.
static CPalette currentPalette() {
    if (g_ui && g_ui->backend) return g_ui->backend->currentPalette();
    return CPalette::defaultPalette();
}

static CZorbColor paletteColor(size_t index) {
    const auto palette = currentPalette();
    return index < palette.colors.size() ? palette.colors[index] : CZorbColor(0);
}

static CZorbColor textColor() {
    return paletteColor(1);
}

static CZorbColor backdropColor() {
    auto color = paletteColor(0);
    color.a *= 0.9F;
    return color;
}

static CZorbColor frameColor() {
    return paletteColor(6);
}

CMonitorState::CMonitorState(Memory::CSharedPointer<IOutput> output) {
    outputName = output->name();

    window = CWindowBuilder::begin()
                 ->type(WINDOW_TYPE_LAYER)
                 ->prefferedOutput(output)
                 ->anchor(ANCHOR_ALL_EDGES)
                 ->layer(LAYER_OVERLAY)
                 ->preferredSize({0, 0})
                 ->exclusiveZone(NO_EXCLUSIVE_ZONE)
                 ->appClass("zorbshutdown")
                 ->commence();

    backdrop = CRectangleBuilder::begin()->color(backdropColor)->size({SIZING_FRACTION, SIZING_FRACTION, {1, 1}})->commence();
    panel    = CNullBuilder::begin()->size({SIZING_FRACTION, SIZING_FRACTION, {0.5, 0.8F}})->commence();
    panel->setPlacementMode(PLACEMENT_BY_FLAGS);
    panel->setPlacementFlag(PLACE_CENTER, true);
    mainColumn   = CColumnLayoutBuilder::begin()->size({SIZING_FRACTION, SIZING_FRACTION, {1, 1}})->gap(5)->commence();
    topLabelText = CTextBuilder::begin()->text(std::string(g_ui->topLabel))->color(textColor)->fontSize({FONT_H1, 1.F})->commence();
    waitingText  = CTextBuilder::begin()->text(std::string(WAITING_TEXT))->color(textColor)->fontSize({FONT_TEXT, 1.F})->commence();
    upperSpacer  = CNullBuilder::begin()->size({SIZING_FRACTION, SIZING_ABSOLUTE, {1, 20}})->commence();
    lowerSpacer  = CNullBuilder::begin()->size({SIZING_FRACTION, SIZING_ABSOLUTE, {1, 20}})->commence();
    listHolder   = CNullBuilder::begin()->size({SIZING_FRACTION, SIZING_ABSOLUTE, {1, 1}})->commence();
    listHolder->setExpand(true);
    listFrame = CRectangleBuilder::begin()
                    ->color([] { return CZorbColor(0); })
                    ->rounding(currentPalette().rounding)
                    ->borderThickness(1)
                    ->borderColor(frameColor)
                    ->size({SIZING_FRACTION, SIZING_FRACTION, {1, 1}})
                    ->commence();
    listScroll  = CScrollAreaBuilder::begin()->scrollX(false)->scrollY(true)->size({SIZING_FRACTION, SIZING_FRACTION, {1, 1}})->commence();
    appColumn   = CColumnLayoutBuilder::begin()->size({SIZING_FRACTION, SIZING_AUTO, {1, 1}})->gap(8)->commence();
    buttonRow   = CRowLayoutBuilder::begin()->size({SIZING_FRACTION, SIZING_AUTO, {1, 1}})->gap(5)->commence();
    auto filler = CNullBuilder::begin()->size({SIZING_ABSOLUTE, SIZING_ABSOLUTE, {1, 1}})->commence();
    filler->setExpand(true, false);
    buttonRow->addChild(filler);
    forceQuitButton = CButtonBuilder::begin()
                          ->label("Force quit")
                          ->fontSize({FONT_ABSOLUTE, 16.4F})
                          ->onMainClick([](Memory::CSharedPointer<CButtonElement>) {
                              getState()->killAllApps();
                              g_ui->exit(true);
                          })
                          ->size({SIZING_ABSOLUTE, SIZING_ABSOLUTE, {114.4F, 41}})
                          ->commence();
    cancelButton = CButtonBuilder::begin()
                       ->label("Cancel")
                       ->fontSize({FONT_ABSOLUTE, 16.4F})
                       ->onMainClick([](Memory::CSharedPointer<CButtonElement>) { g_ui->exit(false); })
                       ->size({SIZING_ABSOLUTE, SIZING_ABSOLUTE, {75.04F, 41}})
                       ->commence();

    buttonRow->addChild(cancelButton);
    buttonRow->addChild(forceQuitButton);
    if (window) {
        window->rootElement->addChild(backdrop);
        window->rootElement->addChild(panel);
    }
    panel->addChild(mainColumn);
    listHolder->addChild(listFrame);
    listFrame->addChild(listScroll);
    listScroll->addChild(appColumn);
    mainColumn->addChild(topLabelText);
    mainColumn->addChild(waitingText);
    if (g_ui->forceQuitAt) {
        countdownText = CTextBuilder::begin()->text(g_ui->countdownText())->color(textColor)->fontSize({FONT_H3, 1.F})->commence();
        mainColumn->addChild(countdownText);
    }
    mainColumn->addChild(upperSpacer);
    mainColumn->addChild(listHolder);
    mainColumn->addChild(lowerSpacer);
    mainColumn->addChild(buttonRow);

    rebuildAppList();

    if (window) window->open();
}

CMonitorState::SAppListApp::SAppListApp(std::string_view appClass, std::string_view title) {
    rowRoot = CNullBuilder::begin()->size({SIZING_FRACTION, SIZING_AUTO, {1, 1}})->commence();
    rowRoot->setMargin(4.F);
    rowColumn   = CColumnLayoutBuilder::begin()->size({SIZING_FRACTION, SIZING_AUTO, {1, 1}})->gap(2)->commence();
    titleText   = CTextBuilder::begin()->text(fmt::format("<i>{}</i>", title))->color(textColor)->fontSize({FONT_TEXT, 1.F})->commence();
    classText   = CTextBuilder::begin()->text(std::string(appClass))->color(textColor)->fontSize({FONT_H3, 1.F})->commence();
    titleHolder = CNullBuilder::begin()->size({SIZING_FRACTION, SIZING_AUTO, {1, 1}})->commence();
    classHolder = CNullBuilder::begin()->size({SIZING_FRACTION, SIZING_AUTO, {1, 1}})->commence();
    for (const auto& text : {classText, titleText}) {
        text->setPlacementMode(PLACEMENT_BY_FLAGS);
        text->setPlacementFlag(PLACE_LEFT, true);
        text->setPlacementFlag(PLACE_CENTER_V, true);
    }
    titleHolder->addChild(titleText);
    classHolder->addChild(classText);
    rowColumn->addChild(classHolder);
    rowColumn->addChild(titleHolder);
    rowRoot->addChild(rowColumn);
}

void CMonitorState::rebuildAppList() {
    appRows.clear();
    appColumn->removeAllChildren();
    for (const auto& app : getState()->apps) {
        auto row = Memory::makeShared<SAppListApp>(app->appClass, app->title);
        appColumn->addChild(row->rowRoot);
        appRows.emplace_back(std::move(row));
    }
}
