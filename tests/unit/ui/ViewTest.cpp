// SPDX-License-Identifier: MIT
// The view alone: which face, what the bar says, what each row says and offers, and the countdown, from
// apps and choices made up in the test. No backend, no stand-in.

#include "ui/View.hpp"
#include "ui/AppLooks.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

using Zorbutils::Memory::CSharedPointer;
using Zorbutils::Memory::makeShared;
using namespace std::chrono_literals;

namespace {
    struct SAppCase {
        const char*              appClass;
        const char*              title;
        eAppActivity             activity   = APP_CLOSING;
        const char*              question   = "";
        uint32_t                 recloses   = 0;
        bool                     hasPid     = true;
        bool                     signalOnly = false;
        bool                     listed     = true;  // a window app's window is in the compositor's list
        std::vector<const char*> jobs       = {};    // what holds it (APP_HELD)
        bool                     ownProcess = false; // another process than the other apps' (which all share one)
        eSignalRefusal           refusal    = SIGNAL_REACHES;
    };

    CSharedPointer<CApp> makeApp(const SAppCase& c) {
        // Our own pid names a live process; nothing here signals it.
        const KorvaneIPC::SClientRecord record{.address    = fmt::format("0x{}", c.appClass),
                                               .title      = c.title,
                                               .appClass   = c.appClass,
                                               .pid        = !c.hasPid      ? -1
                                                             : c.ownProcess ? getppid()
                                                                            : getpid(),
                                               .signalOnly = c.signalOnly};
        auto                            app = makeShared<CApp>(record);
        app->activity                       = c.activity;
        app->question                       = c.question;
        app->recloses                       = c.recloses;
        app->windowListed                   = app->windowListed && c.listed;
        for (const char* job : c.jobs)
            app->jobs.push_back({job, {job}});
        app->signalRefusal = c.refusal;
        return app;
    }

    // A row as a line: "class | state text | buttons".
    std::string rowLine(const SRowView& row) {
        // Each label brings its own leading space, so a row without buttons ends right after the
        // second bar, as in "b | force quit |". The order of the buttons is fixed here and says
        // nothing about their order on screen.
        return fmt::format("{} | {} |{}{}{}", row.appClass, row.stateText, row.offersShow ? " Show" : "", row.offersClose ? " Close" : "",
                           row.offersForceQuit ? " Force quit" : "");
    }

    // The choices name apps by index because the CApp objects exist only once the test body has
    // made them. An index counts from 0 in the apps of the same case and must lie within them:
    // {{8, 9}} in "row_buttons" sends away "asks" and "asks.bare".
    struct SChoiceCase {
        std::vector<size_t> sentAway     = {};    // apps whose question of now was sent away
        std::vector<size_t> steppedAside = {};    // apps the user stepped aside for
        bool                atTheApps    = false; // through the veil
    };

    // An empty barLine is itself an expectation: the full face, with no bar text. Empty rows mean
    // that the rows are not compared, so a case cannot demand a view without rows this way.
    struct SViewCase {
        const char*              name;
        std::vector<SAppCase>    apps;
        SChoiceCase              choices;
        const char*              barLine; // empty: the full face
        std::vector<std::string> rows = {};
    };

    void PrintTo(const SViewCase& c, std::ostream* out) {
        *out << c.name;
    }

    class CViewFaces : public testing::TestWithParam<SViewCase> {};
} // namespace

// Builds the apps, resolves the indexes of the case into choices about those very objects, and
// makes one view from them. Face and bar line are checked in every case, the rows only where the
// case lists them.
TEST_P(CViewFaces, FaceAndRowsFollowTheAppsAndTheChoices) {
    const auto&                       c = GetParam();
    std::vector<CSharedPointer<CApp>> apps;
    for (const auto& a : c.apps)
        apps.push_back(makeApp(a));
    SUserChoices choices;
    // A question is sent away together with its text, taken from the app as it is now, so the
    // choice matches what the app is asking.
    for (const size_t i : c.choices.sentAway)
        choices.sentAway.push_back({apps[i], apps[i]->question});
    for (const size_t i : c.choices.steppedAside)
        choices.steppedAside.push_back(apps[i]);
    choices.atTheApps = c.choices.atTheApps;

    // No forceQuitAt is given, which is why no countdown may appear below. The time can stay at
    // zero because these choices hold no pressed rows.
    const auto view = makeView({.apps = apps, .choices = choices, .now = {}});
    EXPECT_EQ(view.face.kind, *c.barLine ? FACE_BAR : FACE_FULL);
    EXPECT_EQ(view.face.barLine, c.barLine);
    EXPECT_FALSE(view.countdown);
    if (c.rows.empty()) return;
    std::vector<std::string> rows;
    for (const auto& row : view.rows)
        rows.push_back(rowLine(row));
    EXPECT_EQ(rows, c.rows);
    // Equal text does not prove that a row is tied to the right app, so the pointer behind each
    // row is compared too. Without an order passed to makeView, rows come in the order of the
    // apps.
    for (size_t i = 0; i < apps.size(); ++i)
        EXPECT_EQ(view.rows[i].app.lock(), apps[i]) << "each row acts on its own app";
}

INSTANTIATE_TEST_SUITE_P(
    View, CViewFaces,
    testing::Values(
        SViewCase{"nothing_asked",
                  {{"a", "one"}, {"b", "two", APP_SIGTERM_SENT}},
                  {},
                  "",
                  {"a | closing | Show Force quit", "b | SIGTERM sent | Force quit"}},
        // Every state text, and which buttons go with it: "Show" wherever a window's close request was sent.
        SViewCase{"row_buttons",
                  {{"untouched", "", APP_UNTOUCHED},
                   {"closing", "t", APP_CLOSING},
                   {"gone", "t", APP_CLOSING, "", 0, true, false, false},
                   {"again", "t", APP_ASKED_AGAIN, "", 1},
                   {"nopid", "t", APP_ASKED_AGAIN, "", 2, false},
                   {"term", "t", APP_SIGTERM_SENT, "", 3},
                   {"layer", "", APP_SIGTERM_SENT, "", 3, true, true},
                   {"kept", "t", APP_KEPT_OPEN, "Save?", 2},
                   {"asks", "t", APP_ASKING, "Save?", 2},
                   {"asks.bare", "t", APP_ASKING, "BARE", 2},
                   {"held", "~", APP_HELD, "", 0, true, false, true, {"vim notes.txt"}},
                   {"held.too", "~", APP_HELD},
                   {"held.two", "~", APP_HELD, "", 0, true, false, true, {"vim notes.txt", "sleep 300"}, true},
                   {"held.gone", "~", APP_HELD, "", 0, true, false, false, {"make"}, true}},
                  {{8, 9}},
                  "",
                  {"untouched |  | Force quit", "closing | closing | Show Force quit", "gone | closing | Force quit",
                   "again | asked again | Show Force quit", "nopid | asked again | Show", "term | SIGTERM sent | Force quit",
                   "layer | SIGTERM sent | Force quit", "kept | kept open | Close Force quit", "asks | asks: Save? | Show Force quit",
                   "asks.bare | asks | Show Force quit", "held | running vim notes.txt | Show Close Force quit",
                   "held.too | waiting for its jobs | Show Close Force quit",
                   "held.two | running vim notes.txt and 1 more | Show Close Force quit", "held.gone | running make | Close Force quit"}},
        // No signal reaches its process: the row says why, and what the compositor can still do stays (a
        // window's Close and Show); a question says more than that.
        SViewCase{"signals_refused",
                  {{"perm", "t", APP_SIGTERM_SENT, "", 0, true, false, true, {}, false, SIGNAL_NOT_OURS},
                   {"gone", "t", APP_CLOSING, "", 0, true, false, true, {}, false, SIGNAL_GONE},
                   {"unlisted", "t", APP_CLOSING, "", 0, true, false, false, {}, false, SIGNAL_GONE},
                   {"layer", "", APP_SIGTERM_SENT, "", 0, true, true, true, {}, false, SIGNAL_NOT_OURS},
                   {"asks", "t", APP_ASKING, "Save?", 0, true, false, true, {}, false, SIGNAL_NOT_OURS}},
                  {{4}},
                  "",
                  {"perm | cannot be signalled: not ours | Show Close", "gone | its process is gone | Show Close",
                   "unlisted | its process is gone | Close", "layer | cannot be signalled: not ours |", "asks | asks: Save? | Show Close"}},
        SViewCase{
            "one_asks_by_title", {{"ed", "notes.txt", APP_ASKING, "Save changes?"}, {"b", "two"}}, {}, "notes.txt asks: Save changes?"},
        SViewCase{"one_asks_untitled_by_class", {{"ed", "", APP_ASKING, "Save?"}}, {}, "ed asks: Save?"},
        // A dialog titled with nothing, or with only the app's name, says nothing more than that the app asks.
        SViewCase{"one_asks_saying_nothing", {{"org.example.Ed", "notes.txt", APP_ASKING, ""}}, {}, "notes.txt is asking you something"},
        SViewCase{"one_asks_its_own_name", {{"org.example.Ed", "notes.txt", APP_ASKING, "ed"}}, {}, "notes.txt is asking you something"},
        // A dialog's title counts as the app's name whatever its case: its class, the class's last part, its title.
        SViewCase{"titled_empty",
                  {{"org.example.TextEditor", "notes.txt - Text Editor", APP_ASKING, ""}},
                  {},
                  "notes.txt - Text Editor is asking you something",
                  {"org.example.TextEditor | asks | Show Force quit"}},
        SViewCase{"titled_class",
                  {{"org.example.TextEditor", "notes.txt - Text Editor", APP_ASKING, "org.example.texteditor"}},
                  {},
                  "notes.txt - Text Editor is asking you something",
                  {"org.example.TextEditor | asks | Show Force quit"}},
        SViewCase{"titled_class_last_part",
                  {{"org.example.TextEditor", "notes.txt - Text Editor", APP_ASKING, "TEXTEDITOR"}},
                  {},
                  "notes.txt - Text Editor is asking you something",
                  {"org.example.TextEditor | asks | Show Force quit"}},
        SViewCase{"titled_window_title",
                  {{"org.example.TextEditor", "notes.txt - Text Editor", APP_ASKING, "Notes.txt - text editor"}},
                  {},
                  "notes.txt - Text Editor is asking you something",
                  {"org.example.TextEditor | asks | Show Force quit"}},
        SViewCase{"titled_question",
                  {{"org.example.TextEditor", "notes.txt - Text Editor", APP_ASKING, "Save changes?"}},
                  {},
                  "notes.txt - Text Editor asks: Save changes?",
                  {"org.example.TextEditor | asks: Save changes? | Show Force quit"}},
        SViewCase{"titled_inner_class_part",
                  {{"org.example.TextEditor", "notes.txt - Text Editor", APP_ASKING, "example"}},
                  {},
                  "notes.txt - Text Editor asks: example",
                  {"org.example.TextEditor | asks: example | Show Force quit"}},
        SViewCase{"titled_class_part_and_blank",
                  {{"org.example.TextEditor", "notes.txt - Text Editor", APP_ASKING, "TextEditor "}},
                  {},
                  "notes.txt - Text Editor asks: TextEditor ",
                  {"org.example.TextEditor | asks: TextEditor  | Show Force quit"}},
        SViewCase{"two_ask", {{"a", "one", APP_ASKING, "Q1"}, {"b", "two", APP_ASKING, "Q2"}}, {}, "2 apps are asking you something"},
        SViewCase{"all_sent_away", {{"a", "one", APP_ASKING, "Q1"}, {"b", "two", APP_ASKING, "Q2"}}, {{0, 1}}, ""},
        // One question still unanswered: the bar counts every asking app, the sent-away one too.
        SViewCase{"one_of_two_sent_away",
                  {{"a", "one", APP_ASKING, "Q1"}, {"b", "two", APP_ASKING, "Q2"}},
                  {{0}},
                  "2 apps are asking you something"},
        SViewCase{"stepped_aside_one",
                  {{"a", "one", APP_ASKED_AGAIN, "", 1}, {"b", "", APP_ASKED_AGAIN, "", 1}},
                  {{}, {1}},
                  "b has not closed yet"},
        SViewCase{"stepped_aside_two",
                  {{"a", "one", APP_ASKED_AGAIN, "", 1}, {"b", "", APP_ASKED_AGAIN, "", 1}},
                  {{}, {0, 1}},
                  "2 apps have not closed yet"},
        // A terminal held for its jobs: the bar names them, also from another window of the same process.
        SViewCase{"stepped_aside_held",
                  {{"foot", "~", APP_HELD, "", 0, true, false, true, {"vim notes.txt"}},
                   {"b", "", APP_ASKED_AGAIN, "", 1, true, false, true, {}, true}},
                  {{}, {0}},
                  "foot is running vim notes.txt"},
        SViewCase{"stepped_aside_held_second_window",
                  {{"foot", "a", APP_HELD, "", 0, true, false, true, {"vim notes.txt", "top"}}, {"foot", "b", APP_HELD}},
                  {{}, {1}},
                  "foot is running vim notes.txt and 1 more"},
        // Through the veil: to every app still open.
        SViewCase{"at_the_apps_one", {{"a", "one", APP_ASKED_AGAIN, "", 1}}, {{}, {}, true}, "one has not closed yet"},
        SViewCase{"at_the_apps_all", {{"a", "one"}, {"b", "", APP_SIGTERM_SENT}}, {{}, {}, true}, "2 apps have not closed yet"},
        SViewCase{"at_the_apps_asked", {{"a", "one", APP_ASKING, "Q1"}, {"b", "two"}}, {{0}, {}, true}, "one asks: Q1"},
        // A question outranks a step-aside, even one sent away.
        SViewCase{
            "asking_beats_aside", {{"a", "one", APP_ASKING, "Q1"}, {"b", "two", APP_ASKED_AGAIN, "", 1}}, {{0}, {1}}, "one asks: Q1"}),
    [](const auto& info) { return std::string(info.param.name); });

// The bar a question brought up stays for a second once no question is listed, so that a window that comes
// and goes does not flip the face; not where a question is still listed but sent away, nor past the second.
TEST(View, AQuestionsBarStaysASecondAfterIt) {
    const SFace asked{FACE_BAR, "notes asks: Save?"};
    const auto  at = std::chrono::steady_clock::time_point{} + 10s;
    const struct {
        const char*               name;
        SAppCase                  app;
        bool                      sentAway;
        std::chrono::milliseconds since; // the last view that listed a question; negative: none
        std::string_view          barLine;
        bool                      askedNow;
    } cases[] = {
        {"gone_a_moment_ago", {"ed", "notes", APP_KEPT_OPEN, "Save?"}, false, 150ms, "notes asks: Save?", false},
        {"gone_almost_a_second_ago", {"ed", "notes", APP_CLOSING}, false, 999ms, "notes asks: Save?", false},
        {"gone_a_second_ago", {"ed", "notes", APP_KEPT_OPEN, "Save?"}, false, 1000ms, "", false},
        {"never_asked", {"ed", "notes", APP_CLOSING}, false, -1ms, "", false},
        {"sent_away", {"ed", "notes", APP_ASKING, "Save?"}, true, 150ms, "", false},
        {"asks_again", {"ed", "notes", APP_ASKING, "Save as?"}, false, 150ms, "notes asks: Save as?", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<CSharedPointer<CApp>> apps{makeApp(c.app)};
        SUserChoices                            choices;
        if (c.sentAway) choices.sentAway.push_back({apps[0], apps[0]->question});
        std::optional<SQuestionShown> last;
        if (c.since >= 0ms) last = SQuestionShown{.face = asked, .at = at - c.since};
        const auto view = makeView({.apps = apps, .choices = choices, .now = at, .lastQuestion = last});
        EXPECT_EQ(view.face.kind, c.barLine.empty() ? FACE_FULL : FACE_BAR);
        EXPECT_EQ(view.face.barLine, c.barLine);
        EXPECT_EQ(view.asked, c.askedNow);
    }
}

// A Force quit that could not be delivered changed nothing: once the press's hold is over the row is itself
// again, saying why, where one that was delivered keeps saying "force quit" for as long as its app stays.
TEST(View, AnUndeliveredForceQuitGivesTheRowBackItsButtons) {
    for (const auto refusal : {SIGNAL_REACHES, SIGNAL_NOT_OURS, SIGNAL_GONE}) {
        SCOPED_TRACE(static_cast<int>(refusal));
        const std::vector<CSharedPointer<CApp>> apps{makeApp({"ed", "t", APP_CLOSING, "", 0, true, false, true, {}, false, refusal})};
        SUserChoices                            choices;
        choices.pressed.push_back({.app = apps[0], .at = {}, .forceQuit = true});
        const auto now = std::chrono::steady_clock::time_point{} + ROW_HOLD;
        forgetSpentChoices(choices, apps, now);
        const auto rows = makeView({.apps = apps, .choices = choices, .now = now}).rows;
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rowLine(rows[0]), refusal == SIGNAL_REACHES ? "ed | force quit |"
                                    : refusal == SIGNAL_GONE  ? "ed | its process is gone | Show Close"
                                                              : "ed | cannot be signalled: not ours | Show Close");
    }
}

// Choices that no longer hold are forgotten, so that the same question asked again later brings the bar back.
TEST(View, SpentChoicesAreForgotten) {
    auto                              editor = makeApp({"ed", "notes", APP_ASKING, "Save?"});
    auto                              other  = makeApp({"b", "two", APP_ASKED_AGAIN, "", 1});
    // Both apps are also held by the locals above. Taking one out of this list later therefore
    // leaves the object alive, and only its absence from the list can end a choice about it.
    std::vector<CSharedPointer<CApp>> apps{editor, other};
    SUserChoices                      choices{.sentAway = {{editor, "Save?"}}, .steppedAside = {}, .pressed = {}};
    // Forgets first and views afterwards, so a spent choice cannot affect the face of the same
    // call. Everything is captured by reference: each call sees the changes made since the one
    // before, and may itself shorten the choices.
    const auto                        face = [&] {
        forgetSpentChoices(choices, apps, {});
        return makeView({.apps = apps, .choices = choices, .now = {}}).face.barLine;
    };
    EXPECT_EQ(face(), "");
    editor->question = "Save as?";
    EXPECT_EQ(face(), "notes asks: Save as?") << "another question is new";
    EXPECT_TRUE(choices.sentAway.empty());

    choices.sentAway.push_back({editor, "Save as?"});
    editor->activity = APP_KEPT_OPEN;
    // This call matters beyond its result: it is the moment when the choice is dropped, because
    // the app is not asking. Without it the app would go from asking to asking with the same text,
    // and the choice would still hold.
    EXPECT_EQ(face(), "");
    editor->activity = APP_ASKING;
    EXPECT_EQ(face(), "notes asks: Save as?") << "asked again after an answer";

    // The question is sent away again, so the bar expected next is brought back by the step-aside
    // alone, though its text is about the editor.
    choices.sentAway.push_back({editor, "Save as?"});
    choices.steppedAside.push_back(other);
    EXPECT_EQ(face(), "notes asks: Save as?") << "stepped aside, the bar names the question";
    apps.pop_back();
    EXPECT_EQ(face(), "");
    EXPECT_TRUE(choices.steppedAside.empty()) << "the step-aside ends with its app";
    // Only the step-aside was spent. The editor still asks "Save as?", so that choice stays and
    // keeps the full face.
    EXPECT_EQ(choices.sentAway.size(), 1u);
}

// The current time stays fixed and the deadline moves around it. No apps are needed: the countdown
// depends on the two times.
TEST(View, CountdownRoundsUpAndStopsAtZero) {
    const auto                              start = std::chrono::steady_clock::time_point{} + 100s;
    const std::vector<CSharedPointer<CApp>> none;
    const SUserChoices                      choices;
    // Any started second counts as a whole one: 29001 ms still reads 30 s, exactly 29 s reads 29,
    // and 1 ms reads 1. Zero is shown only once the deadline is reached, and a deadline 5 s in the
    // past stays at 0 instead of going negative.
    const struct {
        std::chrono::milliseconds left;
        const char*               text;
    } cases[] = {{30s, "Force quit in 30 s"}, {29'001ms, "Force quit in 30 s"}, {29s, "Force quit in 29 s"},
                 {1ms, "Force quit in 1 s"},  {0ms, "Force quit in 0 s"},       {-5s, "Force quit in 0 s"}};
    for (const auto& c : cases) {
        const auto view = makeView({.apps = none, .choices = choices, .now = start, .forceQuitAt = start + c.left});
        // Comparing with a filled optional also demands that the countdown is there at all, even
        // at and after the deadline.
        EXPECT_EQ(view.countdown, std::optional<std::string>(c.text)) << c.left.count() << " ms";
    }
}

// A pressed row's "Force quit" or "Close" keeps the row in its place without buttons until the app is gone
// and a second has passed, so that the next row's buttons never move under a pointer that just pressed.
TEST(View, APressedRowHoldsItsPlace) {
    // The two buttons differ once the second is over. A force-quit row whose app is still listed
    // stays without buttons, even after 5000 ms, while a closed row gets its buttons back at 1000
    // ms. If the app is gone, both rows disappear at exactly 1000 ms; at 999 ms the row is still
    // held.
    const struct {
        bool                      forceQuit;
        std::chrono::milliseconds after;
        bool                      gone; // the app has left the list meanwhile
        std::vector<std::string>  rows;
    } cases[] = {
        {true, 150ms, false, {"a | asked again | Show Force quit", "b | force quit |", "c | closing | Show Force quit"}},
        {true, 400ms, true, {"a | asked again | Show Force quit", "b | force quit |", "c | closing | Show Force quit"}},
        {true, 999ms, true, {"a | asked again | Show Force quit", "b | force quit |", "c | closing | Show Force quit"}},
        {true, 1000ms, true, {"a | asked again | Show Force quit", "c | closing | Show Force quit"}},
        {true, 5000ms, false, {"a | asked again | Show Force quit", "b | force quit |", "c | closing | Show Force quit"}},
        {false, 150ms, false, {"a | asked again | Show Force quit", "b | closing |", "c | closing | Show Force quit"}},
        {false, 400ms, true, {"a | asked again | Show Force quit", "b | closing |", "c | closing | Show Force quit"}},
        {false, 1000ms, true, {"a | asked again | Show Force quit", "c | closing | Show Force quit"}},
        {false, 1000ms, false, {"a | asked again | Show Force quit", "b | closing | Show Force quit", "c | closing | Show Force quit"}},
    };
    const auto pressedAt = std::chrono::steady_clock::time_point{} + 10s;
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} after {} ms, {}", c.forceQuit ? "force quit" : "close", c.after.count(), c.gone ? "gone" : "listed"));
        // The pressed app sits in the middle, so a row lost too early would show as "c" moving up.
        std::vector<CSharedPointer<CApp>> apps{makeApp({"a", "one", APP_ASKED_AGAIN, "", 1}), makeApp({"b", "two", APP_CLOSING}),
                                               makeApp({"c", "three"})};
        // Taken before the erase below, so "b" keeps its place between "a" and "c" here even when
        // it has left the list.
        const std::vector<Zorbutils::Memory::CWeakPointer<CApp>> order(apps.begin(), apps.end());
        SUserChoices                                             choices;
        choices.pressed.push_back({.app = apps[1], .at = pressedAt, .forceQuit = c.forceQuit});
        // From here on "b" can reach the view only through the pressed choice and the order.
        if (c.gone) apps.erase(apps.begin() + 1);

        const auto now = pressedAt + c.after;
        // The same time goes to both calls, so that they judge the age of the press alike.
        forgetSpentChoices(choices, apps, now);
        const auto               view = makeView({.apps = apps, .choices = choices, .now = now, .order = order});
        std::vector<std::string> rows;
        for (const auto& row : view.rows)
            rows.push_back(rowLine(row));
        EXPECT_EQ(rows, c.rows);
    }
}

// A power off's block inhibitors lead the list: who, why and what they block, with nothing to press, whatever the
// apps do; with every app gone, stepping aside has nothing left to show, and the message says what is awaited.
TEST(View, InhibitorRowsLeadTheListWithNoButton) {
    const std::vector<Power::SInhibitor> held = {{"shutdown:sleep", "Software Updates", "Installing updates", "block", 0, 41},
                                                 {"shutdown", "", "Copying", "block", 1000, 42}};
    const struct {
        const char*              name;
        std::vector<SAppCase>    apps;
        Power::eAction           then;
        bool                     atTheApps;
        std::vector<std::string> rows;              // "who / why | state |buttons"
        const char*              waiting = nullptr; // the message under the heading; null: the usual one
    } cases[] = {
        {"with_apps",
         {{"ed", "notes"}},
         Power::eAction::POWER_OFF,
         false,
         {"Software Updates / Installing updates | blocks power off |", "Process 42 / Copying | blocks power off |",
          "ed / notes | closing | Show Force quit"}},
        {"alone",
         {},
         Power::eAction::REBOOT,
         false,
         {"Software Updates / Installing updates | blocks reboot |", "Process 42 / Copying | blocks reboot |"},
         "Every app has closed. The reboot waits for what the list names.\n<i>It follows once they are done; Cancel keeps the "
         "session.</i>"},
        {"alone_at_the_apps",
         {},
         Power::eAction::POWER_OFF,
         true,
         {"Software Updates / Installing updates | blocks power off |", "Process 42 / Copying | blocks power off |"},
         "Every app has closed. The power off waits for what the list names.\n<i>It follows once they are done; Cancel keeps the "
         "session.</i>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CSharedPointer<CApp>> apps;
        for (const auto& a : c.apps)
            apps.push_back(makeApp(a));
        SUserChoices choices;
        choices.atTheApps = c.atTheApps;
        const auto view   = makeView({.apps = apps, .choices = choices, .now = {}, .inhibitors = held, .then = c.then});
        EXPECT_EQ(view.face.kind, FACE_FULL);
        EXPECT_EQ(view.waiting, c.waiting ? std::optional<std::string>(c.waiting) : std::nullopt);
        std::vector<std::string> lines;
        for (const auto& row : view.rows)
            lines.push_back(fmt::format("{} / {} | {} |{}{}{}", row.appClass, row.title, row.stateText, row.offersShow ? " Show" : "",
                                        row.offersClose ? " Close" : "", row.offersForceQuit ? " Force quit" : ""));
        EXPECT_EQ(lines, c.rows);
        for (size_t i = 0; i < held.size(); ++i)
            EXPECT_FALSE(view.rows[i].app.lock()) << "an inhibitor's row acts on no app";
    }
}

// What the lookups found: the rows' names and icons, a place for icons only once one row has its icon, and
// the bar naming an app as its row does.
TEST(View, RowsAndTheBarNameAppsByWhatTheLookupsFound) {
    const auto picture = makeShared<Zorbtoolkit::CPicture>(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 32, 32));
    const auto icon    = [](const SRowView& r) {
        switch (r.icon) {
        case ROW_ICON_NONE:
            return "none";
        case ROW_ICON_EMPTY:
            return "empty";
        case ROW_ICON_PICTURE:
            return "picture";
        case ROW_ICON_INITIAL:
            return "initial";
        }
        return "?";
    };
    const struct {
        const char*              name;
        bool                     withPicture;
        std::vector<std::string> rows; // "shown name | icon"
        const char*              barLine;
    } cases[] = {
        // One icon: every row keeps the place; an app known without an icon gets its initial, one not looked
        // up yet an empty place.
        {"one_icon", true, {"Text Editor | picture", "Terminal | initial", "web | empty"}, "Text Editor asks: Save?"},
        // No icon anywhere: the rows are as they were before any lookup.
        {"no_icon", false, {"Text Editor | none", "Terminal | none", "web | none"}, "Text Editor asks: Save?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CAppLooks looks({.icons = true, .iconTheme = {}});
        looks.learn("ed", {.name = "Text Editor", .icon = c.withPicture ? picture : nullptr});
        looks.learn("term", {.name = "Terminal", .icon = nullptr});
        const std::vector<CSharedPointer<CApp>> apps{makeApp({"ed", "notes.txt - Text Editor", APP_ASKING, "Save?"}),
                                                     makeApp({"term", "~"}), makeApp({"web", "News"})};
        SUserChoices                            choices;
        const auto                              view = makeView({.apps = apps, .choices = choices, .now = {}, .looks = &looks});
        std::vector<std::string>                rows;
        for (const auto& row : view.rows)
            rows.push_back(fmt::format("{} | {}", row.name.empty() ? row.appClass : row.name, icon(row)));
        EXPECT_EQ(rows, c.rows);
        EXPECT_EQ(view.face.barLine, c.barLine);
        EXPECT_EQ(view.rows[0].picture, c.withPicture ? picture : nullptr);
    }
    // Nothing looked up: the bar names the app by its window's title, as before.
    SUserChoices                            choices;
    const std::vector<CSharedPointer<CApp>> apps{makeApp({"ed", "notes.txt - Text Editor", APP_ASKING, "Save?"})};
    EXPECT_EQ(makeView({.apps = apps, .choices = choices, .now = {}}).face.barLine, "notes.txt - Text Editor asks: Save?");
}

// The key of the view's inputs: whatever changes the view changes the key (the controller skips building a view
// whose key is that of the view shown), and the passing of time that changes nothing on the screen leaves it.
TEST(View, EveryChangeThatChangesTheViewChangesItsKey) {
    struct SWorld {
        std::vector<CSharedPointer<CApp>>     apps;
        SUserChoices                          choices;
        std::vector<Power::SInhibitor>        inhibitors{{"shutdown", "Software Updates", "Installing updates", "block", 0, 41}};
        Power::eAction                        then  = Power::eAction::POWER_OFF;
        std::unique_ptr<CAppLooks>            looks = std::make_unique<CAppLooks>(CAppLooks::SOptions{.icons = true, .iconTheme = {}});
        std::chrono::steady_clock::time_point now   = std::chrono::steady_clock::time_point{} + 100s;
        std::optional<std::chrono::steady_clock::time_point> forceQuitAt = now + 10s;
        std::optional<SQuestionShown>                        lastQuestion;

        SWorld() {
            apps = {makeApp({"ed", "notes.txt", APP_ASKING, "Save changes?"}),
                    makeApp({"term", "~", APP_HELD, "", 0, true, false, true, {"vim notes.txt"}}), makeApp({"web", "News"}),
                    makeApp({"mail", "Inbox", APP_ASKED_AGAIN})};
            looks->learn("ed", {.name = "Text Editor", .icon = nullptr});
        }
        SViewInput input() const {
            return {.apps         = apps,
                    .choices      = choices,
                    .now          = now,
                    .forceQuitAt  = forceQuitAt,
                    .inhibitors   = inhibitors,
                    .then         = then,
                    .looks        = looks.get(),
                    .lastQuestion = lastQuestion};
        }
    };
    const auto app = [](SWorld& w, std::string_view appClass) -> CApp& {
        return **std::ranges::find_if(w.apps, [&](const auto& a) { return a->appClass == appClass; });
    };
    const auto noQuestion = [&](SWorld& w) {
        app(w, "ed").activity = APP_CLOSING;
        w.lastQuestion        = SQuestionShown{.face = {FACE_BAR, "Text Editor asks: Save changes?"}, .at = w.now};
        w.forceQuitAt.reset(); // its seconds change with the time, too
    };
    const struct {
        const char*                  name;
        std::function<void(SWorld&)> prepare; // the world before, where the plain one does not show the change
        std::function<void(SWorld&)> change;
    } cases[] = {
        {"title", {}, [&](SWorld& w) { app(w, "web").title = "Weather"; }},
        {"class", {}, [&](SWorld& w) { app(w, "web").appClass = "browser"; }},
        {"activity", {}, [&](SWorld& w) { app(w, "web").activity = APP_SIGTERM_SENT; }},
        {"question", {}, [&](SWorld& w) { app(w, "ed").question = "Quit anyway?"; }},
        {"refusal", {}, [&](SWorld& w) { app(w, "web").signalRefusal = SIGNAL_GONE; }},
        {"window_gone", {}, [&](SWorld& w) { app(w, "web").windowListed = false; }},
        {"job", {}, [&](SWorld& w) { app(w, "term").jobs.front().name = "vim todo.txt"; }},
        {"second_job",
         {},
         [&](SWorld& w) {
             app(w, "term").jobs.push_back({"sleep 300", {"sleep", "300"}});
         }},
        {"app_gone", {}, [&](SWorld& w) { w.apps.pop_back(); }},
        {"app_added",
         {},
         [&](SWorld& w) {
             w.apps.push_back(makeApp({"calc", "Sheet 1"}));
         }},
        {"app_replaced",
         {},
         [&](SWorld& w) {
             w.apps[2] = makeApp({"web", "News"});
         }},
        {"apps_reordered", {}, [&](SWorld& w) { std::swap(w.apps[2], w.apps[3]); }},
        {"question_sent_away",
         {},
         [&](SWorld& w) {
             w.choices.sentAway.push_back({w.apps[0], "Save changes?"});
         }},
        {"stepped_aside",
         [&](SWorld& w) {
             w.choices.sentAway.push_back({w.apps[0], "Save changes?"});
         },
         [&](SWorld& w) { w.choices.steppedAside.push_back(w.apps[2]); }},
        {"at_the_apps",
         [&](SWorld& w) {
             w.choices.sentAway.push_back({w.apps[0], "Save changes?"});
         },
         [&](SWorld& w) { w.choices.atTheApps = true; }},
        {"pressed",
         {},
         [&](SWorld& w) {
             w.choices.pressed.push_back({w.apps[2], w.now, false});
         }},
        {"pressed_force_quit",
         [&](SWorld& w) {
             w.choices.pressed.push_back({w.apps[2], w.now, false});
         },
         [&](SWorld& w) { w.choices.pressed.back().forceQuit = true; }},
        {"inhibitor_who", {}, [&](SWorld& w) { w.inhibitors[0].who = "Backup"; }},
        {"inhibitor_why", {}, [&](SWorld& w) { w.inhibitors[0].why = "Copying"; }},
        {"inhibitor_pid", [&](SWorld& w) { w.inhibitors[0].who = ""; }, [&](SWorld& w) { w.inhibitors[0].pid = 42; }},
        {"inhibitor_gone", {}, [&](SWorld& w) { w.inhibitors.clear(); }},
        {"then", {}, [&](SWorld& w) { w.then = Power::eAction::REBOOT; }},
        {"name_learnt", {}, [&](SWorld& w) { w.looks->learn("web", {.name = "Web Browser", .icon = nullptr}); }},
        {"countdown_second", {}, [&](SWorld& w) { w.now += 1s; }},
        {"countdown_set", [&](SWorld& w) { w.forceQuitAt.reset(); }, [&](SWorld& w) { w.forceQuitAt = w.now + 5s; }},
        {"question_hold_over", noQuestion, [&](SWorld& w) { w.now += QUESTION_HOLD; }},
        {"question_bar_line", noQuestion, [&](SWorld& w) { w.lastQuestion->face.barLine = "Mail asks: Send?"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SWorld w;
        if (c.prepare) c.prepare(w);
        forgetSpentChoices(w.choices, w.apps, w.now);
        std::string before, after;
        writeViewKey(w.input(), before);
        const SView shown = makeView(w.input());
        c.change(w);
        forgetSpentChoices(w.choices, w.apps, w.now);
        writeViewKey(w.input(), after);
        ASSERT_NE(makeView(w.input()), shown) << "the case changes nothing on the screen";
        EXPECT_NE(after, before);
    }
    // A moment that changes nothing on the screen: the same key, so no view is built.
    SWorld      w;
    std::string before, after;
    writeViewKey(w.input(), before);
    w.now += 300ms;
    writeViewKey(w.input(), after);
    EXPECT_EQ(after, before);
}
