// SPDX-License-Identifier: MIT
#include "ui/OverlayTree.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

using namespace Zorbutils;
using namespace Zorbtoolkit;

static constexpr std::string_view VEIL_HINT_TEXT = "Click outside this list to reach your windows.";

static constexpr float PANEL_PADDING = 16;

// Asks for the palette anew on each call, which is how colours follow a theme change. A palette
// with too few colours gives CZorbColor(0) instead of a read past its end.
static CZorbColor paletteColor(const std::function<CPalette()>& palette, size_t index) {
    const auto current = palette();
    return index < current.colors.size() ? current.colors[index] : CZorbColor(0);
}

// The ground the panel and the bar draw under their texts: the theme's background at its alpha over an opaque dark
// base. Opaque, so that no window beneath shows through the rows; the veil around the panel stays translucent.
static CZorbColor panelGround(const std::function<CPalette()>& palette) {
    const CZorbColor background = paletteColor(palette, PALETTE_BACKGROUND);
    // std::clamp would pass a NaN through, so an alpha that is not finite counts as fully opaque.
    // For example, red 0.5 at alpha 0.8 becomes red 0.4 at alpha 1.
    const double     alpha      = std::isfinite(background.a) ? std::clamp(background.a, 0.0, 1.0) : 1.0;
    // Over black, each channel keeps its share of the background.
    return CZorbColor(background.r * alpha, background.g * alpha, background.b * alpha, 1);
}

// An empty action leaves a button that does nothing when clicked, which is what the prototype row
// and rows without actions get.
static Memory::CSharedPointer<CButtonElement> smallButton(std::string_view label, const std::function<void()>& action) {
    return CButtonBuilder::begin()
        ->label(label)
        ->fontSize({FONT_SMALL, 1.F})
        ->onMainClick([action](Memory::CSharedPointer<CButtonElement>) {
            if (action) action();
        })
        ->commence();
}

// The first character of what the row is called, capitalised where it is a plain letter.
static std::string initialOf(std::string_view name) {
    if (name.empty()) return "?";
    // std::toupper is undefined for negative values, which a plain char holding a UTF-8 byte can
    // have, hence the unsigned char.
    const auto c = static_cast<unsigned char>(name[0]);
    if (c < 0x80) return std::string(1, static_cast<char>(std::toupper(c)));
    // Outside ASCII the whole UTF-8 character is taken, unchanged in case: the first byte and the
    // continuation bytes (10xxxxxx) after it, four bytes at most. For "élan" the bytes are C3 A9
    // 6C: A9 continues, 6C does not, so the length is 2. Cutting after one byte would leave
    // invalid text.
    size_t length = 1;
    while (length < name.size() && length < 4 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80)
        ++length;
    return std::string(name.substr(0, length));
}

// The row's place for an icon: the app's own, or a tile with the initial of its name.
static Memory::CSharedPointer<CNullElement> iconOf(const SAppRow& row, const ColorFn& textColor) {
    // The holder has its full size whatever it contains. For ROW_ICON_EMPTY neither branch below
    // adds a child, so the texts beside it do not shift when the picture or the initial replaces
    // it.
    auto holder = CNullBuilder::begin()->size({SIZING_ABSOLUTE, SIZING_ABSOLUTE, {ROW_ICON_SIZE, ROW_ICON_SIZE}})->commence();
    holder->setPlacementMode(PLACEMENT_BY_FLAGS);
    holder->setPlacementFlag(PLACE_CENTER_V, true);
    if (row.icon == ROW_ICON_PICTURE) {
        holder->addChild(CImageBuilder::begin()->picture(row.picture)->size({SIZING_FRACTION, SIZING_FRACTION, {1, 1}})->commence());
    } else if (row.icon == ROW_ICON_INITIAL) {
        auto tile = CRectangleBuilder::begin()
                        ->color([textColor] {
                            // The tile is the text colour at 18% of its alpha, worked out on each
                            // request so that it follows the theme along with the letter on it.
                            auto color = textColor();
                            color.a *= 0.18;
                            return color;
                        })
                        ->rounding(ROW_ICON_SIZE / 4)
                        ->size({SIZING_FRACTION, SIZING_FRACTION, {1, 1}})
                        ->commence();
        // Literal: the initial is a character of an app's name.
        auto letter = CTextBuilder::begin()
                          ->text(initialOf(row.name.empty() ? row.appClass : row.name))
                          ->literal(true)
                          ->color(textColor)
                          ->fontSize({FONT_H3, 1.F})
                          ->maxLines(1)
                          ->commence();
        letter->setPlacementMode(PLACEMENT_BY_FLAGS);
        letter->setPlacementFlag(PLACE_CENTER, true);
        tile->addChild(letter);
        holder->addChild(tile);
    }
    return holder;
}

// Builds the row once from `row` and keeps no link to it: a later change of text, icon or buttons
// needs a new SAppListApp, which SOverlayTree::setRows() brings about through rowChanged().
SAppListApp::SAppListApp(const SAppRow& row, const ColorFn& textColor, const SRowActions& actions) {
    rowRoot = CNullBuilder::begin()->size({SIZING_FRACTION, SIZING_AUTO, {1, 1}})->commence();
    rowRoot->setMargin(4.F);
    rowLine = CRowLayoutBuilder::begin()->size({SIZING_FRACTION, SIZING_AUTO, {1, 1}})->gap(8)->commence();
    // The whole height of the row, so that the buttons sit in its middle whether or not it has a state line.
    rowLine->setExpand(true);
    rowColumn = CColumnLayoutBuilder::begin()->size({SIZING_AUTO, SIZING_AUTO, {1, 1}})->gap(2)->commence();
    // The texts take what the buttons leave.
    rowColumn->setExpand(true, false);
    // Class, title and state come from the apps: shown as they are, the title in italics by its style.
    titleText = CTextBuilder::begin()
                    ->text(row.title)
                    ->literal(true)
                    ->italic(true)
                    ->color(textColor)
                    ->fontSize({FONT_TEXT, 1.F})
                    ->maxLines(1)
                    ->commence();
    classText = CTextBuilder::begin()
                    ->text(std::string(row.name.empty() ? row.appClass : row.name))
                    ->literal(true)
                    ->color(textColor)
                    ->fontSize({FONT_H3, 1.F})
                    ->maxLines(1)
                    ->commence();
    // Each text sits in a holder as wide as the column, and is placed at the left and vertically
    // centred within it.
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
    // `stateText` stays null without a state, so code that reads a row's parts has to test it, as
    // it does `iconHolder` and the buttons.
    if (!row.stateText.empty()) {
        stateText = CTextBuilder::begin()
                        ->text(row.stateText)
                        ->literal(true)
                        ->color(textColor)
                        ->fontSize({FONT_SMALL, 1.F})
                        ->maxLines(1)
                        ->commence();
        rowColumn->addChild(stateText);
    }
    if (row.icon != ROW_ICON_NONE) {
        iconHolder = iconOf(row, textColor);
        rowLine->addChild(iconHolder);
    }
    rowLine->addChild(rowColumn);

    // The button row is made only if it will hold something. From left to right the order is Show,
    // Close, Force quit, and a button that is not offered leaves its member null.
    if (row.offersForceQuit || row.offersClose || row.offersShow) {
        buttonRow = CRowLayoutBuilder::begin()->size({SIZING_AUTO, SIZING_AUTO, {1, 1}})->gap(5)->commence();
        buttonRow->setPlacementMode(PLACEMENT_BY_FLAGS);
        buttonRow->setPlacementFlag(PLACE_CENTER_V, true);
        if (row.offersShow) buttonRow->addChild(showButton = smallButton("Show", actions.onShow));
        if (row.offersClose) buttonRow->addChild(closeButton = smallButton("Close", actions.onClose));
        if (row.offersForceQuit) buttonRow->addChild(forceQuitButton = smallButton("Force quit", actions.onForceQuit));
        rowLine->addChild(buttonRow);
    }
    rowRoot->addChild(rowLine);
}

// Creates all elements first and links them at the end. The colour functions capture the palette
// function by copy, so they stay valid after `content` is gone; the colours are read on each
// request, but the corner rounding is fixed at this call.
SOverlayTree buildOverlayTree(const SOverlayContent& content) {
    const auto& palette   = content.palette;
    const auto  textColor = [palette] { return paletteColor(palette, PALETTE_TEXT); };

    SOverlayTree o;
    // Kept in the tree as well, for whoever builds further texts in the same colour.
    o.textColor = textColor;
    o.backdrop  = CRectangleBuilder::begin()
                     ->color([palette] {
                         // The veil keeps 90% of the theme background's own alpha: a background at
                         // 0.8 is drawn at 0.72.
                         auto color = paletteColor(palette, PALETTE_BACKGROUND);
                         color.a *= 0.9F;
                         return color;
                     })
                     ->size({SIZING_FRACTION, SIZING_FRACTION, {1, 1}})
                     ->onClick(content.onVeilClick)
                     ->commence();
    o.panel = CRectangleBuilder::begin()
                  ->color([palette] { return panelGround(palette); })
                  ->rounding(palette().rounding)
                  ->borderThickness(1)
                  ->borderColor([palette] { return paletteColor(palette, PALETTE_BORDER); })
                  ->size({SIZING_FRACTION, SIZING_FRACTION, {0.5, 0.8F}})
                  ->commence();
    // The texts keep clear of the panel's edge.
    o.panel->setMargin(PANEL_PADDING);
    o.panel->setPlacementMode(PLACEMENT_BY_FLAGS);
    o.panel->setPlacementFlag(PLACE_CENTER, true);
    o.panel->setCatchesPointer(true);
    o.mainColumn = CColumnLayoutBuilder::begin()->size({SIZING_FRACTION, SIZING_FRACTION, {1, 1}})->gap(5)->commence();
    // The user's heading, as typed; two lines at most, so that the list and the buttons keep their place.
    o.topLabelText = CTextBuilder::begin()
                         ->text(std::string(content.topLabel))
                         ->literal(true)
                         ->color(textColor)
                         ->fontSize({FONT_H1, 1.F})
                         ->maxLines(2)
                         ->commence();
    // Not literal, unlike the heading: the standard text carries italic markup, so a message given
    // in its place is read as markup too.
    o.waitingText = CTextBuilder::begin()
                        ->text(content.waiting.value_or(std::string(OVERLAY_WAITING_TEXT)))
                        ->color(textColor)
                        ->fontSize({FONT_TEXT, 1.F})
                        ->commence();
    o.hintText =
        CTextBuilder::begin()->text(std::string(VEIL_HINT_TEXT))->color(textColor)->fontSize({FONT_SMALL, 1.F})->maxLines(1)->commence();
    o.upperSpacer = CNullBuilder::begin()->size({SIZING_FRACTION, SIZING_ABSOLUTE, {1, 20}})->commence();
    o.lowerSpacer = CNullBuilder::begin()->size({SIZING_FRACTION, SIZING_ABSOLUTE, {1, 20}})->commence();
    // The holder asks for a height of 1 and expands into whatever the other items of the column
    // leave. A long list therefore scrolls inside it and does not push the buttons out of the
    // panel.
    o.listHolder  = CNullBuilder::begin()->size({SIZING_FRACTION, SIZING_ABSOLUTE, {1, 1}})->commence();
    o.listHolder->setExpand(true);
    o.listFrame = CRectangleBuilder::begin()
                      ->color([] { return CZorbColor(0); })
                      ->rounding(palette().rounding)
                      ->borderThickness(1)
                      ->borderColor([palette] { return paletteColor(palette, PALETTE_BORDER); })
                      ->size({SIZING_FRACTION, SIZING_FRACTION, {1, 1}})
                      ->commence();
    o.listScroll = CScrollAreaBuilder::begin()->scrollX(false)->scrollY(true)->size({SIZING_FRACTION, SIZING_FRACTION, {1, 1}})->commence();
    // The rows live in a shared object of their own because the list's row builder needs them
    // after this function has returned and the tree has been assigned elsewhere. Copies of the
    // tree share the same rows.
    o.appRows    = Memory::makeShared<SOverlayTree::SRows>();
    // Rows are built later, when they come into view, so the store needs the text colour to hand
    // to them.
    o.appRows->textColor = textColor;
    // The tallest a row can be: every line and every button.
    const SAppListApp prototype({.appClass        = "Xg",
                                 .title           = "Xg",
                                 .icon            = ROW_ICON_EMPTY,
                                 .stateText       = "Xg",
                                 .offersForceQuit = true,
                                 .offersClose     = true,
                                 .offersShow      = true},
                                textColor);
    // The prototype gives the list its row height without building any real row. The builder
    // captures `appRows` and not `o`, which is a local of this function.
    o.appColumn = CListBuilder::begin()
                      ->size({SIZING_FRACTION, SIZING_AUTO, {1, 1}})
                      ->gap(8)
                      ->prototype(prototype.rowRoot)
                      ->rowBuilder([rows = o.appRows](size_t index) { return rows->build(index); })
                      ->commence();
    o.buttonRow = CRowLayoutBuilder::begin()->size({SIZING_FRACTION, SIZING_AUTO, {1, 1}})->gap(5)->commence();
    // Pushes the buttons to the row's right end; only the row holds it.
    auto filler = CNullBuilder::begin()->size({SIZING_ABSOLUTE, SIZING_ABSOLUTE, {1, 1}})->commence();
    filler->setExpand(true, false);
    o.buttonRow->addChild(filler);
    o.forceQuitButton = CButtonBuilder::begin()
                            ->label("Force quit")
                            ->fontSize({FONT_ABSOLUTE, 16.4F})
                            ->onMainClick(content.onForceQuit)
                            ->size({SIZING_ABSOLUTE, SIZING_ABSOLUTE, {114.4F, 41}})
                            ->commence();
    o.cancelButton = CButtonBuilder::begin()
                         ->label("Cancel")
                         ->fontSize({FONT_ABSOLUTE, 16.4F})
                         ->onMainClick(content.onCancel)
                         ->size({SIZING_ABSOLUTE, SIZING_ABSOLUTE, {75.04F, 41}})
                         ->commence();

    // The order of adding is the order from left to right: filler, Cancel, then Force quit at the
    // outer end.
    o.buttonRow->addChild(o.cancelButton);
    o.buttonRow->addChild(o.forceQuitButton);
    o.panel->addChild(o.mainColumn);
    o.listHolder->addChild(o.listFrame);
    o.listFrame->addChild(o.listScroll);
    o.listScroll->addChild(o.appColumn);
    o.mainColumn->addChild(o.topLabelText);
    o.mainColumn->addChild(o.waitingText);
    o.mainColumn->addChild(o.hintText);
    // The line exists only if a countdown was given at this point; otherwise `countdownText` stays
    // null and later updates pass over it.
    if (content.countdown) {
        o.countdownText =
            CTextBuilder::begin()->text(std::string(*content.countdown))->color(textColor)->fontSize({FONT_H3, 1.F})->commence();
        o.mainColumn->addChild(o.countdownText);
    }
    o.mainColumn->addChild(o.upperSpacer);
    o.mainColumn->addChild(o.listHolder);
    o.mainColumn->addChild(o.lowerSpacer);
    o.mainColumn->addChild(o.buttonRow);
    return o;
}

void SOverlayTree::attachTo(const Ptr<IElement>& root) const {
    root->addChild(backdrop);
    root->addChild(panel);
}

// Called by the list through its row builder when a row is to show. It makes the row from the
// current `at`, `actions` and `keys`, and remembers it in `built`, so that SOverlayTree::row() can
// find its parts again.
Memory::CSharedPointer<IElement> SOverlayTree::SRows::build(size_t index) {
    if (index >= count) return nullptr;
    // Rows scrolled past pile up here otherwise: the list lets go of them, this map does not.
    if (built.size() >= pruneAt) {
        std::erase_if(built, [](const auto& entry) { return entry.second->rowRoot.use_count() <= 1; });
        pruneAt = std::max<size_t>(64, 2 * built.size());
    }
    // The actions are asked for here, per built row, so a long list creates button functions only
    // for the rows that come into view.
    auto made = Memory::makeShared<SAppListApp>(at(index), textColor, actions ? actions(index) : SRowActions{});
    // A row built again under the same key replaces the earlier entry; the same happens when two
    // listed rows share a key, and row() checks for that.
    built.insert_or_assign(keys[index], made);
    return made->rowRoot;
}

// Moves the rows into a shared vector that the reading function owns, so the references it returns
// stay valid until the next setRows() replaces that function.
void SOverlayTree::setRows(std::vector<SAppRow> rows, RowActionsFn actions) {
    const auto kept  = Memory::makeShared<const std::vector<SAppRow>>(std::move(rows));
    const auto count = kept->size();
    setRows(
        count, [kept](size_t index) -> const SAppRow& { return (*kept)[index]; }, std::move(actions));
}

// Compares the new rows with those shown before, by key, then replaces the store, and last tells
// the list about the new order and the rows to build again. The old `at` must still be readable
// when this is called.
void SOverlayTree::setRows(size_t count, RowAtFn at, RowActionsFn actions) {
    auto& store = *appRows;
    // Where each key was, the first time it was listed.
    std::unordered_map<uint64_t, size_t> was;
    // Maps each old key to its old index, so that every new row finds its predecessor in one
    // lookup. try_emplace leaves an existing entry alone, so the first index counts for a repeated
    // key.
    was.reserve(store.keys.size());
    for (size_t i = 0; i < store.keys.size(); ++i)
        was.try_emplace(store.keys[i], i);

    std::vector<uint64_t> keys(count);
    std::vector<size_t>   changed;
    for (size_t i = 0; i < count; ++i) {
        const SAppRow& row = at(i);
        // A row without a key is known by its place, counted from 1: at i = 2 it gets key 3 and is
        // compared with what had that key before.
        keys[i]            = row.key ? row.key : i + 1;
        const auto before  = was.find(keys[i]);
        // A row counts as changed if its key is new or it looks different, but not if it only
        // moved. Keys 5, 6 becoming 6, 5 with the same texts leaves `changed` empty, and the new
        // key order alone moves the rows. An unchanged row also keeps the button functions it was
        // built with.
        if (before == was.end() || !store.at(before->second).looksLike(row)) changed.push_back(i);
    }
    // The rows shown before are let go of only now: the comparison above read them.
    store.count   = count;
    // The store is complete before the list hears of the change, since the list may ask build()
    // for a row as soon as it does, and build() reads count, `at`, `actions` and `keys` together.
    store.at      = std::move(at);
    store.actions = std::move(actions);
    store.keys    = keys;
    appColumn->setRows(std::move(keys));
    // These are indices into the new order, so the list must have the new keys before it is told
    // about them.
    for (const size_t i : changed)
        appColumn->rowChanged(i);
    // Rows the list let go of are held by nothing else.
    std::erase_if(store.built, [](const auto& entry) { return entry.second->rowRoot.use_count() <= 1; });
}

// Asking the list comes first, because that may build the row and so add it to `built`.
Memory::CSharedPointer<SAppListApp> SOverlayTree::row(size_t index) const {
    const auto element = appColumn ? appColumn->row(index) : nullptr;
    if (!element) return nullptr;
    const auto it = appRows->built.find(appRows->keys[index]);
    // The entry under this key may belong to another element, for instance when two rows share a
    // key. Comparing the roots makes sure the caller gets the parts of the row at `index`, or
    // null.
    return it != appRows->built.end() && it->second->rowRoot == element ? it->second : nullptr;
}

// Builds the strip as a single row inside an opaque backdrop. As with the full overlay, the colour
// functions hold copies of the palette function and read it on each request.
SBarTree buildBarTree(const SBarContent& content) {
    const auto& palette   = content.palette;
    const auto  textColor = [palette] { return paletteColor(palette, PALETTE_TEXT); };
    const auto  button    = [](std::string_view label, const ButtonClickFn& onClick) {
        return CButtonBuilder::begin()->label(label)->fontSize({FONT_TEXT, 1.F})->onMainClick(onClick)->commence();
    };

    SBarTree b;
    b.backdrop = CRectangleBuilder::begin()
                     ->color([palette] { return panelGround(palette); })
                     ->borderThickness(1)
                     ->borderColor([palette] { return paletteColor(palette, PALETTE_BORDER); })
                     ->size({SIZING_FRACTION, SIZING_FRACTION, {1, 1}})
                     ->commence();
    b.barRow = CRowLayoutBuilder::begin()->size({SIZING_FRACTION, SIZING_FRACTION, {1, 1}})->gap(8)->commence();
    b.barRow->setMargin(6.F);
    // The line names an app and quotes its question: literal text.
    b.lineText =
        CTextBuilder::begin()->text(content.line)->literal(true)->color(textColor)->fontSize({FONT_TEXT, 1.F})->maxLines(1)->commence();
    // The line takes the width the other items leave, which keeps the countdown and the buttons
    // together at the right end.
    b.lineText->setExpand(true, false);
    b.showListButton  = button("Show list", content.onShowList);
    b.forceQuitButton = button("Force quit", content.onForceQuit);
    b.cancelButton    = button("Cancel", content.onCancel);
    // The vector sets the order from left to right: the line, the countdown if there is one, then
    // the buttons. It also lets one loop centre them all vertically.
    std::vector<Memory::CSharedPointer<IElement>> items{b.lineText};
    if (content.countdown) {
        b.countdownText =
            CTextBuilder::begin()->text(*content.countdown)->color(textColor)->fontSize({FONT_TEXT, 1.F})->maxLines(1)->commence();
        items.push_back(b.countdownText);
    }
    items.insert(items.end(), {b.showListButton, b.forceQuitButton, b.cancelButton});
    for (const auto& e : items) {
        e->setPlacementMode(PLACEMENT_BY_FLAGS);
        e->setPlacementFlag(PLACE_CENTER_V, true);
        b.barRow->addChild(e);
    }
    b.backdrop->addChild(b.barRow);
    return b;
}

// The bar's row and everything in it are already below the backdrop, so this one child brings in
// the whole tree.
void SBarTree::attachTo(const Ptr<IElement>& root) const {
    root->addChild(backdrop);
}
