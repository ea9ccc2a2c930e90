// SPDX-License-Identifier: MIT
// What each app is doing (closing, asked again, SIGTERM sent, asking, kept open), apps that ask a
// question when told to close, and the rows' own Close and Force quit, against the stand-in's asking apps.

#include "StateTest.hpp"

using namespace StateTest;

namespace {
    using HApp = Zorbutils::Memory::CSharedPointer<CApp>;

    class StateQuestion : public CStateTest {
    protected:
        // Refreshes until `done` holds; false after `timeout`.
        static bool updateUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
            const auto limit = std::chrono::steady_clock::now() + timeout;
            while (!done()) {
                if (std::chrono::steady_clock::now() >= limit) return false;
                getState()->update();
                sleepFor(5ms);
            }
            return true;
        }

        size_t closeRequestsFor(std::string_view address) const {
            return requestsStartingWith(fmt::format("/dispatch closewindow address:{}", address)).size();
        }

        static size_t askingCount() {
            return std::ranges::count_if(getState()->apps, [](const auto& app) { return app->activity == APP_ASKING; });
        }

        static HApp appAt(std::string_view address) {
            for (const auto& app : getState()->apps)
                if (app->address == address) return app;
            return {};
        }
    };

    // One asking editor beside a window that ignores close requests.
    constexpr std::string_view ASKING_EDITOR = R"("apps": [
        {"label": "ed", "child": false, "windows": [{"address": "0xed", "class": "editor", "title": "notes.txt",
                                                    "onClose": "ask", "askTitle": "Save changes?"}]},
        {"label": "stubborn", "child": false, "windows": [{"address": "0x5b", "onClose": "ignore"}]}
    ])";
} // namespace

TEST_F(StateQuestion, AQuestionIsNoticedAndItsAnswerDecidesWhatFollows) {
    struct {
        bool closeApp; // the user's answer in the dialog: closed, the editor is dropped; kept, it is kept open
    } const cases[] = {
        {true},
        {false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.closeApp ? "close" : "keep");
        resetState();
        ASSERT_TRUE(startFake(ASKING_EDITOR));
        ASSERT_TRUE(getState()->init());
        const HApp editor = appAt("0xed");
        ASSERT_TRUE(editor);
        EXPECT_EQ(editor->activity, APP_CLOSING);

        // The close request of init opened the dialog: a window of the editor's process we do not track.
        // Listed by one refresh it may still go as it came (an app replacing its window); listed by the
        // next one too, it is a question.
        EXPECT_FALSE(getState()->update()) << "nothing dropped";
        EXPECT_EQ(editor->activity, APP_CLOSING);
        EXPECT_FALSE(getState()->update()) << "nothing dropped";
        EXPECT_EQ(editor->activity, APP_ASKING);
        EXPECT_EQ(editor->question, "Save changes?");
        EXPECT_EQ(askingCount(), 1u);
        EXPECT_EQ(getState()->apps.size(), 2u) << "the dialog is not tracked";
        EXPECT_FALSE(getState()->update()) << "nothing changed since";
        EXPECT_EQ(editor->recloses, 0u);

        ASSERT_TRUE(fake().answerQuestion("ed", c.closeApp));
        if (!c.closeApp) {
            EXPECT_FALSE(getState()->update()) << "nothing dropped";
            EXPECT_EQ(editor->question, "Save changes?") << "kept as last seen";
            EXPECT_EQ(askingCount(), 0u);
            EXPECT_EQ(editor->activity, APP_KEPT_OPEN);

            // The next re-close leaves it alone; the other app is asked again as before.
            getState()->reexitApps();
            EXPECT_EQ(closeRequestsFor("0xed"), 1u);
            EXPECT_EQ(closeRequestsFor("0x5b"), 2u);
            EXPECT_FALSE(getState()->update()) << "nothing dropped";
            EXPECT_EQ(editor->activity, APP_KEPT_OPEN);
            EXPECT_EQ(appAt("0x5b")->activity, APP_ASKED_AGAIN);
        } else {
            EXPECT_TRUE(updateUntil([&] { return !appAt("0xed"); }));
            EXPECT_EQ(askingCount(), 0u);
            EXPECT_EQ(getState()->apps.size(), 1u);
        }
    }
}

// A dialog seen by one refresh only is not yet shown as a question, but a re-close round in between must
// not reach it: it may be the question the next refresh confirms.
TEST_F(StateQuestion, ADialogListedOnceGetsNoCloseRequestEither) {
    ASSERT_TRUE(startFake(ASKING_EDITOR));
    ASSERT_TRUE(getState()->init());
    // Until the stand-in lists the dialog, without a refresh of ours seeing it.
    ASSERT_TRUE(ZorbTest::waitUntil(
        [&] {
            const auto reply = FakeKorvane::rawExchange(fake().socketPath(), "j/clients");
            return reply && reply->bytes.find("Save changes?") != std::string::npos;
        },
        5s));
    EXPECT_FALSE(getState()->update()) << "nothing dropped";
    ASSERT_EQ(appAt("0xed")->activity, APP_CLOSING) << "listed once: not yet a question";
    getState()->reexitApps();
    EXPECT_EQ(closeRequestsFor("0xed"), 1u) << "only init's";
    EXPECT_EQ(closeRequestsFor("0x5b"), 2u) << "the other app is asked again";
    EXPECT_FALSE(getState()->update()) << "nothing dropped";
    EXPECT_EQ(appAt("0xed")->activity, APP_ASKING);
}

TEST_F(StateQuestion, AnAskingAppGetsNoFurtherCloseRequest) {
    // Its toolkit opens one more dialog for every close request it gets.
    ASSERT_TRUE(startFake(R"("apps": [
        {"label": "office", "child": false, "windows": [{"address": "0x0f", "onClose": "ask-stack", "askTitle": "Keep format?"}]},
        {"label": "stubborn", "child": false, "windows": [{"address": "0x5b", "onClose": "ignore"}]}
    ])"));
    ASSERT_TRUE(getState()->init());
    EXPECT_FALSE(getState()->update()) << "nothing dropped";
    EXPECT_FALSE(getState()->update()) << "nothing dropped";
    for (int round = 0; round < 3; ++round) {
        getState()->reexitApps();
        getState()->update();
    }
    EXPECT_EQ(closeRequestsFor("0x0f"), 1u) << "only init's";
    EXPECT_EQ(closeRequestsFor("0x5b"), 4u);
    EXPECT_EQ(appAt("0x0f")->activity, APP_ASKING);
    EXPECT_EQ(appAt("0x0f")->question, "Keep format?");
    EXPECT_EQ(appAt("0x0f")->recloses, 0u);
    EXPECT_EQ(appAt("0x5b")->recloses, 3u);

    // Answered with "keep", it stays kept open: still no close request from the tick.
    ASSERT_TRUE(fake().answerQuestion("0x0f", false));
    EXPECT_FALSE(getState()->update()) << "nothing dropped";
    EXPECT_EQ(appAt("0x0f")->activity, APP_KEPT_OPEN);
    getState()->reexitApps();
    EXPECT_EQ(closeRequestsFor("0x0f"), 1u);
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
        resetState();
        ASSERT_TRUE(startFake(R"("apps": [
            {"label": "stubborn", "child": false, "windows": [{"address": "0x5b", "onClose": "ignore"}]},
            {"label": "lingers", "child": false, "onSigterm": "ignore", "windows": [{"address": "0x11", "onClose": "keep"}]},
            {"label": "bar", "child": false, "onSigterm": "ignore", "layers": [{"namespace": "panel"}]},
            {"label": "kid", "child": true, "onSigterm": "ignore"}
        ])"));
        getState()->dryRun = c.dryRun;
        ASSERT_TRUE(getState()->init());
        const auto activities = [] {
            std::vector<std::pair<std::string, eAppActivity>> out;
            for (const auto& app : getState()->apps)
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
        EXPECT_FALSE(getState()->update()) << "nothing is sent within the grace";
        advanceClock(CAppState::WINDOWLESS_GRACE);
        EXPECT_FALSE(getState()->update()) << "nothing dropped";
        EXPECT_EQ(activities(), expect(&SRow::afterUpdate));

        getState()->reexitApps();
        EXPECT_FALSE(getState()->update()) << "nothing dropped";
        getState()->reexitApps();
        EXPECT_FALSE(getState()->update()) << "a second re-close shows nothing new";
        EXPECT_EQ(activities(), expect(&SRow::afterReclose));
        for (size_t i = 0; i < c.rows.size(); ++i)
            EXPECT_EQ(getState()->apps[i]->recloses > 0, c.rows[i].reclosed) << c.rows[i].appClass;
    }
}

TEST_F(StateQuestion, CloseAsksAKeptOpenAppOnceMore) {
    ASSERT_TRUE(startFake(ASKING_EDITOR));
    ASSERT_TRUE(getState()->init());
    EXPECT_FALSE(getState()->update()) << "nothing dropped";
    EXPECT_FALSE(getState()->update()) << "nothing dropped";
    ASSERT_TRUE(fake().answerQuestion("ed", false));
    EXPECT_FALSE(getState()->update()) << "nothing dropped";
    const HApp editor = appAt("0xed");
    ASSERT_EQ(editor->activity, APP_KEPT_OPEN);

    getState()->closeApp(editor);
    EXPECT_EQ(closeRequestsFor("0xed"), 2u);
    EXPECT_EQ(closeRequestsFor("0x5b"), 1u) << "only that app";
    EXPECT_EQ(editor->activity, APP_CLOSING);
    // It asks again, and this time the user lets it go.
    EXPECT_FALSE(getState()->update()) << "nothing dropped";
    EXPECT_FALSE(getState()->update()) << "nothing dropped";
    EXPECT_EQ(editor->activity, APP_ASKING);
    EXPECT_EQ(editor->question, "Save changes?");
    ASSERT_TRUE(fake().answerQuestion("ed", true));
    EXPECT_TRUE(updateUntil([&] { return !appAt("0xed"); }));
}

TEST_F(StateQuestion, ForceQuitOfOneRowKillsOnlyItsProcess) {
    ASSERT_TRUE(startFake(R"("apps": [
        {"label": "two", "child": false, "windows": [{"address": "0x21", "onClose": "ignore"}, {"address": "0x22", "onClose": "ignore"}]},
        {"label": "other", "child": false, "windows": [{"address": "0x31", "onClose": "ignore"}]}
    ])"));
    ASSERT_TRUE(getState()->init());
    clearLog();

    getState()->killApp(appAt("0x21"));
    EXPECT_EQ(logLines(), std::vector<std::string>{line(LOG_TRACE, fmt::format("CApp::kill: killing two, pid {}", fake().appPid("two")))});
    EXPECT_TRUE(fake().waitForAppExit("two"));
    EXPECT_TRUE(fake().isAlive("other"));

    // Its other window goes with it at the next refresh that sees the process gone.
    EXPECT_TRUE(updateUntil([&] { return getState()->apps.size() == 1; }));
    EXPECT_EQ(getState()->apps.front()->address, "0x31");
    EXPECT_TRUE(fake().isAlive("other"));
}

TEST_F(StateQuestion, RowButtonsInDryRunSendNothing) {
    ASSERT_TRUE(startFake(ASKING_EDITOR));
    getState()->dryRun = true;
    ASSERT_TRUE(getState()->init());
    clearLog();
    const auto sent = fake().requests().size();

    getState()->closeApp(appAt("0xed"));
    getState()->killApp(appAt("0xed"));

    EXPECT_EQ(logLines(), (std::vector<std::string>{line(LOG_TRACE, "CAppState::closeApp: ignoring, dry run"),
                                                    line(LOG_TRACE, "CAppState::killApp: ignoring, dry run")}));
    EXPECT_EQ(fake().requests().size(), sent);
    EXPECT_TRUE(fake().isAlive("ed"));
    EXPECT_EQ(appAt("0xed")->activity, APP_UNTOUCHED);
}

// Three windows of one process, two of them asking: the process's questions go to its first app, in
// the order the compositor lists the dialogs.
TEST_F(StateQuestion, AProcessWithSeveralAppsAsksThroughItsFirst) {
    ASSERT_TRUE(startFake(R"("apps": [{"label": "suite", "child": false, "windows": [
        {"label": "plain", "address": "0xa0", "onClose": "ignore"},
        {"label": "doc1", "address": "0xa1", "onClose": "ask", "askTitle": "Save doc1?"},
        {"label": "doc2", "address": "0xa2", "onClose": "ask", "askTitle": "Save doc2?"}
    ]}])"));
    ASSERT_TRUE(getState()->init());
    EXPECT_FALSE(getState()->update()) << "nothing dropped";
    EXPECT_FALSE(getState()->update()) << "nothing dropped";
    EXPECT_EQ(appAt("0xa0")->activity, APP_ASKING);
    EXPECT_EQ(appAt("0xa0")->question, "Save doc1?");
    EXPECT_EQ(appAt("0xa1")->activity, APP_CLOSING);
    EXPECT_EQ(appAt("0xa2")->activity, APP_CLOSING);
    EXPECT_EQ(askingCount(), 1u);
    // While the process asks, none of its windows is closed again.
    getState()->reexitApps();
    for (const char* address : {"0xa0", "0xa1", "0xa2"})
        EXPECT_EQ(closeRequestsFor(address), 1u) << address << ": only init's";

    ASSERT_TRUE(fake().answerQuestion("doc1", false));
    EXPECT_FALSE(getState()->update()) << "nothing dropped";
    EXPECT_EQ(appAt("0xa0")->activity, APP_ASKING);
    EXPECT_EQ(appAt("0xa0")->question, "Save doc2?");

    ASSERT_TRUE(fake().answerQuestion("doc2", false));
    EXPECT_FALSE(getState()->update()) << "nothing dropped";
    EXPECT_EQ(appAt("0xa0")->activity, APP_KEPT_OPEN);
    EXPECT_EQ(askingCount(), 0u);
}

// A dialog of an app we never asked to close (dry run; someone else asked it) is no question of ours.
TEST_F(StateQuestion, AnAppNeverAskedToCloseDoesNotAsk) {
    ASSERT_TRUE(startFake(ASKING_EDITOR));
    getState()->dryRun = true;
    ASSERT_TRUE(getState()->init());
    const auto reply = FakeKorvane::rawExchange(fake().socketPath(), "/dispatch closewindow address:0xed");
    ASSERT_TRUE(reply && reply->bytes == "ok");
    ASSERT_EQ(KorvaneIPC::readWindowKeys(*KorvaneIPC::getFromSocket(KorvaneIPC::REQUEST_CLIENTS))->size(), 3u) << "the dialog is listed";
    EXPECT_FALSE(getState()->update());
    EXPECT_EQ(askingCount(), 0u);
}

// Answered "close", the asking window went while another window keeps its process: not kept open.
TEST_F(StateQuestion, AnAnswerThatClosesItsWindowLeavesTheAppClosing) {
    ASSERT_TRUE(startFake(R"("apps": [{"label": "ed", "child": false, "windows": [
        {"label": "doc", "address": "0xd0", "onClose": "ask", "askTitle": "Save changes?"},
        {"label": "palette", "address": "0xd1", "onClose": "ignore"}
    ]}])"));
    ASSERT_TRUE(getState()->init());
    EXPECT_FALSE(getState()->update()) << "nothing dropped";
    EXPECT_FALSE(getState()->update()) << "nothing dropped";
    ASSERT_EQ(appAt("0xd0")->activity, APP_ASKING);

    ASSERT_TRUE(fake().answerQuestion("doc", true));
    EXPECT_FALSE(getState()->update()) << "nothing dropped";
    EXPECT_EQ(appAt("0xd0")->activity, APP_CLOSING);
    EXPECT_EQ(appAt("0xd0")->activity, APP_CLOSING);
    EXPECT_TRUE(fake().isAlive("ed"));
}
