// SPDX-License-Identifier: MIT
// How close requests go out: one process's together, a re-close round split between processes by
// its budget, and the apps that end by one SIGTERM instead (real processes run under those names).

#include "ProcFixture.hpp"
#include "RulesFixture.hpp"

using namespace StateTest;
using Zorbutils::Memory::makeShared;

namespace {
    class StateReclose : public CRulesTest {
    protected:
        // The close requests sent from the `from`th on, as the window names ("a1 a2 b1").
        std::string closedSince(size_t from) const {
            std::vector<std::string> names;
            for (const auto& address : closed(from))
                names.push_back(address.substr(2));
            return fmt::format("{}", fmt::join(names, " "));
        }
        // The apps a b c, a process each; an app's window is named by its process and a number.
        CIdleChild m_a, m_b, m_c;
        pid_t      pidOf(std::string_view name) const { return name[0] == 'a' ? m_a.pid() : name[0] == 'b' ? m_b.pid() : m_c.pid(); }
    };

    KorvaneIPC::SClientRecord record(std::string name, int64_t pid) {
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
    auto& state = m_state;
    state.clock = [this] { return std::chrono::steady_clock::time_point{} + closeCount() * 10ms; };
    // The compositor lists every window: each close request gets through.
    m_listed = clients({windowOf("0xa1", "1"), windowOf("0xa2", "1"), windowOf("0xa3", "1"), windowOf("0xb1", "1"), windowOf("0xb2", "1"),
                        windowOf("0xc1", "1"), windowOf("0xd1", "1")});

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
            state.apps.push_back(makeShared<CApp>(record(name, name == "d1" ? -1 : pidOf(name))));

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
    auto&      state      = m_state;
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
        state.apps = {makeShared<CApp>(record("a1", m_a.pid())), makeShared<CApp>(record("a2", m_a.pid())),
                      makeShared<CApp>(record("b1", m_b.pid())), makeShared<CApp>(record("c1", m_c.pid()))};
        for (const auto& app : state.apps)
            app->activity = APP_CLOSING;
        m_listed = clients({windowOf("0xa1", "1"), windowOf("0xa2", "1"), windowOf("0xb1", "1"), windowOf("0xc1", "1")});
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
    auto& state = m_state;
    state.apps  = {makeShared<CApp>(record("a1", m_a.pid())), makeShared<CApp>(record("b1", m_b.pid())),
                   makeShared<CApp>(record("a2", m_a.pid()))};
    m_listed    = clients({windowOf("0xa1", "1"), windowOf("0xa2", "1"), windowOf("0xb1", "1")});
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
        std::vector<std::string> helpers; // the browser's helper processes, by the argument each runs with
        bool                     bySignal;
    } const cases[] = {
        {"default list", defaults, {"--type=zygote"}, true},
        {"a list of its own, a renderer", {"other", "chromium"}, {"--type=utility", "--type=renderer"}, true},
        {"only the name", defaults, {}, false},
        {"other helpers", defaults, {"--type=gpu-process", "--type=zygote-ish"}, false},
        {"a list without it", {"other"}, {"--type=zygote"}, false},
        {"empty list", {}, {"--type=zygote"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        // The browser outlives SIGTERM here, so that it is still there at the re-close; a layer of it
        // shares the one signal; the editor is an ordinary app beside it. What they run is a made-up /proc.
        CSigtermCounter       web, ed;
        ProcFixture::CProcDir proc;
        proc.add({.pid = web.pid(), .exe = "/usr/lib/chromium/chromium", .argv = {"/usr/lib/chromium/chromium"}});
        for (size_t i = 0; i < c.helpers.size(); ++i)
            proc.add({.pid  = 900100 + static_cast<int64_t>(i),
                      .ppid = web.pid(),
                      .exe  = "/usr/lib/chromium/chromium",
                      .argv = {"/usr/lib/chromium/chromium", c.helpers[i]}});
        proc.add({.pid = ed.pid(), .exe = "/usr/bin/editor", .argv = {"editor"}});
        m_state.processReader = ProcessTree::CReader(proc.root());
        m_state.closeBySignal = c.list;
        ASSERT_TRUE(build(clients({window("0xw1", web.pid(), "doc", "web"), window("0xw2", web.pid(), "doc", "web"),
                                   window("0xe1", ed.pid(), "doc", "ed")}),
                          layers({layer("0xw3", "web-popup", web.pid())})));

        const auto browser = appsOfClass("web");
        ASSERT_EQ(browser.size(), 2u);
        if (c.bySignal) {
            EXPECT_EQ(closedSince(0), "e1") << "no close request to the browser's windows";
            for (const auto& app : browser)
                EXPECT_EQ(app->activity, APP_SIGTERM_SENT);
        } else {
            EXPECT_EQ(closedSince(0), "w1 w2 e1");
            for (const auto& app : browser)
                EXPECT_EQ(app->activity, APP_CLOSING);
        }
        // One SIGTERM either way: the browser's own, or its layer's.
        ASSERT_TRUE(web.waitForSigterms(1));
        EXPECT_EQ(appsOfClass("web-popup").at(0)->activity, APP_SIGTERM_SENT);
        EXPECT_EQ(appsOfClass("ed").at(0)->activity, APP_CLOSING);

        const size_t before = closeCount();
        m_state.reexitApps();
        EXPECT_EQ(closedSince(before), "w1 w2 e1") << "the re-close takes the normal path";
        for (const auto& app : browser)
            EXPECT_EQ(app->activity, APP_ASKED_AGAIN);
        // The layer's re-close SIGTERM is the second; nothing else signalled the browser.
        ASSERT_TRUE(web.waitForSigterms(2));
        sleepFor(50ms); // no third SIGTERM follows within this time
        EXPECT_EQ(web.sigterms(), 2u);
        EXPECT_EQ(ed.sigterms(), 0u);
    }
}

// The one SIGTERM is all the refresh adds: a browser that outlives its windows while it ends gets no
// second one, which such browsers take as a kill.
TEST_F(StateReclose, ABrowserSignalledAtInitGetsNoRefreshSigterm) {
    CSigtermCounter       web, ed;
    ProcFixture::CProcDir proc;
    proc.add({.pid = web.pid(), .exe = "/usr/lib/chromium/chromium", .argv = {"/usr/lib/chromium/chromium"}});
    proc.add(
        {.pid = 900100, .ppid = web.pid(), .exe = "/usr/lib/chromium/chromium", .argv = {"/usr/lib/chromium/chromium", "--type=zygote"}});
    m_state.processReader = ProcessTree::CReader(proc.root());
    ASSERT_TRUE(build(clients({window("0xw1", web.pid(), "doc", "web"), window("0xe1", ed.pid(), "doc", "ed")})));
    ASSERT_TRUE(web.waitForSigterms(1));
    // The editor's window went with its close request; the browser's goes as it ends.
    refresh("[]");
    advanceClock(CAppState::WINDOWLESS_GRACE);
    refresh("[]");
    ASSERT_TRUE(ed.waitForSigterms(1)) << "an ordinary app gets the refresh's SIGTERM";
    EXPECT_EQ(web.sigterms(), 1u);
}
