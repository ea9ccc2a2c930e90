// SPDX-License-Identifier: MIT
#pragma once

// How a row shows its app: the name and icon of its desktop entry, looked up once per class by a helper
// process (looks/LookupProcess.hpp) after the first frame and read as its answers come, so that no frame
// waits for the disk and no icon file can harm the program.

#include "looks/LookupProcess.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include <zorbtoolkit/Backend.hpp>
#include <zorbtoolkit/Picture.hpp>
#include <zorbutils/Memory.hpp>

struct SAppLooks {
    // Name= of the class's desktop entry; empty without one (the row shows the class).
    std::string name;
    // Null without an entry, an icon or a readable file: the row shows its stand-in.
    Zorbutils::Memory::CSharedPointer<Zorbtoolkit::CPicture> icon;
};

class CAppLooks {
public:
    struct SOptions {
        bool        icons = true; // off: names only, no file of an icon theme is read
        std::string iconTheme;    // empty: the user's
        // The icon's side in logical px.
        int                      iconSize = 32;
        CLookupProcess::SOptions helper   = {};
        // A helper that sends nothing for this long is ended; what it has not answered gets the stand-in.
        std::chrono::milliseconds stallLimit{3000};
    };

    // Helpers that fail (crash, write what is not an answer, stall) before everything still waiting is given
    // the stand-in: each failure settles the class it failed on, so this bounds the retries, not the progress.
    static constexpr int MAX_HELPER_FAILURES = 3;

    explicit CAppLooks(SOptions options);
    ~CAppLooks();

    bool iconsShown() const { return m_options.icons; }

    // What is known of `appClass`; null until it has been looked up.
    const SAppLooks* known(const std::string& appClass) const;
    // Queues `appClass` for lookUpWaiting unless it is known or queued already.
    void want(const std::string& appClass);
    // The output scale icons are drawn for (1 at first). A larger one than before has the icons known so far
    // drawn again for it; a smaller one keeps them (they are scaled down when drawn).
    void drawFor(int scale);
    // Classes (or sharper icons) wait for a helper.
    bool waiting() const { return !m_waiting.empty() || !m_redraw.empty(); }
    // A helper is at work.
    bool lookingUp() const { return m_helper != nullptr; }
    // Hands what waits to a helper at the loop's next pass, unless one is at work already; its answers are read
    // as they come and `learned` runs after each read that taught something. A helper that cannot start,
    // fails or stalls leaves its classes to the stand-in (one log line). The first call's backend and callback
    // are kept.
    void lookUpWaiting(Zorbtoolkit::IBackend& backend, std::function<void()> learned);
    // Takes what was found out about `appClass` some other way; what is known already stays.
    const SAppLooks& learn(const std::string& appClass, SAppLooks looks);
    // Grows whenever what `known` answers changes.
    uint64_t revision() const { return m_revision; }

private:
    void scheduleStart();
    void startHelper();
    void onReadable();
    // After the helper ended or failed: what it left unanswered is settled or waits again.
    void helperDone();
    // After a helper that cannot be started or read: `asked` (its request) and all that waits get the stand-in.
    void giveUp(const std::vector<std::string>& asked);
    // Gives everything still waiting the stand-in.
    void settleWaiting();
    void take(LooksWire::SReply reply);
    void restartStallTimer();
    void stopStallTimer();
    void onStallTimer();
    // The helper sent nothing for stallLimit: it is ended.
    void stalled();

    SOptions                                   m_options;
    std::unordered_map<std::string, SAppLooks> m_known;
    std::deque<std::string>                    m_waiting;
    // Classes not known yet that wait or were asked of the helper at work.
    std::unordered_set<std::string> m_wanted;
    // Known classes whose icon waits to be drawn for a larger scale.
    std::deque<std::string> m_redraw;
    int                     m_scale = 1;

    Zorbtoolkit::IBackend*          m_backend = nullptr;
    std::function<void()>           m_learned;
    std::unique_ptr<CLookupProcess> m_helper;
    // Per class of the helper's request: whether it is a known class's icon drawn again.
    std::vector<bool>                                        m_askedRedraw;
    Zorbutils::Memory::CSharedPointer<Zorbtoolkit::CFdWatch> m_watch;
    int                                                      m_stallFd = -1;
    Zorbutils::Memory::CSharedPointer<Zorbtoolkit::CFdWatch> m_stallWatch;
    // Where no timerfd can be had.
    Zorbutils::Memory::CAtomicSharedPointer<Zorbtoolkit::CTimer> m_stallTimer;
    bool                                                         m_startPending = false;
    int                                                          m_failures     = 0;
    uint64_t                                                     m_revision     = 0;
    // Idle callbacks and timers hold this weakly: they do nothing once we are gone.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
