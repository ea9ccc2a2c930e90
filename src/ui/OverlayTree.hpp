// SPDX-License-Identifier: MIT
#pragma once

// The element tree of one output's overlay, built without a window: the program shows it, and the toolkit's
// layout, paint and input tests, the benchmarks and the demo lay out and paint this very shape.

#include <zorbtoolkit/Zorbtoolkit.hpp>
#include <zorbutils/Memory.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The message under the heading while apps are still open.
inline constexpr std::string_view OVERLAY_WAITING_TEXT =
    "Waiting for your apps to exit.\n<i>You can force quit Korvane, but that risks losing unsaved progress.</i>";

// What one overlay shows and does; everything else about it is fixed.
struct SOverlayContent {
    std::string topLabel;
    // Read on every colour request, so the overlay follows the palette as it changes.
    std::function<Zorbtoolkit::CPalette()> palette;
    Zorbtoolkit::ButtonClickFn             onCancel;
    Zorbtoolkit::ButtonClickFn             onForceQuit;
    // A click on the veil outside the panel: the overlay steps aside so the user can reach the apps.
    std::function<void()> onVeilClick = {};
    // The first text of an unattended shutdown's countdown ("Force quit in N s"); without one the overlay
    // has no countdown line at all.
    std::optional<std::string> countdown = std::nullopt;
    // The message under the heading, in the toolkit's markup; none: OVERLAY_WAITING_TEXT.
    std::optional<std::string> waiting = std::nullopt;
};

// What a row shows at its left. Rows keep no place for an icon until some row of the list has one.
enum eRowIcon : uint8_t {
    ROW_ICON_NONE,    // no place for one
    ROW_ICON_EMPTY,   // the place, empty (the lookup has not finished)
    ROW_ICON_PICTURE, // the app's icon
    ROW_ICON_INITIAL, // the app has none: the first letter of its name on a tile
};

// An icon's side, logical px.
inline constexpr int ROW_ICON_SIZE = 32;

// One row of the app list: its texts, and which small buttons it offers with what they do.
struct SAppRow {
    std::string appClass;
    std::string title;
    // The app's name from its desktop entry; empty: the class is shown.
    std::string                                              name    = {};
    eRowIcon                                                 icon    = ROW_ICON_NONE;
    Zorbutils::Memory::CSharedPointer<Zorbtoolkit::CPicture> picture = {};
    // What was done to the app, in small type after the title; empty: no such line.
    std::string stateText       = {};
    bool        offersForceQuit = false;
    bool        offersClose     = false;
    bool        offersShow      = false;
    // Names the row while it is listed (the app it stands for); 0: its place in the list does.
    uint64_t key = 0;

    // Shows the same: the texts and the buttons offered (what the buttons do goes with the key).
    bool looksLike(const SAppRow& o) const {
        return appClass == o.appClass && title == o.title && name == o.name && icon == o.icon && picture == o.picture &&
               stateText == o.stateText && offersForceQuit == o.offersForceQuit && offersClose == o.offersClose &&
               offersShow == o.offersShow;
    }
};

// What a row's small buttons do; given to a row when it is built, so that only the rows built hold any.
struct SRowActions {
    std::function<void()> onForceQuit = {};
    std::function<void()> onClose     = {};
    std::function<void()> onShow      = {};
};

// One row of the list: the app's icon, its name (or class), below it its title in italics and what was done to
// it, and at the row's right the small buttons it offers. Every row has the same height, whatever it shows, so
// that the list can build only the rows in view.
struct SAppListApp {
    SAppListApp(const SAppRow& row, const Zorbtoolkit::ColorFn& textColor, const SRowActions& actions = {});

    template <typename T> using Ptr = Zorbutils::Memory::CSharedPointer<T>;

    Ptr<Zorbtoolkit::CNullElement>      rowRoot;
    Ptr<Zorbtoolkit::CRowLayoutElement> rowLine;
    // Null without a place for an icon; holds the picture or the initial's tile.
    Ptr<Zorbtoolkit::CNullElement>         iconHolder;
    Ptr<Zorbtoolkit::CNullElement>         titleHolder;
    Ptr<Zorbtoolkit::CNullElement>         classHolder;
    Ptr<Zorbtoolkit::CColumnLayoutElement> rowColumn;
    Ptr<Zorbtoolkit::CTextElement>         titleText;
    // The name where the desktop entry gives one, else the class.
    Ptr<Zorbtoolkit::CTextElement> classText;
    // Null when the row has no state text.
    Ptr<Zorbtoolkit::CTextElement> stateText;
    // Null when the row offers no button.
    Ptr<Zorbtoolkit::CRowLayoutElement> buttonRow;
    // Each null when the row does not offer it.
    Ptr<Zorbtoolkit::CButtonElement> forceQuitButton;
    Ptr<Zorbtoolkit::CButtonElement> closeButton;
    Ptr<Zorbtoolkit::CButtonElement> showButton;
};

// The full-screen face: a translucent backdrop (the veil) and a centred panel with the heading, the waiting
// message and the hint line, the countdown when there is one, the scrolling app list and the two buttons.
// The panel catches the pointer across its whole box, so only a click beside it reaches the veil.
struct SOverlayTree {
    template <typename T> using Ptr = Zorbutils::Memory::CSharedPointer<T>;

    // Row `index` of those shown, read where its owner keeps it.
    using RowAtFn = std::function<const SAppRow&(size_t index)>;
    // What the buttons of row `index` do.
    using RowActionsFn = std::function<SRowActions(size_t index)>;

    // The rows as given, and those of them built now: the list builds a row only when it is to show.
    struct SRows {
        size_t                count = 0;
        RowAtFn               at;
        RowActionsFn          actions;
        std::vector<uint64_t> keys;
        // By key; a row the list let go of is dropped here at the next change.
        std::unordered_map<uint64_t, Ptr<SAppListApp>> built;
        size_t                                         pruneAt = 64;
        Zorbtoolkit::ColorFn                           textColor;

        Ptr<Zorbtoolkit::IElement> build(size_t index);
    };

    // Adds the tree's two top elements, the backdrop and then the panel, to a window's root.
    void attachTo(const Ptr<Zorbtoolkit::IElement>& root) const;
    // Shows `rows`, in their order. A row whose key was listed before and that looks the same keeps what
    // was built of it; another is built again when it is to show.
    void setRows(std::vector<SAppRow> rows, RowActionsFn actions = {});
    // The same for `count` rows read through `at`, which holds what it reads until the next call: the rows are
    // not copied. `actions` gives a row's buttons their work when the row is built; none: they do nothing.
    void   setRows(size_t count, RowAtFn at, RowActionsFn actions = {});
    size_t rowCount() const { return appRows ? appRows->count : 0; }
    // The row at `index` as built now, built first if it was not; null past the end.
    Ptr<SAppListApp> row(size_t index) const;

    Ptr<Zorbtoolkit::CRectangleElement> backdrop;
    // Opaque: a window beneath never shows through the panel.
    Ptr<Zorbtoolkit::CRectangleElement>    panel;
    Ptr<Zorbtoolkit::CNullElement>         upperSpacer;
    Ptr<Zorbtoolkit::CNullElement>         lowerSpacer;
    Ptr<Zorbtoolkit::CColumnLayoutElement> mainColumn;
    Ptr<Zorbtoolkit::CTextElement>         topLabelText;
    Ptr<Zorbtoolkit::CTextElement>         waitingText;
    // Under the waiting message: the veil outside the panel is a way through to the apps.
    Ptr<Zorbtoolkit::CTextElement> hintText;
    // Below the waiting message; empty unless the content had a countdown.
    Ptr<Zorbtoolkit::CTextElement>       countdownText;
    Ptr<Zorbtoolkit::CRowLayoutElement>  buttonRow;
    Ptr<Zorbtoolkit::CButtonElement>     forceQuitButton;
    Ptr<Zorbtoolkit::CButtonElement>     cancelButton;
    Ptr<Zorbtoolkit::CNullElement>       listHolder;
    Ptr<Zorbtoolkit::CRectangleElement>  listFrame;
    Ptr<Zorbtoolkit::CScrollAreaElement> listScroll;
    Ptr<Zorbtoolkit::CListElement>       appColumn;
    Ptr<SRows>                           appRows;
    Zorbtoolkit::ColorFn                 textColor;
};

// Builds the tree with no rows yet; the palette's rounding is read once, here.
SOverlayTree buildOverlayTree(const SOverlayContent& content);

// What the compact bar shows and does.
struct SBarContent {
    std::string                            line;
    std::function<Zorbtoolkit::CPalette()> palette;
    Zorbtoolkit::ButtonClickFn             onShowList;
    Zorbtoolkit::ButtonClickFn             onForceQuit;
    Zorbtoolkit::ButtonClickFn             onCancel;
    // As the full overlay's: none without an unattended shutdown.
    std::optional<std::string> countdown = std::nullopt;
};

// The face that steps aside: a strip along the output's top edge with one line and three buttons.
struct SBarTree {
    template <typename T> using Ptr = Zorbutils::Memory::CSharedPointer<T>;

    void attachTo(const Ptr<Zorbtoolkit::IElement>& root) const;

    Ptr<Zorbtoolkit::CRectangleElement> backdrop;
    Ptr<Zorbtoolkit::CRowLayoutElement> barRow;
    Ptr<Zorbtoolkit::CTextElement>      lineText;
    // Between the line and the buttons; empty unless the content had a countdown.
    Ptr<Zorbtoolkit::CTextElement>   countdownText;
    Ptr<Zorbtoolkit::CButtonElement> showListButton;
    Ptr<Zorbtoolkit::CButtonElement> forceQuitButton;
    Ptr<Zorbtoolkit::CButtonElement> cancelButton;
};

// The bar's height in logical px, as its window asks for.
inline constexpr double BAR_HEIGHT = 48;

SBarTree buildBarTree(const SBarContent& content);
