// SPDX-License-Identifier: MIT
#include "ui/MonitorState.hpp"

using namespace Zorbutils;
using namespace Zorbtoolkit;

// Layer-shell values of the full overlay: all four edges, the topmost layer, never moved aside.
static constexpr uint32_t ANCHOR_ALL_EDGES  = 15;
static constexpr uint32_t LAYER_OVERLAY     = 3;
static constexpr int32_t  NO_EXCLUSIVE_ZONE = -1;
// The bar: top, left and right edges, full width, pushing nothing aside.
static constexpr uint32_t ANCHOR_TOP_STRIP = 1 | 4 | 8;

// A button's click handler that runs one of the overlay's actions.
static ButtonClickFn clickDoes(const std::function<void()>& action) {
    return [action](Memory::CSharedPointer<CButtonElement>) {
        if (action) action();
    };
}

// The handler keeps its own copies of `end` and `ending`, so the setup it was made from need not
// outlive the button.
static ButtonClickFn clickEnds(const std::function<void(eEnding)>& end, eEnding ending) {
    return [end, ending](Memory::CSharedPointer<CButtonElement>) {
        if (end) end(ending);
    };
}

// `shown` must be set before open(), which picks the face from it; neither the output nor the view
// may be null, as both are read here.
CMonitorState::CMonitorState(Memory::CSharedPointer<IOutput> output_, const SOverlaySetup& setup, Memory::CSharedPointer<const SView> view)
    : outputName(output_->name()), output(output_), shown(std::move(view)), m_setup(setup) {
    open();
}

void CMonitorState::open() {
    if (shown->face.kind == FACE_BAR)
        openBar();
    else
        openFull();
}

// Works out the smallest change from `shown` to `next`: nothing, a swap of the pointer, a new
// window, or new texts and rows in the window that is open.
void CMonitorState::show(Memory::CSharedPointer<const SView> next) {
    if (!next || next == shown) return;
    // Equal content in another object: only the pointer is taken over. The list goes on reading
    // the older view, which its callbacks hold until the next setRows().
    if (*next == *shown) {
        shown = std::move(next);
        return;
    }
    if (next->face.kind != shown->face.kind) {
        // open() reads the kind of face from `shown`, so the new view has to be in place first.
        // With the listeners dropped before the window, nothing it signals while being released
        // reaches the controller.
        shown = std::move(next);
        // The old window goes first: the full overlay is not kept while the bar shows, nor the bar after it.
        closedListener.reset();
        keyListener.reset();
        frameListener.reset();
        window.reset();
        // Null elements are how the rest of the class tells which face is open: setRows() and the
        // text updates below skip a tree that was emptied here.
        tree = {};
        bar  = {};
        open();
        return;
    }
    // All comparisons are made before `shown` is replaced, since afterwards there is nothing left
    // to compare with.
    const bool rows = next->rows != shown->rows, line = next->face.barLine != shown->face.barLine,
               countdown = next->countdown != shown->countdown, waiting = next->waiting != shown->waiting;
    shown = std::move(next);
    // A view without a message of its own brings back the standard text, the same fallback
    // buildOverlayTree() uses.
    if (waiting && tree.waitingText) tree.waitingText->setText(shown->waiting.value_or(std::string(OVERLAY_WAITING_TEXT)));
    if (rows) setRows();
    if (line && bar.lineText) bar.lineText->setText(shown->face.barLine);
    if (countdown && shown->countdown)
        for (const auto& text : {tree.countdownText, bar.countdownText})
            if (text) text->setText(*shown->countdown);
}

// The width is always 0, which layer-shell leaves to the compositor and permits only with the left
// and right edges both anchored; a height of 0 likewise needs top and bottom. A new placement has
// to keep to this.
Memory::CSharedPointer<IWindow> CMonitorState::makeWindow(const SPlacement& placement) const {
    return CWindowBuilder::begin()
        ->backend(m_setup.backend)
        ->type(WINDOW_TYPE_LAYER)
        ->prefferedOutput(output.lock())
        ->anchor(placement.anchor)
        ->layer(LAYER_OVERLAY)
        ->preferredSize({0, placement.height})
        ->exclusiveZone(placement.exclusiveZone)
        ->appClass("zorbshutdown")
        ->keyboardInteractivity(placement.keyboard)
        ->commence();
}

// The tree is built and filled even when no window could be made; only attaching, listening and
// opening depend on the window.
void CMonitorState::openFull() {
    window = makeWindow(
        {.anchor = ANCHOR_ALL_EDGES, .height = 0, .exclusiveZone = NO_EXCLUSIVE_ZONE, .keyboard = KEYBOARD_INTERACTIVITY_EXCLUSIVE});

    const auto& actions = m_setup.actions;
    tree                = buildOverlayTree({
                       .topLabel    = m_setup.topLabel,
                       .palette     = m_setup.palette,
                       .onCancel    = clickEnds(actions.end, ENDING_CANCEL),
                       .onForceQuit = clickEnds(actions.end, ENDING_FORCE_QUIT),
                       .onVeilClick = actions.stepAsideToApps,
                       .countdown   = shown->countdown,
                       .waiting     = shown->waiting,
    });
    if (window) tree.attachTo(window->rootElement);

    // buildOverlayTree() returns an empty list, so the view's rows are put in before the window
    // opens.
    setRows();

    if (!window) return;
    // Listening starts before open(), so that no close or frame signal of the new window is
    // missed.
    listen();
    keyListener = window->keyPressed.listen([end = actions.end](SKeyEvent key) {
        if (key.keysym == KEYSYM_ESCAPE && end) end(ENDING_CANCEL);
    });
    window->open();
}

void CMonitorState::openBar() {
    // The keys stay with the apps until the bar itself is clicked.
    window =
        makeWindow({.anchor = ANCHOR_TOP_STRIP, .height = BAR_HEIGHT, .exclusiveZone = 0, .keyboard = KEYBOARD_INTERACTIVITY_ON_DEMAND});

    const auto& actions = m_setup.actions;
    bar                 = buildBarTree({
                        .line        = shown->face.barLine,
                        .palette     = m_setup.palette,
                        .onShowList  = clickDoes(actions.showList),
                        .onForceQuit = clickEnds(actions.end, ENDING_FORCE_QUIT),
                        .onCancel    = clickEnds(actions.end, ENDING_CANCEL),
                        .countdown   = shown->countdown,
    });
    if (!window) return;
    bar.attachTo(window->rootElement);
    listen();
    // The bar has the keys only once the user clicked it: Escape there is the way back to the list.
    keyListener = window->keyPressed.listen([showList = actions.showList](SKeyEvent key) {
        if (key.keysym == KEYSYM_ESCAPE && showList) showList();
    });
    window->open();
}

// Both callbacks capture `this`, so the object must keep its address while they live. The members
// hold the listeners, which therefore end with the object or when show() changes the face.
void CMonitorState::listen() {
    closedListener = window->closed.listen([this] {
        if (m_setup.actions.closed) m_setup.actions.closed(this);
    });
    frameListener  = window->frameCommitted.listen([this] {
        if (m_setup.actions.drawn) m_setup.actions.drawn();
        // show() does not reset this flag when it changes the face, so `shown` is reported once in
        // the object's life, while `drawn` is reported for every frame.
        if (firstFrameShown) return;
        firstFrameShown = true;
        if (m_setup.actions.shown) m_setup.actions.shown(this);
    });
}

// Does nothing while the bar shows; openFull() calls it again with the current view when the list
// comes back.
void CMonitorState::setRows() {
    if (!tree.appColumn) return;
    const auto& actions = m_setup.actions;
    // The list reads the rows where the view keeps them; only the rows it builds get their buttons' work.
    tree.setRows(
        shown->rows.size(), [view = shown](size_t index) -> const SAppRow& { return view->rows[index]; },
        [view = shown, forceQuit = actions.forceQuitApp, close = actions.closeApp, aside = actions.stepAside](size_t index) {
            const auto& app = view->rows[index].app;
            // The inner function copies `app` out of the view, so a button still works after the
            // view it was built from has been replaced.
            const auto  act = [&app](const auto& action) -> std::function<void()> {
                return [action, app] {
                    if (action) action(app);
                };
            };
            return SRowActions{.onForceQuit = act(forceQuit), .onClose = act(close), .onShow = act(aside)};
        });
}
