// SPDX-License-Identifier: MIT
#include "ui/View.hpp"
#include "ui/AppLooks.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <fmt/format.h>
#include <string_view>
#include <type_traits>
#include <unordered_set>

using namespace Zorbutils;

using Apps = std::span<const Memory::CSharedPointer<CApp>>;

static bool tracked(Apps apps, const Memory::CSharedPointer<CApp>& app) {
    return app && std::ranges::find(apps, app) != apps.end();
}

void forgetSpentChoices(SUserChoices& choices, Apps apps, std::chrono::steady_clock::time_point now) {
    std::erase_if(choices.sentAway, [&](const SUserChoices::SSentAway& s) {
        const auto app = s.app.lock();
        return !tracked(apps, app) || app->activity != APP_ASKING || app->question != s.question;
    });
    std::erase_if(choices.steppedAside, [&](const auto& weak) { return !tracked(apps, weak.lock()); });
    // A force-quit app's row stays while the app does; a closed one's is itself again after the hold.
    // A force quit that could not be delivered changed nothing: that row, too, is itself again after the hold.
    std::erase_if(choices.pressed, [&](const SUserChoices::SPressed& p) {
        return now - p.at >= ROW_HOLD && (!p.forceQuit || !tracked(apps, p.app) || p.app->signalRefusal != SIGNAL_REACHES);
    });
}

static bool equalIgnoringCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(
        a, b, [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

// The question tells the user something: its dialog's title is neither empty nor just the app's name (its
// class, the class's last dot-separated part, or its window's title, ignoring case).
static bool questionSaysSomething(const CApp& app) {
    if (app.question.empty()) return false;
    const std::string_view cls  = app.appClass;
    const auto             dot  = cls.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? cls : cls.substr(dot + 1);
    return std::ranges::none_of(std::array{cls, last, std::string_view(app.title)},
                                [&](std::string_view name) { return equalIgnoringCase(app.question, name); });
}

// What holds a terminal: "vim notes.txt", "vim notes.txt and 1 more"; empty when nothing does.
static std::string jobsText(const CApp& app) {
    if (app.jobs.empty()) return "";
    if (app.jobs.size() == 1) return app.jobs.front().name;
    return fmt::format("{} and {} more", app.jobs.front().name, app.jobs.size() - 1);
}

// The row's state text: what was done to the app and what it is doing; a question first, then why no
// signal reaches it.
static std::string stateTextOf(const CApp& app) {
    if (app.activity != APP_ASKING && app.signalRefusal == SIGNAL_NOT_OURS) return "cannot be signalled: not ours";
    if (app.activity != APP_ASKING && app.signalRefusal == SIGNAL_GONE) return "its process is gone";
    switch (app.activity) {
    case APP_UNTOUCHED:
        return "";
    case APP_CLOSING:
        return "closing";
    case APP_ASKED_AGAIN:
        return "asked again";
    case APP_SIGTERM_SENT:
        return "SIGTERM sent";
    case APP_ASKING:
        return questionSaysSomething(app) ? "asks: " + app.question : "asks";
    case APP_KEPT_OPEN:
        return "kept open";
    case APP_HELD:
        // The other windows of a process whose first row names its jobs.
        return app.jobs.empty() ? "waiting for its jobs" : "running " + jobsText(app);
    }
    return "";
}

// An app's name for the bar: the name its row shows where its desktop entry gives one, else its window's
// title, or its class where it has none.
static const std::string& shownName(const CApp& app, const CAppLooks* looks) {
    if (const SAppLooks* known = looks ? looks->known(app.appClass) : nullptr; known && !known->name.empty()) return known->name;
    return app.title.empty() ? app.appClass : app.title;
}

// An app's own name: its desktop entry's where that gives one, else its class.
static const std::string& nameOf(const CApp& app, const CAppLooks* looks) {
    if (const SAppLooks* known = looks ? looks->known(app.appClass) : nullptr; known && !known->name.empty()) return known->name;
    return app.appClass;
}

// What holds a held app's terminal, as its process's first held row names it; empty for any other app.
static std::string heldJobs(Apps apps, const CApp& app) {
    if (app.activity != APP_HELD) return "";
    for (const auto& other : apps)
        if (other->activity == APP_HELD && other->pid == app.pid && !other->jobs.empty()) return jobsText(*other);
    return "";
}

// `asked`: a question of now, not sent away, is what brings up the bar.
static SFace faceOf(Apps apps, const SUserChoices& choices, const CAppLooks* looks, bool& asked) {
    std::vector<const CApp*> asking;
    bool&                    unanswered = asked;
    unanswered                          = false;
    for (const auto& app : apps) {
        if (app->activity != APP_ASKING) continue;
        asking.push_back(app.get());
        unanswered = unanswered || std::ranges::none_of(choices.sentAway, [&](const auto& s) { return s.app.lock() == app; });
    }
    std::vector<Memory::CSharedPointer<CApp>> aside;
    for (const auto& weak : choices.steppedAside)
        if (auto app = weak.lock(); tracked(apps, app)) aside.push_back(std::move(app));
    if (!unanswered && aside.empty() && !choices.atTheApps) return {};

    if (asking.size() == 1) {
        const CApp& app = *asking[0];
        // A dialog titled with nothing, or with only the app's name, has nothing to add.
        if (!questionSaysSomething(app)) return {FACE_BAR, fmt::format("{} is asking you something", shownName(app, looks))};
        return {FACE_BAR, fmt::format("{} asks: {}", shownName(app, looks), app.question)};
    }
    if (asking.size() > 1) return {FACE_BAR, fmt::format("{} apps are asking you something", asking.size())};
    // Through the veil the user went to every app still open; through a row's "Show" to that one.
    if (choices.atTheApps) aside.assign(apps.begin(), apps.end());
    // Every app has gone while a power off waits for its inhibitors: nothing to step aside for.
    if (aside.empty()) return {};
    if (aside.size() == 1) {
        // A terminal held for its jobs says which: the user went there to finish them.
        if (const std::string jobs = heldJobs(apps, *aside[0]); !jobs.empty())
            return {FACE_BAR, fmt::format("{} is running {}", nameOf(*aside[0], looks), jobs)};
        return {FACE_BAR, fmt::format("{} has not closed yet", shownName(*aside[0], looks))};
    }
    return {FACE_BAR, fmt::format("{} apps have not closed yet", aside.size())};
}

static SRowView rowOf(const Memory::CSharedPointer<CApp>& app, const SUserChoices::SPressed* pressed, const CAppLooks* looks) {
    SRowView row{
        {.appClass = app->appClass, .title = app->title, .stateText = stateTextOf(*app), .key = reinterpret_cast<uintptr_t>(app.get())},
        app};
    if (const SAppLooks* known = looks ? looks->known(app->appClass) : nullptr) {
        row.name    = known->name;
        row.picture = known->icon;
        row.icon    = known->icon ? ROW_ICON_PICTURE : ROW_ICON_INITIAL;
    } else
        row.icon = ROW_ICON_EMPTY;
    if (pressed) {
        // Held in place: nothing to press here for a while.
        if (pressed->forceQuit) row.stateText = "force quit";
        return row;
    }
    const bool kept = app->activity == APP_KEPT_OPEN;
    const bool held = app->activity == APP_HELD;
    const bool sent = app->activity == APP_CLOSING || app->activity == APP_ASKED_AGAIN;
    // No signal reaches it: only the compositor can still close its window.
    const bool refused  = app->signalRefusal != SIGNAL_REACHES;
    row.offersForceQuit = app->hasPid() && !refused;
    // It asked, and its user kept it; or a terminal held for its jobs, which the user may close all the same;
    // or a window no signal reaches.
    row.offersClose = kept || held || (refused && app->kind == APP_WINDOW && !app->address.empty());
    // A listed window whose close request was sent: the user may step aside to it (its question may be
    // drawn inside that window, where no new window tells us of it); one that asks, to answer it; a held
    // terminal, to finish its jobs; one no signal reaches. Never a signal-only app, nor a window already gone.
    row.offersShow = app->windowListed && (sent || held || refused || app->activity == APP_ASKING);
    return row;
}

static const SUserChoices::SPressed* pressedFor(const SUserChoices& choices, const CApp* app) {
    const auto it = std::ranges::find_if(choices.pressed, [&](const auto& p) { return p.app.get() == app; });
    return it == choices.pressed.end() ? nullptr : &*it;
}

// The rows of the listed apps, with those of pressed apps that have gone kept in their places.
static void addRows(std::vector<SRowView>& rows, const SViewInput& in) {
    const auto& pressed = in.choices.pressed;
    const bool  gone    = std::ranges::any_of(pressed, [&](const auto& p) { return !tracked(in.apps, p.app); });
    if (!gone) {
        for (const auto& app : in.apps)
            rows.push_back(rowOf(app, pressedFor(in.choices, app.get()), in.looks));
        return;
    }
    std::unordered_set<const CApp*> due;
    for (const auto& app : in.apps)
        due.insert(app.get());
    for (const auto& p : pressed)
        due.insert(p.app.get());
    const auto add = [&](const Memory::CSharedPointer<CApp>& app) {
        if (app && due.erase(app.get())) rows.push_back(rowOf(app, pressedFor(in.choices, app.get()), in.looks));
    };
    for (const auto& weak : in.order)
        add(weak.lock());
    // Whatever the order does not know comes last.
    for (const auto& app : in.apps)
        add(app);
    for (const auto& p : pressed)
        add(p.app);
}

int secondsLeft(std::chrono::steady_clock::time_point deadline, std::chrono::steady_clock::time_point now) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - now);
    return static_cast<int>(std::max<std::chrono::seconds::rep>(0, left.count()));
}

// What holds the power off up: who, why, and what it blocks; nothing to press (only its owner can let go).
static SRowView inhibitorRow(const Power::SInhibitor& inhibitor, Power::eAction then) {
    return {{.appClass  = inhibitor.who.empty() ? fmt::format("Process {}", inhibitor.pid) : inhibitor.who,
             .title     = inhibitor.why,
             .icon      = ROW_ICON_INITIAL,
             .stateText = then == Power::eAction::REBOOT ? "blocks reboot" : "blocks power off"},
            {}};
}

// A place for icons in every row once some row has its icon; none at all while no row has one, so that a
// list without icons keeps its texts at the frame's left.
static void placeIcons(std::vector<SRowView>& rows) {
    if (std::ranges::none_of(rows, [](const SRowView& r) { return r.icon == ROW_ICON_PICTURE; }))
        for (auto& row : rows)
            row.icon = ROW_ICON_NONE;
}

namespace {
    // Fixed-size values by their bytes, texts by their length and bytes: no two different inputs write the same.
    class CKeyWriter {
    public:
        explicit CKeyWriter(std::string& key) : m_key(key) { m_key.clear(); }

        template <typename T>
        requires std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_pointer_v<T>
        void add(T value) { m_key.append(reinterpret_cast<const char*>(&value), sizeof value); }
        void add(std::string_view text) {
            add(text.size());
            m_key.append(text);
        }

    private:
        std::string& m_key;
    };
}

void writeViewKey(const SViewInput& in, std::string& key) {
    CKeyWriter write(key);
    // What rowOf, stateTextOf, faceOf and the names read of each app.
    write.add(in.apps.size());
    for (const auto& app : in.apps) {
        write.add(app.get());
        write.add(app->activity);
        write.add(app->signalRefusal);
        write.add(app->kind);
        write.add(app->windowListed);
        write.add(app->hasPid());
        write.add(app->address.empty());
        write.add(app->pid);
        write.add(app->appClass);
        write.add(app->title);
        write.add(app->question);
        write.add(app->jobs.size());
        for (const auto& job : app->jobs)
            write.add(job.name);
    }
    const auto& choices = in.choices;
    write.add(choices.sentAway.size());
    for (const auto& s : choices.sentAway) {
        write.add(s.app.lock().get());
        write.add(s.question);
    }
    write.add(choices.steppedAside.size());
    for (const auto& weak : choices.steppedAside)
        write.add(weak.lock().get());
    write.add(choices.atTheApps);
    write.add(choices.pressed.size());
    for (const auto& p : choices.pressed) {
        write.add(p.app.get());
        write.add(p.forceQuit);
    }
    // Set once, when the overlay starts; its weak pointers expire only with apps that are no longer listed.
    write.add(in.order.size());
    write.add(in.inhibitors.size());
    for (const auto& inhibitor : in.inhibitors) {
        write.add(inhibitor.who);
        write.add(inhibitor.pid);
        write.add(inhibitor.why);
    }
    write.add(in.then);
    write.add(in.looks);
    write.add(in.looks ? in.looks->revision() : 0);
    write.add(in.lastQuestion.has_value());
    if (in.lastQuestion) {
        write.add(in.lastQuestion->face.kind);
        write.add(in.lastQuestion->face.barLine);
        write.add(in.now - in.lastQuestion->at < QUESTION_HOLD);
    }
    write.add(in.forceQuitAt.has_value());
    if (in.forceQuitAt) write.add(secondsLeft(*in.forceQuitAt, in.now));
}

SView makeView(const SViewInput& in) {
    SView view;
    view.face = faceOf(in.apps, in.choices, in.looks, view.asked);
    // No question listed any more, a moment after one was: its bar stays a while. Not where one still is
    // (the user sent it away: the list is what was asked for).
    if (view.face.kind == FACE_FULL && in.lastQuestion && in.now - in.lastQuestion->at < QUESTION_HOLD &&
        std::ranges::none_of(in.apps, [](const auto& app) { return app->activity == APP_ASKING; }))
        view.face = in.lastQuestion->face;
    view.rows.reserve(in.inhibitors.size() + in.apps.size() + in.choices.pressed.size());
    for (const auto& inhibitor : in.inhibitors)
        view.rows.push_back(inhibitorRow(inhibitor, in.then));
    addRows(view.rows, in);
    placeIcons(view.rows);
    if (in.forceQuitAt) view.countdown = fmt::format("Force quit in {} s", secondsLeft(*in.forceQuitAt, in.now));
    // Only what blocks the power off is left: the usual words about apps and force quitting no longer hold.
    // No text of logind's here: this is markup.
    if (in.apps.empty() && !in.inhibitors.empty())
        view.waiting = fmt::format("Every app has closed. The {} waits for what the list names.\n<i>It follows once they are done; Cancel "
                                   "keeps the session.</i>",
                                   in.then == Power::eAction::REBOOT ? "reboot" : "power off");
    return view;
}
