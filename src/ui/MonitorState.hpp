// SPDX-License-Identifier: MIT
#pragma once

#include "ui/OverlayTree.hpp"

#include <string>
#include <zorbtoolkit/Zorbtoolkit.hpp>
#include <zorbutils/Memory.hpp>
#include <zorbutils/Signal.hpp>

// Which face an output's overlay shows.
enum eFace : uint8_t {
    FACE_FULL, // the full overlay: backdrop, panel, the list, and the keyboard
    FACE_BAR,  // the compact bar along the top edge, taking no keyboard, while an app asks or the user looks
};

struct SFace {
    eFace       kind = FACE_FULL;
    std::string barLine; // what the bar says; empty on the full face

    bool operator==(const SFace&) const = default;
};

// The overlay on one output: either face, each a layer surface of its own.
class CMonitorState {
public:
    using SAppListApp = ::SAppListApp;

    // Builds the overlay on the controller's backend in this face and opens it.
    CMonitorState(Zorbutils::Memory::CSharedPointer<Zorbtoolkit::IOutput> output, const SFace& face);

    // Another kind of face replaces the window (the one that goes is released); the same kind only takes the
    // new line.
    void showFace(const SFace& face);
    // Drops every row and makes them again from the tracked apps, in their order (the full face's list).
    void rebuildAppList();

    std::string                                             outputName;
    Zorbutils::Memory::CWeakPointer<Zorbtoolkit::IOutput>   output;
    Zorbutils::Memory::CSharedPointer<Zorbtoolkit::IWindow> window;
    SFace                                                   face;
    // The full face's tree; empty while the bar shows.
    SOverlayTree tree;
    // The bar's tree; empty while the full overlay shows.
    SBarTree bar;
    // Tell the controller when the compositor closes the window, and pass Escape on as Cancel.
    Zorbutils::Memory::CSharedPointer<Zorbutils::Signal::CSignalListener> closedListener;
    Zorbutils::Memory::CSharedPointer<Zorbutils::Signal::CSignalListener> keyListener;

private:
    void openFull();
    void openBar();
    void listen();
};
