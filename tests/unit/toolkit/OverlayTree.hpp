#pragma once

// The element tree of one shutdown overlay, as the program builds it, so that tests and benchmarks lay out and
// paint exactly that shape without a window.

#include <zorbtoolkit/ElementTree.hpp>

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

namespace ToolkitTest {
    using namespace Zorbtoolkit;
    using Zorbutils::Memory::CSharedPointer;

    struct SRow {
        CSharedPointer<CNullElement>         rowRoot, titleHolder, classHolder;
        CSharedPointer<CColumnLayoutElement> rowColumn;
        CSharedPointer<CTextElement>         titleText, classText;
    };

    struct SOverlayTree {
        CSharedPointer<CRectangleElement>    backdrop, listFrame;
        CSharedPointer<CNullElement>         panel, upperSpacer, lowerSpacer, listHolder, filler;
        CSharedPointer<CColumnLayoutElement> mainColumn, appColumn;
        CSharedPointer<CTextElement>         topLabelText, waitingText;
        CSharedPointer<CRowLayoutElement>    buttonRow;
        CSharedPointer<CButtonElement>       forceQuitButton, cancelButton;
        CSharedPointer<CScrollAreaElement>   listScroll;
        std::vector<SRow>                    rows;

        void rebuildRows(const std::vector<std::pair<std::string, std::string>>& apps) {
            const ColorFn text = [] { return CPalette::defaultPalette().colors[1]; };
            rows.clear();
            appColumn->removeAllChildren();
            for (const auto& [cls, title] : apps) {
                SRow r;
                r.rowRoot = CNullBuilder::begin()->size({SIZING_FRACTION, SIZING_AUTO, {1, 1}})->commence();
                r.rowRoot->setMargin(4.F);
                r.rowColumn = CColumnLayoutBuilder::begin()->size({SIZING_FRACTION, SIZING_AUTO, {1, 1}})->gap(2)->commence();
                r.titleText =
                    CTextBuilder::begin()->text(fmt::format("<i>{}</i>", title))->color(text)->fontSize({FONT_TEXT, 1.F})->commence();
                r.classText   = CTextBuilder::begin()->text(cls)->color(text)->fontSize({FONT_H3, 1.F})->commence();
                r.titleHolder = CNullBuilder::begin()->size({SIZING_FRACTION, SIZING_AUTO, {1, 1}})->commence();
                r.classHolder = CNullBuilder::begin()->size({SIZING_FRACTION, SIZING_AUTO, {1, 1}})->commence();
                for (const auto& t : {r.classText, r.titleText}) {
                    t->setPlacementMode(0);
                    t->setPlacementFlag(4, true);
                    t->setPlacementFlag(2, true);
                }
                r.titleHolder->addChild(r.titleText);
                r.classHolder->addChild(r.classText);
                r.rowColumn->addChild(r.classHolder);
                r.rowColumn->addChild(r.titleHolder);
                r.rowRoot->addChild(r.rowColumn);
                appColumn->addChild(r.rowRoot);
                rows.push_back(std::move(r));
            }
        }
    };

    inline std::vector<std::pair<std::string, std::string>> sampleApps(size_t n) {
        std::vector<std::pair<std::string, std::string>> apps;
        for (size_t i = 0; i < n; ++i)
            apps.emplace_back(fmt::format("org.example.app{}", i), fmt::format("Document {} - Editor", i));
        return apps;
    }

    inline SOverlayTree buildOverlay(const CSharedPointer<IElement>& root, ButtonClickFn onCancel = {}, ButtonClickFn onForceQuit = {}) {
        const CPalette palette = CPalette::defaultPalette();
        const ColorFn  text    = [] { return CPalette::defaultPalette().colors[1]; };
        SOverlayTree   o;
        o.backdrop = CRectangleBuilder::begin()
                         ->color([] {
                             auto c = CPalette::defaultPalette().colors[0];
                             c.a *= 0.9F;
                             return c;
                         })
                         ->size({SIZING_FRACTION, SIZING_FRACTION, {1, 1}})
                         ->commence();
        o.panel = CNullBuilder::begin()->size({SIZING_FRACTION, SIZING_FRACTION, {0.5F, 0.8F}})->commence();
        o.panel->setPlacementMode(0);
        o.panel->setPlacementFlag(3, true);
        o.mainColumn   = CColumnLayoutBuilder::begin()->size({SIZING_FRACTION, SIZING_FRACTION, {1, 1}})->gap(5)->commence();
        o.topLabelText = CTextBuilder::begin()->text("Shutting down...")->color(text)->fontSize({FONT_H1, 1.F})->commence();
        o.waitingText =
            CTextBuilder::begin()
                ->text("Waiting for your apps to exit.\n<i>You can force quit Korvane, but that risks losing unsaved progress.</i>")
                ->color(text)
                ->fontSize({FONT_TEXT, 1.F})
                ->commence();
        o.upperSpacer = CNullBuilder::begin()->size({SIZING_FRACTION, SIZING_ABSOLUTE, {1, 20}})->commence();
        o.lowerSpacer = CNullBuilder::begin()->size({SIZING_FRACTION, SIZING_ABSOLUTE, {1, 20}})->commence();
        o.listHolder  = CNullBuilder::begin()->size({SIZING_FRACTION, SIZING_ABSOLUTE, {1, 1}})->commence();
        o.listHolder->setExpand(true);
        o.listFrame = CRectangleBuilder::begin()
                          ->color([] { return CZorbColor(0); })
                          ->rounding(palette.rounding)
                          ->borderThickness(1)
                          ->borderColor([] { return CPalette::defaultPalette().colors[6]; })
                          ->size({SIZING_FRACTION, SIZING_FRACTION, {1, 1}})
                          ->commence();
        o.listScroll =
            CScrollAreaBuilder::begin()->scrollX(false)->scrollY(true)->size({SIZING_FRACTION, SIZING_FRACTION, {1, 1}})->commence();
        o.appColumn = CColumnLayoutBuilder::begin()->size({SIZING_FRACTION, SIZING_AUTO, {1, 1}})->gap(8)->commence();
        o.buttonRow = CRowLayoutBuilder::begin()->size({SIZING_FRACTION, SIZING_AUTO, {1, 1}})->gap(5)->commence();
        o.filler    = CNullBuilder::begin()->size({SIZING_ABSOLUTE, SIZING_ABSOLUTE, {1, 1}})->commence();
        o.filler->setExpand(true, false);
        o.buttonRow->addChild(o.filler);
        o.forceQuitButton = CButtonBuilder::begin()
                                ->label("Force quit")
                                ->fontSize({FONT_ABSOLUTE, 16.4F})
                                ->onMainClick(std::move(onForceQuit))
                                ->size({SIZING_ABSOLUTE, SIZING_ABSOLUTE, {114.4F, 41}})
                                ->commence();
        o.cancelButton = CButtonBuilder::begin()
                             ->label("Cancel")
                             ->fontSize({FONT_ABSOLUTE, 16.4F})
                             ->onMainClick(std::move(onCancel))
                             ->size({SIZING_ABSOLUTE, SIZING_ABSOLUTE, {75.04F, 41}})
                             ->commence();

        o.buttonRow->addChild(o.cancelButton);
        o.buttonRow->addChild(o.forceQuitButton);
        root->addChild(o.backdrop);
        root->addChild(o.panel);
        o.panel->addChild(o.mainColumn);
        o.listHolder->addChild(o.listFrame);
        o.listFrame->addChild(o.listScroll);
        o.listScroll->addChild(o.appColumn);
        for (const auto& e : std::initializer_list<CSharedPointer<IElement>>{o.topLabelText, o.waitingText, o.upperSpacer, o.listHolder,
                                                                             o.lowerSpacer, o.buttonRow})
            o.mainColumn->addChild(e);
        return o;
    }

    // A host that counts redraw requests.
    class CTestHost : public IElementHost {
    public:
        void     requestRedraw() override { ++redraws; }
        CPalette palette() const override { return currentPalette; }

        int      redraws        = 0;
        CPalette currentPalette = CPalette::defaultPalette();
    };
} // namespace ToolkitTest
