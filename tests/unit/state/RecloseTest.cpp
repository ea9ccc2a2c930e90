// SPDX-License-Identifier: MIT
// How close requests go out: one process's together, a re-close round split between processes by
// its budget, and the apps that end by one SIGTERM instead (real processes run under those names).

#include "StateTest.hpp"

#include "state/ProcessTable.hpp"

using namespace StateTest;
using Zorbutils::Memory::makeShared;

namespace {
    class StateReclose : public CStateTest {
    protected:
        // The closewindow requests recorded from `from` on, as the window names ("a1 a2 b1").
        std::string closedSince(size_t from) const {
            const auto               closes = requestsStartingWith("/dispatch closewindow address:0x");
            std::vector<std::string> names;
            for (size_t i = from; i < closes.size(); ++i)
                names.push_back(closes[i].substr(std::string_view("/dispatch closewindow address:0x").size()));
            return fmt::format("{}", fmt::join(names, " "));
        }
        size_t closeCount() const { return requestsStartingWith("/dispatch closewindow").size(); }
    };

    KorvaneIPC::SClientRecord window(std::string name, int64_t pid) {
        return {.address = "0x" + name, .title = {}, .appClass = name.substr(0, 1), .pid = pid, .signalOnly = false};
    }

    std::vector<std::string> split(std::string_view text, char by) {
        std::vector<std::string> out;
        for (size_t start = 0; start <= text.size();) {
            const size_t end = std::min(text.find(by, start), text.size());
            out.emplace_back(text.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }
} // namespace

// Every close request costs 10 ms on the state's clock, so a budget is a number of requests. A pass
// stops once its budget has passed, also inside a process, whose windows then go on first in the next
// pass: the processes never interleave, and no process holds a pass up for longer than one request.
TEST_F(StateReclose, ARoundSplitsByItsBudgetKeepingEachProcessTogether) {
    ASSERT_TRUE(startFake(R"("apps": [
        {"label": "a", "child": false, "windows": [{"address": "0xa1", "onClose": "ignore"}, {"address": "0xa2", "onClose": "ignore"},
                                                   {"address": "0xa3", "onClose": "ignore"}]},
        {"label": "b", "child": false, "windows": [{"address": "0xb1", "onClose": "ignore"}, {"address": "0xb2", "onClose": "ignore"}]},
        {"label": "c", "child": false, "windows": [{"address": "0xc1", "onClose": "ignore"}]},
        {"label": "d", "child": false, "windows": [{"address": "0xd1", "onClose": "ignore", "noPid": true}]}])"));
    auto& state = *getState();
    state.clock = [this] { return std::chrono::steady_clock::time_point{} + closeCount() * 10ms; };

    struct {
        const char*              order; // the list's order of windows; d1 has no pid
        std::chrono::nanoseconds budget;
        const char*              passes; // what each pass sent, passes split by "|"
    } const cases[] = {
        {"a1 b1 a2 c1 b2 a3", 0ms, "a1|a2|a3|b1|b2|c1"},
        {"a1 b1 a2 c1 b2 a3", 15ms, "a1 a2|a3 b1|b2 c1"},
        {"a1 b1 a2 c1 b2 a3", 25ms, "a1 a2 a3|b1 b2 c1"},
        {"a1 b1 a2 c1 b2 a3", 45ms, "a1 a2 a3 b1 b2|c1"},
        {"a1 b1 a2 c1 b2 a3", std::chrono::nanoseconds::max(), "a1 a2 a3 b1 b2 c1"},
        {"c1 d1 b1 a1 b2 a2 a3", 0ms, "c1|d1|b1|b2|a1|a2|a3"},
        {"c1 d1 b1 a1 b2 a2 a3", 25ms, "c1 d1 b1|b2 a1 a2|a3"},
        {"c1 d1 b1 a1 b2 a2 a3", 45ms, "c1 d1 b1 b2 a1|a2 a3"},
        {"a1 d1 a2", 0ms, "a1|a2|d1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} within {} ns", c.order, c.budget.count()));
        state.apps.clear();
        for (const auto& name : split(c.order, ' '))
            state.apps.push_back(makeShared<CApp>(window(name, name == "d1" ? -1 : fake().appPid(name.substr(0, 1)))));

        std::vector<std::string> passes;
        state.beginReclose();
        while (state.reclosePending() && passes.size() < 10) {
            const size_t before = closeCount();
            state.continueReclose(c.budget);
            passes.push_back(closedSince(before));
        }
        EXPECT_EQ(passes, split(c.passes, '|'));
    }
}

// A round spread over passes changes the rows once, when it ends (or is dropped), so the list is
// rebuilt once per round and not on every pass; what happened to an app meanwhile is newer and stays.
TEST_F(StateReclose, ARoundsRowsChangeWhenItEnds) {
    ASSERT_TRUE(startFake(R"("apps": [
        {"label": "a", "child": false, "windows": [{"address": "0xa1", "onClose": "ignore"}, {"address": "0xa2", "onClose": "ignore"}]},
        {"label": "b", "child": false, "windows": [{"address": "0xb1", "onClose": "ignore"}]},
        {"label": "c", "child": false, "windows": [{"address": "0xc1", "onClose": "ignore"}]}])"));
    auto&      state      = *getState();
    const auto activities = [&] {
        std::vector<eAppActivity> out;
        for (const auto& app : state.apps)
            out.push_back(app->activity);
        return out;
    };
    struct {
        const char*               name;
        bool                      drop; // the user steps aside after the first two passes
        std::vector<eAppActivity> end;
    } const cases[] = {
        {"finished", false, {APP_ASKED_AGAIN, APP_ASKED_AGAIN, APP_SIGTERM_SENT, APP_ASKED_AGAIN}},
        {"dropped", true, {APP_ASKED_AGAIN, APP_ASKED_AGAIN, APP_SIGTERM_SENT, APP_CLOSING}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state.apps = {makeShared<CApp>(window("a1", fake().appPid("a"))), makeShared<CApp>(window("a2", fake().appPid("a"))),
                      makeShared<CApp>(window("b1", fake().appPid("b"))), makeShared<CApp>(window("c1", fake().appPid("c")))};
        for (const auto& app : state.apps)
            app->activity = APP_CLOSING;
        state.beginReclose();
        for (int pass = 0; pass < 3; ++pass)
            EXPECT_FALSE(state.continueReclose(0ms));
        EXPECT_EQ(activities(), std::vector<eAppActivity>(4, APP_CLOSING)) << "between passes";
        // The refresh's SIGTERM to b after its re-close: newer than the round.
        state.apps[2]->activity = APP_SIGTERM_SENT;
        if (c.drop)
            state.endReclose();
        else
            EXPECT_TRUE(state.continueReclose(0ms));
        EXPECT_EQ(activities(), c.end);
    }
}

// The whole round at once is the same order: init's first requests and every later round keep a
// process's windows together.
TEST_F(StateReclose, AProcessWindowsAreAskedBackToBack) {
    ASSERT_TRUE(startFake(R"("apps": [
        {"label": "a", "child": false, "windows": [{"address": "0xa1", "onClose": "ignore"}, {"address": "0xa2", "onClose": "ignore"}]},
        {"label": "b", "child": false, "windows": [{"address": "0xb1", "onClose": "ignore"}]}])"));
    auto& state = *getState();
    state.apps  = {makeShared<CApp>(window("a1", fake().appPid("a"))), makeShared<CApp>(window("b1", fake().appPid("b"))),
                   makeShared<CApp>(window("a2", fake().appPid("a")))};
    state.reexitApps();
    EXPECT_EQ(closedSince(0), "a1 a2 b1");
    for (const auto& app : state.apps)
        EXPECT_EQ(app->activity, APP_ASKED_AGAIN);
}

// A process that runs one of the listed executables and is what its name says (a browser of that family
// runs helpers started with "--type=zygote" or "--type=renderer") gets one SIGTERM instead of its windows'
// close requests; at the first re-close, if it is still there, its windows are closed as any others. One
// that only bears the name (an editor called so) has its windows closed.
TEST_F(StateReclose, ListedExecutablesEndByOneSigtermThenTheNormalPath) {
    const std::vector<std::string> defaults{DEFAULT_CLOSE_BY_SIGNAL.begin(), DEFAULT_CLOSE_BY_SIGNAL.end()};
    struct {
        const char*              name;
        std::vector<std::string> list;    // closeBySignal
        const char*              helpers; // the browser's helper processes, as the scenario's "helpers"
        bool                     bySignal;
    } const cases[] = {
        {"default list", defaults, R"(["--type=zygote"])", true},
        {"a list of its own, a renderer", {"other", "chromium"}, R"(["--type=utility", "--type=renderer"])", true},
        {"only the name", defaults, "[]", false},
        {"other helpers", defaults, R"(["--type=gpu-process", "--type=zygote-ish"])", false},
        {"a list without it", {"other"}, R"(["--type=zygote"])", false},
        {"empty list", {}, R"(["--type=zygote"])", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetState();
        // The browser ignores SIGTERM here, so that it is still there at the re-close; a layer of it
        // shares the one signal; the editor is an ordinary app beside it.
        ASSERT_TRUE(startFake(fmt::format(R"("apps": [
            {{"label": "web", "exeName": "chromium", "child": false, "onSigterm": "ignore", "helpers": {},
             "windows": [{{"address": "0xw1", "onClose": "ignore"}}, {{"address": "0xw2", "onClose": "ignore"}}],
             "layers": [{{"namespace": "web-popup", "address": "0xw3"}}]}},
            {{"label": "ed", "child": false, "windows": [{{"address": "0xe1", "onClose": "ignore"}}]}}])",
                                          c.helpers)));
        ASSERT_EQ(ProcessTable::executableName(fake().appPid("web")), "chromium");
        auto& state         = *getState();
        state.closeBySignal = c.list;
        ASSERT_TRUE(state.init());

        const auto browser = appsOf("web");
        ASSERT_EQ(browser.size(), 2u);
        if (c.bySignal) {
            EXPECT_EQ(closedSince(0), "e1") << "no close request to the browser's windows";
            ASSERT_TRUE(waitForEvents("web", "SIGTERM", 1));
            for (const auto& app : browser)
                EXPECT_EQ(app->activity, APP_SIGTERM_SENT);
        } else {
            EXPECT_EQ(closedSince(0), "w1 w2 e1");
            ASSERT_TRUE(waitForEvents("web", "SIGTERM", 1)) << "its layer's own";
            for (const auto& app : browser)
                EXPECT_EQ(app->activity, APP_CLOSING);
        }
        EXPECT_EQ(appsOf("web-popup").at(0)->activity, APP_SIGTERM_SENT);
        EXPECT_EQ(appsOf("ed").at(0)->activity, APP_CLOSING);

        const size_t before = closeCount();
        state.reexitApps();
        EXPECT_EQ(closedSince(before), "w1 w2 e1") << "the re-close takes the normal path";
        for (const auto& app : browser)
            EXPECT_EQ(app->activity, APP_ASKED_AGAIN);
        // The layer's re-close SIGTERM is the second; nothing else signalled the browser.
        ASSERT_TRUE(waitForEvents("web", "SIGTERM", 2));
        sleepFor(50ms); // no third SIGTERM follows within this time
        EXPECT_EQ(countEvents("web", "SIGTERM"), 2u);
        EXPECT_EQ(countEvents("ed", "SIGTERM"), 0u);
    }
}

// The one SIGTERM is all the refresh adds: a browser that outlives its windows while it ends gets no
// second one, which such browsers take as a kill.
TEST_F(StateReclose, ABrowserSignalledAtInitGetsNoRefreshSigterm) {
    ASSERT_TRUE(startFake(R"("apps": [
        {"label": "web", "exeName": "chromium", "child": false, "onSigterm": "ignore", "helpers": ["--type=zygote"],
         "windows": [{"address": "0xw1", "onClose": "keep"}]},
        {"label": "ed", "child": false, "onSigterm": "ignore", "windows": [{"address": "0xe1", "onClose": "keep"}]}])"));
    ASSERT_TRUE(getState()->init());
    ASSERT_TRUE(waitForEvents("web", "SIGTERM", 1));
    // The editor's window went with its close request; the browser's goes as it ends.
    ASSERT_TRUE(fake().closeWindow("0xw1"));
    getState()->update();
    advanceClock(CAppState::WINDOWLESS_GRACE);
    getState()->update();
    ASSERT_TRUE(waitForEvents("ed", "SIGTERM", 1)) << "an ordinary app gets the refresh's SIGTERM";
    EXPECT_EQ(countEvents("web", "SIGTERM"), 1u);
}
