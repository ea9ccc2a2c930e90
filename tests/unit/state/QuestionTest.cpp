// SPDX-License-Identifier: MIT
// What each app is doing (closing, asked again, SIGTERM sent, asking, kept open), apps that ask a
// question when told to close, and the rows' own Close and Force quit, over clients texts: a dialog is a
// window of the app's process that no app tracks.

#include "RulesFixture.hpp"

using namespace StateTest;

namespace {
    class StateQuestion : public CRulesTest {
    protected:
        // An editor whose close request opens "Save changes?", beside a window that ignores close requests.
        void SetUp() override {
            CRulesTest::SetUp();
            m_editor   = window("0xed", m_ed.pid(), "notes.txt");
            m_stubborn = window("0x5b", m_other.pid(), "doc", "stubborn");
            m_dialog   = window("0xd1", m_ed.pid(), "Save changes?", "editor");
        }

        size_t askingCount() const {
            return std::ranges::count_if(m_state.apps, [](const auto& app) { return app->activity == APP_ASKING; });
        }

        CIdleChild  m_ed, m_other;
        std::string m_editor, m_stubborn, m_dialog;
    };
} // namespace

// The close request of init opened the dialog. Listed by one refresh it may still go as it came (an app
// replacing its window); listed by the next one too, it is a question. While it is open no round reaches
// the app, not even in between; the answer decides what follows.
TEST_F(StateQuestion, AQuestionIsNoticedAndItsAnswerDecidesWhatFollows) {
    for (const bool closeApp : {false, true}) {
        SCOPED_TRACE(closeApp ? "close" : "keep");
        restart();
        ASSERT_TRUE(build(clients({m_editor, m_stubborn})));
        const HApp editor = appAt("0xed");
        EXPECT_EQ(editor->activity, APP_CLOSING);
        const auto asking = clients({m_editor, m_stubborn, m_dialog});

        EXPECT_FALSE(refresh(asking)) << "nothing dropped";
        EXPECT_EQ(editor->activity, APP_CLOSING);
        m_state.reexitApps();
        EXPECT_EQ(closesTo("0xed"), 1u) << "listed once, it may be the question: only init's";
        EXPECT_FALSE(refresh(asking)) << "nothing dropped";
        EXPECT_EQ(editor->activity, APP_ASKING);
        EXPECT_EQ(editor->question, "Save changes?");
        EXPECT_EQ(askingCount(), 1u);
        EXPECT_EQ(m_state.apps.size(), 2u) << "the dialog is not tracked";
        for (int round = 0; round < 3; ++round) {
            m_state.reexitApps();
            EXPECT_FALSE(refresh(asking)) << "nothing changed since";
        }
        EXPECT_EQ(closesTo("0xed"), 1u) << "only init's";
        EXPECT_EQ(closesTo("0x5b"), 5u);
        EXPECT_EQ(editor->recloses, 0u);
        EXPECT_EQ(appAt("0x5b")->recloses, 4u);
        EXPECT_EQ(editor->activity, APP_ASKING);

        if (!closeApp) {
            EXPECT_FALSE(refresh(clients({m_editor, m_stubborn}))) << "nothing dropped";
            EXPECT_EQ(editor->question, "Save changes?") << "kept as last seen";
            EXPECT_EQ(askingCount(), 0u);
            EXPECT_EQ(editor->activity, APP_KEPT_OPEN);

            // The next re-close leaves it alone; the other app is asked again as before.
            m_state.reexitApps();
            EXPECT_EQ(closesTo("0xed"), 1u);
            EXPECT_EQ(closesTo("0x5b"), 6u);
            EXPECT_FALSE(refresh(clients({m_editor, m_stubborn}))) << "nothing dropped";
            EXPECT_EQ(editor->activity, APP_KEPT_OPEN);
            EXPECT_EQ(appAt("0x5b")->activity, APP_ASKED_AGAIN);
        } else {
            ::kill(m_ed.pid(), SIGKILL);
            ASSERT_TRUE(m_ed.waitStatus());
            EXPECT_TRUE(refresh(clients({m_stubborn})));
            EXPECT_EQ(askingCount(), 0u);
            EXPECT_EQ(classes(), std::vector<std::string>{"stubborn"});
        }
    }
}

// What each kind of app shows after init, a refresh, a first and a second re-close, with and without dry run.
TEST_F(StateQuestion, EachAppShowsWhatWasDoneToIt) {
    struct SRow {
        const char*  appClass;
        eAppActivity afterInit;
        eAppActivity afterUpdate;
        eAppActivity afterReclose;
        bool         reclosed; // a re-close got through to it
    };
    struct {
        bool              dryRun;
        std::vector<SRow> rows;
    } const cases[] = {
        {false,
         {
             {"stubborn", APP_CLOSING, APP_CLOSING, APP_ASKED_AGAIN, true},
             // Its window goes at the close request, its process stays: the refresh's SIGTERM.
             {"lingers", APP_CLOSING, APP_SIGTERM_SENT, APP_SIGTERM_SENT, false},
             {"panel", APP_SIGTERM_SENT, APP_SIGTERM_SENT, APP_SIGTERM_SENT, true},
             {"kid", APP_SIGTERM_SENT, APP_SIGTERM_SENT, APP_SIGTERM_SENT, true},
         }},
        {true,
         {
             {"stubborn", APP_UNTOUCHED, APP_UNTOUCHED, APP_UNTOUCHED, false},
             {"lingers", APP_UNTOUCHED, APP_UNTOUCHED, APP_UNTOUCHED, false},
             {"panel", APP_UNTOUCHED, APP_UNTOUCHED, APP_UNTOUCHED, false},
             {"kid", APP_UNTOUCHED, APP_UNTOUCHED, APP_UNTOUCHED, false},
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dryRun ? "dry run" : "for real");
        restart();
        // They all outlive SIGTERM, so that every row stays to be looked at.
        CSigtermCounter stubborn, lingers, bar, kid;
        child(kid.pid(), "kid");
        m_state.dryRun = c.dryRun;
        ASSERT_TRUE(build(clients({window("0x5b", stubborn.pid(), "doc", "stubborn"), window("0x11", lingers.pid(), "doc", "lingers")}),
                          layers({layer("0x61", "panel", bar.pid())})));
        const auto activities = [&] {
            std::vector<std::pair<std::string, eAppActivity>> out;
            for (const auto& app : m_state.apps)
                out.emplace_back(app->appClass, app->activity);
            return out;
        };
        const auto expect = [&](eAppActivity SRow::*stage) {
            std::vector<std::pair<std::string, eAppActivity>> out;
            for (const auto& row : c.rows)
                out.emplace_back(row.appClass, row.*stage);
            return out;
        };
        EXPECT_EQ(activities(), expect(&SRow::afterInit));
        const auto left = clients({window("0x5b", stubborn.pid(), "doc", "stubborn")});
        EXPECT_FALSE(refresh(left)) << "nothing is sent within the grace";
        advanceClock(CAppState::WINDOWLESS_GRACE);
        EXPECT_FALSE(refresh(left)) << "nothing dropped";
        EXPECT_EQ(activities(), expect(&SRow::afterUpdate));

        m_state.reexitApps();
        EXPECT_FALSE(refresh(left)) << "nothing dropped";
        m_state.reexitApps();
        EXPECT_FALSE(refresh(left)) << "a second re-close shows nothing new";
        EXPECT_EQ(activities(), expect(&SRow::afterReclose));
        for (size_t i = 0; i < c.rows.size(); ++i)
            EXPECT_EQ(m_state.apps.at(i)->recloses > 0, c.rows[i].reclosed) << c.rows[i].appClass;
    }
}

TEST_F(StateQuestion, CloseAsksAKeptOpenAppOnceMore) {
    ASSERT_TRUE(build(clients({m_editor, m_stubborn})));
    const auto asking = clients({m_editor, m_stubborn, m_dialog});
    const auto quiet  = clients({m_editor, m_stubborn});
    refresh(asking);
    refresh(asking);
    refresh(quiet);
    const HApp editor = appAt("0xed");
    ASSERT_EQ(editor->activity, APP_KEPT_OPEN);

    m_state.closeApp(editor);
    EXPECT_EQ(closesTo("0xed"), 2u);
    EXPECT_EQ(closesTo("0x5b"), 1u) << "only that app";
    EXPECT_EQ(editor->activity, APP_CLOSING);
    // It asks again, this time through another dialog.
    const auto again = clients({m_editor, m_stubborn, window("0xd2", m_ed.pid(), "Save changes?")});
    EXPECT_FALSE(refresh(again)) << "nothing dropped";
    EXPECT_FALSE(refresh(again)) << "nothing dropped";
    EXPECT_EQ(editor->activity, APP_ASKING);
    EXPECT_EQ(editor->question, "Save changes?");
}

TEST_F(StateQuestion, ForceQuitOfOneRowKillsOnlyItsProcess) {
    CIdleChild two;
    ASSERT_TRUE(build(clients({window("0x21", two.pid()), window("0x22", two.pid()), m_stubborn})));

    m_state.killApp(appAt("0x21"));
    EXPECT_EQ(two.terminatingSignal(), SIGKILL);
    EXPECT_EQ(m_other.terminatingSignal(0ms), 0);

    // Its other window goes with it at the next refresh that sees the process gone.
    EXPECT_TRUE(refresh(clients({m_stubborn})));
    EXPECT_EQ(classes(), std::vector<std::string>{"stubborn"});
    EXPECT_EQ(m_other.terminatingSignal(0ms), 0);
}

TEST_F(StateQuestion, RowButtonsInDryRunSendNothing) {
    m_state.dryRun = true;
    ASSERT_TRUE(build(clients({m_editor, m_stubborn})));

    m_state.closeApp(appAt("0xed"));
    m_state.killApp(appAt("0xed"));

    EXPECT_TRUE(m_sent.empty());
    // A signal is sent at once; a process still running a moment later got none.
    EXPECT_EQ(m_ed.terminatingSignal(200ms), 0);
    EXPECT_EQ(appAt("0xed")->activity, APP_UNTOUCHED);
}

// Three windows of one process, two of them asking: the process's questions go to its first app, in
// the order the compositor lists the dialogs.
TEST_F(StateQuestion, AProcessWithSeveralAppsAsksThroughItsFirst) {
    CIdleChild suite;
    const auto plain = window("0xa0", suite.pid()), doc1 = window("0xa1", suite.pid()), doc2 = window("0xa2", suite.pid());
    const auto ask1 = window("0xd1", suite.pid(), "Save doc1?"), ask2 = window("0xd2", suite.pid(), "Save doc2?");
    ASSERT_TRUE(build(clients({plain, doc1, doc2})));
    EXPECT_FALSE(refresh(clients({plain, doc1, doc2, ask1, ask2}))) << "nothing dropped";
    EXPECT_FALSE(refresh(clients({plain, doc1, doc2, ask1, ask2}))) << "nothing dropped";
    EXPECT_EQ(activities(), (std::vector<eAppActivity>{APP_ASKING, APP_CLOSING, APP_CLOSING}));
    EXPECT_EQ(appAt("0xa0")->question, "Save doc1?");
    // While the process asks, none of its windows is closed again.
    m_state.reexitApps();
    EXPECT_EQ(closed(), (std::vector<std::string>{"0xa0", "0xa1", "0xa2"})) << "only init's";

    EXPECT_FALSE(refresh(clients({plain, doc1, doc2, ask2}))) << "nothing dropped";
    EXPECT_EQ(activities(), (std::vector<eAppActivity>{APP_ASKING, APP_CLOSING, APP_CLOSING}));
    EXPECT_EQ(appAt("0xa0")->question, "Save doc2?");

    EXPECT_FALSE(refresh(clients({plain, doc1, doc2}))) << "nothing dropped";
    EXPECT_EQ(activities(), (std::vector<eAppActivity>{APP_KEPT_OPEN, APP_CLOSING, APP_CLOSING}));
}

// A dialog of an app we never asked to close (dry run; someone else asked it) is no question of ours.
TEST_F(StateQuestion, AnAppNeverAskedToCloseDoesNotAsk) {
    m_state.dryRun = true;
    ASSERT_TRUE(build(clients({m_editor, m_stubborn})));
    EXPECT_FALSE(refresh(clients({m_editor, m_stubborn, m_dialog})));
    EXPECT_FALSE(refresh(clients({m_editor, m_stubborn, m_dialog})));
    EXPECT_EQ(askingCount(), 0u);
}

// Answered "close", the asking window went while another window keeps its process: not kept open.
TEST_F(StateQuestion, AnAnswerThatClosesItsWindowLeavesTheAppClosing) {
    const auto doc = window("0xd0", m_ed.pid()), palette = window("0xd1", m_ed.pid(), "palette");
    ASSERT_TRUE(build(clients({doc, palette})));
    const auto asking = clients({doc, palette, window("0xdd", m_ed.pid(), "Save changes?")});
    EXPECT_FALSE(refresh(asking)) << "nothing dropped";
    EXPECT_FALSE(refresh(asking)) << "nothing dropped";
    ASSERT_EQ(appAt("0xd0")->activity, APP_ASKING);

    EXPECT_FALSE(refresh(clients({palette}))) << "nothing dropped";
    EXPECT_EQ(appAt("0xd0")->activity, APP_CLOSING);
    EXPECT_EQ(appAt("0xd1")->activity, APP_CLOSING);
}
