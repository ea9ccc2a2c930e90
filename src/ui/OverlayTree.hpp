// SPDX-License-Identifier: MIT
#pragma once

// The element tree of one output's overlay, built without a window: the program shows it, and the toolkit's
// layout, paint and input tests, the benchmarks and the demo lay out and paint this very shape.

#include <zorbtoolkit/Zorbtoolkit.hpp>
#include <zorbutils/Memory.hpp>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
    std::string_view appClass;
    std::string_view title;
    // The app's name from its desktop entry; empty: the class is shown.
    std::string_view                                         name    = {};
    eRowIcon                                                 icon    = ROW_ICON_NONE;
    Zorbutils::Memory::CSharedPointer<Zorbtoolkit::CPicture> picture = {};
    // What was done to the app, in small type after the title; empty: no such line.
    std::string_view      stateText       = {};
    bool                  offersForceQuit = false;
    bool                  offersClose     = false;
    bool                  offersShow      = false;
    std::function<void()> onForceQuit     = {};
    std::function<void()> onClose         = {};
    std::function<void()> onShow          = {};
};

// One row of the list: the app's icon, its name (or class), below it its title in italics and what was done to
// it, and at the row's right the small buttons it offers.
struct SAppListApp {
    SAppListApp(const SAppRow& row, const Zorbtoolkit::ColorFn& textColor);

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

    // Adds the tree's two top elements, the backdrop and then the panel, to a window's root.
    void attachTo(const Ptr<Zorbtoolkit::IElement>& root) const;
    // Drops every row and makes them again from `rows`, in their order.
    void setRows(std::span<const SAppRow> rows);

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
    Ptr<Zorbtoolkit::CTextElement>         countdownText;
    Ptr<Zorbtoolkit::CRowLayoutElement>    buttonRow;
    Ptr<Zorbtoolkit::CButtonElement>       forceQuitButton;
    Ptr<Zorbtoolkit::CButtonElement>       cancelButton;
    Ptr<Zorbtoolkit::CNullElement>         listHolder;
    Ptr<Zorbtoolkit::CRectangleElement>    listFrame;
    Ptr<Zorbtoolkit::CScrollAreaElement>   listScroll;
    Ptr<Zorbtoolkit::CColumnLayoutElement> appColumn;
    std::vector<Ptr<SAppListApp>>          appRows;
    Zorbtoolkit::ColorFn                   textColor;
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
