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
    // The first text of an unattended shutdown's countdown ("Force quit in N s"); without one the overlay
    // has no countdown line at all.
    std::optional<std::string> countdown = std::nullopt;
};

// The texts of one row of the app list.
struct SAppRow {
    std::string_view appClass;
    std::string_view title;
};

// One row of the list: the app's class, and below it its title in italics.
struct SAppListApp {
    SAppListApp(std::string_view appClass, std::string_view title, const Zorbtoolkit::ColorFn& textColor);

    template <typename T> using Ptr = Zorbutils::Memory::CSharedPointer<T>;

    Ptr<Zorbtoolkit::CNullElement>         rowRoot;
    Ptr<Zorbtoolkit::CNullElement>         titleHolder;
    Ptr<Zorbtoolkit::CNullElement>         classHolder;
    Ptr<Zorbtoolkit::CColumnLayoutElement> rowColumn;
    Ptr<Zorbtoolkit::CTextElement>         titleText;
    Ptr<Zorbtoolkit::CTextElement>         classText;
};

// The full-screen face: a translucent backdrop and a centred panel with the heading, the waiting message,
// the countdown when there is one, the scrolling app list and the two buttons.
struct SOverlayTree {
    template <typename T> using Ptr = Zorbutils::Memory::CSharedPointer<T>;

    // Adds the tree's two top elements, the backdrop and then the panel, to a window's root.
    void attachTo(const Ptr<Zorbtoolkit::IElement>& root) const;
    // Drops every row and makes them again from `rows`, in their order.
    void setRows(std::span<const SAppRow> rows);

    Ptr<Zorbtoolkit::CRectangleElement>    backdrop;
    Ptr<Zorbtoolkit::CNullElement>         panel;
    Ptr<Zorbtoolkit::CNullElement>         upperSpacer;
    Ptr<Zorbtoolkit::CNullElement>         lowerSpacer;
    Ptr<Zorbtoolkit::CColumnLayoutElement> mainColumn;
    Ptr<Zorbtoolkit::CTextElement>         topLabelText;
    Ptr<Zorbtoolkit::CTextElement>         waitingText;
    // Below the waiting message; empty unless the content had a countdown.
    // (The compact question bar is to show the same countdown once it exists.)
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
