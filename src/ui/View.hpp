// SPDX-License-Identifier: MIT
#pragma once

// What the screen shows, as one value: worked out from the tracked apps, the user's choices and the time,
// compared with the one shown last, and applied to the windows only where it differs.

#include "power/PowerRules.hpp"
#include "state/App.hpp"
#include "ui/OverlayTree.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <zorbutils/Memory.hpp>

class CAppLooks;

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

// One row of the list: what it shows (its key is the app's address), and the app it stands for (none for a
// row of a block inhibitor). The overlays' lists read these rows where the view keeps them.
struct SRowView : SAppRow {
    // Given to the row's buttons; never compared (the key says which app it is).
    Zorbutils::Memory::CWeakPointer<CApp> app;

    bool operator==(const SRowView& o) const { return key == o.key && looksLike(o); }
};

struct SView {
    SFace                      face;
    std::vector<SRowView>      rows;
    std::optional<std::string> countdown; // "Force quit in N s"; none without an unattended shutdown
    // The message under the heading, in the toolkit's markup; none: the usual one about the apps.
    std::optional<std::string> waiting;
    // A question listed now brought up the bar (not the user's step aside, nor the hold below).
    bool asked = false;

    bool operator==(const SView&) const = default;
};

// How the shutdown ends: abandoned ("Cancel", Escape, a stop signal), finished (no app left), or finished
// after every app was killed ("Force quit", the countdown).
enum eEnding : uint8_t {
    ENDING_CANCEL,
    ENDING_FINISH,
    ENDING_FORCE_QUIT,
};

// What the user chose on the screen, beyond the buttons that end everything.
struct SUserChoices {
    // A question the user sent away with "Show list": it stays away while the app asks just this.
    struct SSentAway {
        Zorbutils::Memory::CWeakPointer<CApp> app;
        std::string                           question;
    };
    std::vector<SSentAway> sentAway;
    // Apps the user stepped aside for with a row's "Show".
    std::vector<Zorbutils::Memory::CWeakPointer<CApp>> steppedAside;
    // Stepped aside through the veil, to every app, until "Show list".
    bool atTheApps = false;

    // The user chose to be at the apps: no app is asked to close again meanwhile.
    bool userAtTheApps() const { return atTheApps || !steppedAside.empty(); }
    // Apps whose row's "Force quit" or "Close" was pressed. Their rows keep their place and offer no button
    // until the app is gone and ROW_HOLD has passed since the press, so that a second click at the same
    // place hits nothing; a force-quit row says "force quit" for as long as it stays.
    struct SPressed {
        Zorbutils::Memory::CSharedPointer<CApp> app;
        std::chrono::steady_clock::time_point   at;
        bool                                    forceQuit = false; // otherwise "Close"
    };
    std::vector<SPressed> pressed;
};

inline constexpr std::chrono::seconds ROW_HOLD{1};

// How long the bar a question brought up stays once no question is listed any more: a window that comes
// and goes (an app replacing its window every second) does not flip the face, and the keyboard, each time.
inline constexpr std::chrono::seconds QUESTION_HOLD{1};

// The bar a question brought up last, and when a view last showed it for a question listed then.
struct SQuestionShown {
    SFace                                 face;
    std::chrono::steady_clock::time_point at;
};

struct SViewInput {
    std::span<const Zorbutils::Memory::CSharedPointer<CApp>> apps;
    const SUserChoices&                                      choices;
    std::chrono::steady_clock::time_point                    now;
    std::optional<std::chrono::steady_clock::time_point>     forceQuitAt = std::nullopt;
    // Every app in the order it was first listed: where the rows of pressed apps that have gone stay.
    std::span<const Zorbutils::Memory::CWeakPointer<CApp>> order = {};
    // logind's block inhibitors of the power off or reboot that follows (`then`): rows of their own, first.
    std::span<const Power::SInhibitor> inhibitors = {};
    Power::eAction                     then       = Power::eAction::POWER_OFF;
    // The names and icons looked up so far; none: rows show classes, without icons.
    const CAppLooks* looks = nullptr;
    // Kept by the caller from the views it showed: set where one was `asked`, dropped where one had the full face.
    std::optional<SQuestionShown> lastQuestion = std::nullopt;
};

// Every input of makeView that can differ from one call to the next, written as bytes into `key` (its room is
// reused): the time only through what it changes, a question's hold and the countdown's seconds. Equal keys give
// equal views, so a view whose key is that of the view shown need not be built. Called after forgetSpentChoices.
void writeViewKey(const SViewInput& in, std::string& key);

// Forgets the choices that no longer hold: a question sent away once its app stops asking just that, a
// step-aside once its app has ended, a press once its hold is over. Called before each view, so that a
// question asked again later counts as new.
void forgetSpentChoices(SUserChoices& choices, std::span<const Zorbutils::Memory::CSharedPointer<CApp>> apps,
                        std::chrono::steady_clock::time_point now);

// The view of this moment; reads nothing but its input.
SView makeView(const SViewInput& in);

// The whole seconds left until the deadline, rounded up, never below 0.
int secondsLeft(std::chrono::steady_clock::time_point deadline, std::chrono::steady_clock::time_point now);
