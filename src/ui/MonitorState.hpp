#pragma once

#include "ui/OverlayTree.hpp"

#include <string>
#include <zorbtoolkit/Zorbtoolkit.hpp>
#include <zorbutils/Memory.hpp>
#include <zorbutils/Signal.hpp>

// The overlay on one output: a translucent full-screen layer surface with a centred panel
// showing the heading, the waiting message, the apps still running and the two buttons.
class CMonitorState {
public:
    using SAppListApp = ::SAppListApp;

    // Builds the overlay on the controller's backend and opens it.
    explicit CMonitorState(Zorbutils::Memory::CSharedPointer<Zorbtoolkit::IOutput> output);

    // Drops every row and makes them again from the tracked apps, in their order.
    void rebuildAppList();

    std::string                                             outputName;
    Zorbutils::Memory::CWeakPointer<Zorbtoolkit::IOutput>   output;
    Zorbutils::Memory::CSharedPointer<Zorbtoolkit::IWindow> window;
    SOverlayTree                                            tree;
    // Tells the controller when the compositor closes the window.
    Zorbutils::Memory::CSharedPointer<Zorbutils::Signal::CSignalListener> closedListener;
};
