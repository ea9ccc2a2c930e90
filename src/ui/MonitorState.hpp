// SPDX-License-Identifier: MIT
#pragma once

#include "ui/OverlayTree.hpp"
#include "ui/View.hpp"

#include <functional>
#include <string>
#include <zorbtoolkit/Zorbtoolkit.hpp>
#include <zorbutils/Memory.hpp>
#include <zorbutils/Signal.hpp>

class CMonitorState;

// What an overlay's buttons, keys and window ask for; the controller fills it in.
struct SOverlayActions {
    // "Cancel", Escape and "Force quit".
    std::function<void(eEnding)>                                      end;
    std::function<void()>                                             showList;
    std::function<void(const Zorbutils::Memory::CWeakPointer<CApp>&)> forceQuitApp;
    std::function<void(const Zorbutils::Memory::CWeakPointer<CApp>&)> closeApp;
    std::function<void(const Zorbutils::Memory::CWeakPointer<CApp>&)> stepAside;
    // A click on the veil beside the panel.
    std::function<void()> stepAsideToApps;
    // The compositor closed the overlay's window.
    std::function<void(const CMonitorState*)> closed;
    // The overlay's window committed a frame.
    std::function<void()> drawn = {};
    // The overlay's window committed its first frame.
    std::function<void(const CMonitorState*)> shown;
};

// What every overlay is made with, besides its output and the view.
struct SOverlaySetup {
    Zorbutils::Memory::CSharedPointer<Zorbtoolkit::IBackend> backend;
    std::string                                              topLabel;
    // Read on every colour request.
    std::function<Zorbtoolkit::CPalette()> palette;
    SOverlayActions                        actions;
};

// The overlay on one output: either face, each a layer surface of its own.
class CMonitorState {
public:
    // Builds the overlay showing this view and opens it.
    CMonitorState(Zorbutils::Memory::CSharedPointer<Zorbtoolkit::IOutput> output, const SOverlaySetup& setup,
                  Zorbutils::Memory::CSharedPointer<const SView> view);

    // Changes what differs from the view shown: another kind of face replaces the window (the one that goes
    // is released); otherwise only the rows, the bar's line or the countdown that changed are touched.
    void show(Zorbutils::Memory::CSharedPointer<const SView> view);

    std::string                                             outputName;
    Zorbutils::Memory::CWeakPointer<Zorbtoolkit::IOutput>   output;
    Zorbutils::Memory::CSharedPointer<Zorbtoolkit::IWindow> window;
    // What the window shows now: the controller's view, which every overlay shares and its list reads.
    Zorbutils::Memory::CSharedPointer<const SView> shown;
    // The full face's tree; empty while the bar shows.
    SOverlayTree tree;
    // The bar's tree; empty while the full overlay shows.
    SBarTree bar;
    // Tell the controller when the compositor closes the window, and pass Escape on: Cancel on the full
    // overlay, "Show list" on the bar.
    Zorbutils::Memory::CSharedPointer<Zorbutils::Signal::CSignalListener> closedListener;
    Zorbutils::Memory::CSharedPointer<Zorbutils::Signal::CSignalListener> keyListener;
    Zorbutils::Memory::CSharedPointer<Zorbutils::Signal::CSignalListener> frameListener;
    // A window of this overlay has shown a frame.
    bool firstFrameShown = false;

private:
    // Where a face's layer surface goes: every face is on the overlay layer of our output.
    struct SPlacement {
        uint32_t anchor        = 0;
        double   height        = 0; // 0: the output's
        int32_t  exclusiveZone = 0;
        uint32_t keyboard      = 0;
    };
    Zorbutils::Memory::CSharedPointer<Zorbtoolkit::IWindow> makeWindow(const SPlacement& placement) const;
    void                                                    open();
    void                                                    openFull();
    void                                                    openBar();
    void                                                    listen();
    void                                                    setRows();

    SOverlaySetup m_setup;
};
