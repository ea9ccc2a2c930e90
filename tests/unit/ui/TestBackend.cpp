// SPDX-License-Identifier: MIT
#include "TestBackend.hpp"

#include <poll.h>

#include <algorithm>
#include <tuple>
#include <utility>

namespace UiTest {
    using namespace Zorbtoolkit;

    // The backend is kept by reference, and render() and palette() read it later, so it must
    // outlive the window.
    CTestWindow::CTestWindow(CTestBackend& backend, CWindowBuilder::SOptions options_)
        : options(std::move(options_)), tree(std::make_unique<CElementTree>(this)), m_backend(backend) {
        rootElement = tree->root();
    }

    // A tree whose size is still zero has not been configured yet. A reopened window keeps the
    // size it has and gets no second configure here.
    void CTestWindow::open() {
        ++opens;
        m_open = true;
        // The compositor's first configure: the whole output, as for a window anchored to all edges.
        if (tree->size() == Zorbutils::Math::Vector2D{})
            configure(options.output ? options.output->modeSize() : Zorbutils::Math::Vector2D{800, 600});
    }

    // Painting is real but tiny: at SCALE an 800x600 window goes to a 40x30 surface that is thrown
    // away at once. The paint code runs in full while the pixels cost little.
    void CTestWindow::render() {
        if (!m_open || !m_dirty) return;
        constexpr double SCALE   = 0.05;
        const auto       size    = tree->size();
        // The lower bound of 1 covers sides under 20 units, which would otherwise truncate to 0
        // pixels.
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(1, static_cast<int>(size.x * SCALE)),
                                                              std::max(1, static_cast<int>(size.y * SCALE)));
        cairo_t*         cr      = cairo_create(surface);
        cairo_scale(cr, SCALE, SCALE);
        // Cleared before painting, so that damage reported during paint() is kept for the next
        // frame and not wiped afterwards.
        m_dirty = false;
        tree->paint(cr);
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
        ++frames;
        if (m_backend.announceFrames) frameCommitted.emit();
        frameCommitted.emit();
    }

    CPalette CTestWindow::palette() const {
        return m_backend.currentPalette();
    }

    void CTestWindow::closeByCompositor() {
        if (!m_open) return;
        // A `closed` handler may release us.
        auto keepAlive = shared_from_this();
        // Closed before the signal goes out, so a handler that gets back here returns at the guard
        // and `closed` is not emitted twice.
        m_open         = false;
        closed.emit();
    }

    bool CTestWindow::click(const IElement* button) {
        const auto middle = middleOf(button);
        if (!middle) return false;
        clickAt(*middle);
        return true;
    }

    // Gives the centre of the element's layout box: x 10 with width 40 yields 30. Elements without
    // a layout entry, or with an invisible one, yield nullopt, which click() turns into false.
    std::optional<Zorbutils::Math::Vector2D> CTestWindow::middleOf(const IElement* element) const {
        const SLayoutEntry* entry = tree->layout().find(element);
        if (!entry || !entry->visible()) return std::nullopt;
        return Zorbutils::Math::Vector2D{entry->box.x + entry->box.w / 2, entry->box.y + entry->box.h / 2};
    }

    // Collects texts in reading order, top to bottom and then left to right, whatever their order
    // in the tree. Texts at (x 50, y 0), (x 10, y 20) and (x 0, y 0) come back as third, first,
    // second.
    std::vector<std::string> CTestWindow::shownTexts() const {
        struct SShown {
            double      y, x;
            std::string text;
        };
        std::vector<SShown>                                  shown;
        std::function<void(const CSharedPointer<IElement>&)> visit = [&](const auto& element) {
            const SLayoutEntry* entry = tree->layout().find(element.get());
            // An invisible entry cuts off its whole subtree. An element with no entry adds no text
            // itself, but its children are still visited.
            if (entry && !entry->visible()) return;
            if (const auto text = std::dynamic_pointer_cast<CTextElement>(element); text && entry)
                shown.push_back({entry->box.y, entry->box.x, text->text()});
            for (const auto& child : element->children())
                visit(child);
        };
        visit(rootElement);
        // The y values are compared exactly, so a text half a unit lower sorts later even if it is
        // further left. Texts at the same position keep their tree order.
        std::ranges::stable_sort(shown, [](const SShown& a, const SShown& b) { return std::tie(a.y, a.x) < std::tie(b.y, b.x); });
        std::vector<std::string> texts;
        for (auto& s : shown)
            texts.push_back(std::move(s.text));
        return texts;
    }

    void CTestWindow::clickAt(Zorbutils::Math::Vector2D point) {
        // The tree may go with the window from inside the click.
        auto keepAlive = shared_from_this();
        // The button events carry no position, so the motion has to come first to tell the tree
        // where the click lands.
        tree->pointerMotion(point);
        tree->pointerButton(POINTER_BUTTON_LEFT, true);
        tree->pointerButton(POINTER_BUTTON_LEFT, false);
    }

    void CTestWindow::pressKey(uint32_t keysym, uint32_t modifiers) {
        // A listener may release us.
        auto keepAlive = shared_from_this();
        keyPressed.emit({.keysym = keysym, .modifiers = modifiers});
        // Listeners get the key first. If one of them closes the window, the tree does not see the
        // key.
        if (m_open) tree->keyPress({.keysym = keysym, .modifiers = modifiers});
    }

    // Depth-first search in which a parent comes before its children and the first exact label
    // match wins. Visibility is not checked, and the result is null when nothing matches.
    CSharedPointer<CButtonElement> CTestWindow::button(std::string_view label) const {
        std::function<CSharedPointer<CButtonElement>(const CSharedPointer<IElement>&)> find = [&](const auto& element) {
            if (auto b = std::dynamic_pointer_cast<CButtonElement>(element); b && b->label() == label) return b;
            for (const auto& child : element->children())
                if (auto found = find(child)) return found;
            return CSharedPointer<CButtonElement>{};
        };
        return find(rootElement);
    }

    std::vector<CSharedPointer<IOutput>> CTestBackend::currentOutputs() const {
        return {m_outputs.begin(), m_outputs.end()};
    }

    CSharedPointer<CTimer> CTestBackend::addTimer(std::chrono::nanoseconds interval, CTimer::Callback callback, void* data, bool repeat) {
        // The handle gets an empty callback because the real one stays in m_timers, where
        // fireNextTimer() calls it. The handle serves for cancelling and is passed to the
        // callback.
        auto handle = Zorbutils::Memory::makeShared<CTimer>(interval, CTimer::Callback{}, data, repeat);
        timerIntervals.push_back(interval);
        m_timers.push_back({handle, std::move(callback), data, m_now + interval, m_timerOrder++});
        return handle;
    }

    void CTestBackend::addIdleCallback(std::function<void()> callback) {
        // Empty functions are dropped here because runLoop() calls each entry unchecked, and
        // calling an empty std::function throws.
        if (callback) m_idle.emplace_back(std::move(callback));
    }

    // Returns true once terminated, and false when it pauses with no timers allowed or has nothing
    // left to wake it. Each pass runs idle work, renders, and then does one thing: dispatch
    // descriptors, go round again for new idle work, or fire a single timer. An idle callback that
    // queues another thus gets a render between the two, and a due timer waits until both have
    // run.
    bool CTestBackend::runLoop() {
        // Callbacks may release every outside reference to us.
        auto keepAlive = shared_from_this();
        m_terminated   = false;
        while (!m_terminated) {
            // Idle work, then the wait: as in the Wayland loop, callbacks added meanwhile wait for the next pass.
            auto pending = std::exchange(m_idle, {});
            for (auto& callback : pending)
                callback();
            if (m_terminated) break;
            for (const auto& window : liveWindows())
                window->render();
            // The wait: a watched descriptor that is ready is dispatched, and idle work queued meanwhile makes the
            // wait none at all; either way the pass fires no timer. Paused, the loop stops before such a pass too.
            if (dispatchReadyWatches()) {
                ++passes;
                continue;
            }
            // Idle work queued during this pass stays in m_idle and runs first on the next
            // runLoop().
            if (m_allowed == 0) return false;
            if (!m_idle.empty()) {
                ++passes;
                continue;
            }
            // Nothing pending could ever wake the loop.
            if (!fireNextTimer()) return false;
            --m_allowed;
        }
        return true;
    }

    // Only a weak reference is stored, so the caller must hold the returned watch; letting it go
    // ends the watching.
    CSharedPointer<Zorbtoolkit::CFdWatch> CTestBackend::watchFd(int fd, std::function<void()> callback) {
        auto watch = Zorbutils::Memory::makeShared<Zorbtoolkit::CFdWatch>(fd, std::move(callback));
        m_watches.emplace_back(watch);
        return watch;
    }

    bool CTestBackend::dispatchReadyWatches() {
        std::erase_if(m_watches, [](const auto& w) { return w.expired(); });
        // Ready watches are collected with strong references before any is dispatched, since a
        // callback may add watches to m_watches or release others.
        std::vector<CSharedPointer<Zorbtoolkit::CFdWatch>> ready;
        for (const auto& weak : m_watches) {
            auto   watch = weak.lock();
            pollfd pfd{.fd = watch->fd(), .events = POLLIN, .revents = 0};
            if (poll(&pfd, 1, 0) > 0) ready.push_back(std::move(watch));
        }
        for (const auto& watch : ready)
            watch->dispatch();
        return !ready.empty();
    }

    // Blocks in real time, unlike the timers, until a descriptor is ready or the limit passes. It
    // dispatches nothing; that takes a later runLoop(). Without watches it returns false at once.
    bool CTestBackend::waitForWatches(std::chrono::milliseconds limit) {
        std::erase_if(m_watches, [](const auto& w) { return w.expired(); });
        std::vector<pollfd> fds;
        for (const auto& weak : m_watches)
            fds.push_back({.fd = weak.lock()->fd(), .events = POLLIN, .revents = 0});
        if (fds.empty()) return false;
        return poll(fds.data(), fds.size(), static_cast<int>(limit.count())) > 0;
    }

    bool CTestBackend::resume(size_t count) {
        allowTimers(count);
        return runLoop();
    }

    // Time is simulated: the clock jumps to the due time of the earliest timer without sleeping.
    // With timers due at 30 and 100 ms, the first fires at 30; if its callback adds one of 50 ms,
    // that is due at 80 and fires before the other. Equal due times fire in the order they were
    // added.
    bool CTestBackend::fireNextTimer() {
        std::erase_if(m_timers, [](const auto& t) { return t.handle->cancelled(); });
        if (m_timers.empty()) return false;
        auto next = std::ranges::min_element(
            m_timers, [](const auto& a, const auto& b) { return std::tie(a.due, a.order) < std::tie(b.due, b.order); });
        // Moved out and erased before the call, because the callback may add timers and so
        // invalidate iterators into m_timers.
        auto timer = std::move(*next);
        m_timers.erase(next);
        m_now = timer.due;
        ++timersFired;
        timer.callback(timer.handle, timer.data);
        return true;
    }

    CSharedPointer<IWindow> CTestBackend::createWindow(const CWindowBuilder::SOptions& options) {
        // The caller owns the window. The backend keeps a weak reference, so a released window
        // drops out of liveWindows().
        auto window = Zorbutils::Memory::makeShared<CTestWindow>(*this, options);
        std::erase_if(m_windows, [](const auto& w) { return w.expired(); });
        m_windows.emplace_back(window);
        ++windowsMade;
        return window;
    }

    bool CTestBackend::flush() {
        ++flushes;
        if (onFlush) onFlush();
        return true;
    }

    CSharedPointer<CTestOutput> CTestBackend::addOutput(const std::string& name) {
        auto output = Zorbutils::Memory::makeShared<CTestOutput>(name);
        addOutput(output);
        return output;
    }

    void CTestBackend::addOutput(const CSharedPointer<CTestOutput>& output) {
        // Stored before the signal, so listeners already find the output in currentOutputs().
        m_outputs.push_back(output);
        newOutput.emit(output);
    }

    void CTestBackend::removeOutput(const std::string& name) {
        const auto it = std::ranges::find_if(m_outputs, [&](const auto& o) { return o->name() == name; });
        if (it == m_outputs.end()) return;
        // This copy keeps the output alive after the erase, for the signal and for the comparison
        // with the windows' outputs below.
        const auto output = *it;
        m_outputs.erase(it);
        output->removed.emit();
        for (const auto& window : liveWindows())
            if (window->options.output == output) window->closeByCompositor();
    }

    // The strong references in the result let callers loop safely while handlers create or release
    // windows.
    std::vector<CSharedPointer<CTestWindow>> CTestBackend::liveWindows() const {
        std::vector<CSharedPointer<CTestWindow>> live;
        for (const auto& weak : m_windows)
            if (auto window = weak.lock()) live.push_back(std::move(window));
        return live;
    }

    // Windows are searched in creation order, so the oldest live one on that output is returned.
    // Windows with no output set are passed over.
    CSharedPointer<CTestWindow> CTestBackend::windowOn(const std::string& outputName) const {
        for (const auto& window : liveWindows())
            if (window->options.output && window->options.output->name() == outputName) return window;
        return nullptr;
    }
} // namespace UiTest
