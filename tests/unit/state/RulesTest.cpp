// SPDX-License-Identifier: MIT
// The state's rules over reply texts, without a compositor: the list is built from strings, each refresh
// applies one clients text, and the close requests go to a driver that records them.

#include "RulesFixture.hpp"

using namespace StateTest;

namespace {
    class StateRules : public CRulesTest {};
} // namespace

TEST_F(StateRules, InitBuildsTheListFromTheRepliesAndClosesEachWindowThroughTheDriver) {
    CIdleChild ed, bar;
    ASSERT_TRUE(
        build(clients({window("0xa", ed.pid()), window("0xb", ed.pid())}),
              fmt::format(R"({{"DP-1": {{"levels": {{"2": [{{"address": "0x61", "namespace": "panel", "pid": {}}}]}}}}}})", bar.pid())));

    ASSERT_EQ(m_state.apps.size(), 3u);
    EXPECT_EQ(m_sent, (std::vector<std::string>{"/dispatch closewindow address:0xa", "/dispatch closewindow address:0xb"}));
    EXPECT_EQ(activities(), (std::vector<eAppActivity>{APP_CLOSING, APP_CLOSING, APP_SIGTERM_SENT}));
    EXPECT_EQ(bar.terminatingSignal(), SIGTERM);
}

TEST_F(StateRules, ARefusedCloseRequestLeavesTheAppUntouched) {
    CIdleChild ed;
    m_answer = "window not found";
    ASSERT_TRUE(build(clients({window("0xa", ed.pid())})));
    EXPECT_EQ(activities(), std::vector<eAppActivity>{APP_UNTOUCHED});
    EXPECT_EQ(countLog(LOG_ERR, "Failed closing window editor: window not found"), 1u);
}

TEST_F(StateRules, UnreadableRepliesEndInitAndLeaveARefreshWithoutChange) {
    EXPECT_FALSE(build("not json"));
    EXPECT_FALSE(m_state.applyInit({.instances = {}, .status = "", .clients = std::unexpected("gone"), .layers = "{}"}));
    EXPECT_EQ(countLog(LOG_ERR, "Couldn't get clients from socket: gone"), 1u);
    EXPECT_TRUE(m_sent.empty());

    CIdleChild ed;
    ASSERT_TRUE(build(clients({window("0xa", ed.pid())})));
    for (const char* reply : {"", "{\"a\": 1}", "[{\"address\": "})
        EXPECT_FALSE(refresh(reply)) << reply;
    EXPECT_EQ(m_state.apps.size(), 1u);
}

// A refresh over one text after another: a window gone whose process ended drops its app; a window of a
// tracked process that no app has, listed by two refreshes in a row, is its question (one that comes and
// goes, as when an app replaces its window, is none); a process that lives on without a window gets one
// SIGTERM once the grace has passed.
TEST_F(StateRules, EachRefreshAppliesOneClientsText) {
    CIdleChild ed, stays;
    ASSERT_TRUE(build(clients({window("0xa", ed.pid()), window("0xb", stays.pid())})));

    EXPECT_FALSE(refresh(clients({window("0xa", ed.pid()), window("0xb", stays.pid())})));
    for (const char* replaced : {"0xc", "0xd"}) {
        EXPECT_FALSE(refresh(clients({window("0xa", ed.pid()), window("0xb", stays.pid()), window(replaced, ed.pid(), "Save?")})))
            << "nothing dropped";
        EXPECT_EQ(activities(), (std::vector<eAppActivity>{APP_CLOSING, APP_CLOSING})) << replaced << " listed once";
    }
    EXPECT_FALSE(refresh(clients({window("0xa", ed.pid()), window("0xb", stays.pid()), window("0xd", ed.pid(), "Save?")})));
    EXPECT_EQ(activities(), (std::vector<eAppActivity>{APP_ASKING, APP_CLOSING}));
    EXPECT_EQ(m_state.apps.at(0)->question, "Save?");

    // Its user kept it; then both windows go, the editor's process ends, and the other lingers.
    EXPECT_FALSE(refresh(clients({window("0xa", ed.pid()), window("0xb", stays.pid())}))) << "nothing dropped";
    EXPECT_EQ(activities(), (std::vector<eAppActivity>{APP_KEPT_OPEN, APP_CLOSING}));
    ::kill(ed.pid(), SIGKILL);
    ASSERT_TRUE(ed.waitStatus());
    EXPECT_TRUE(refresh("[]"));
    ASSERT_EQ(m_state.apps.size(), 1u);
    EXPECT_FALSE(refresh("[]"));
    EXPECT_EQ(activities(), std::vector<eAppActivity>{APP_CLOSING}) << "nothing is sent within the grace";
    advanceClock(CAppState::WINDOWLESS_GRACE);
    EXPECT_FALSE(refresh("[]")) << "nothing dropped";
    EXPECT_EQ(activities(), std::vector<eAppActivity>{APP_SIGTERM_SENT});
    EXPECT_EQ(stays.terminatingSignal(), SIGTERM);
    EXPECT_EQ(m_sent.size(), 2u) << "a refresh over a text sends no request";
}

// Where the compositor is named (its socket's server, its lock file) decides what may be signalled: named
// by neither, it could be behind any record, so no process gets a signal while windows are still asked to
// close; one line says which. A panel layer shows whether signals go out.
TEST_F(StateRules, OnlyANamedCompositorLetsSignalsGoOut) {
    const std::string badLock = R"(/run/korvane.lock: its first line is no process id: "+12")";
    const struct {
        const char*                          name;
        bool                                 bySocket;
        std::expected<uint64_t, std::string> lockPid;
        bool                                 signalled;
        eLogLevel                            level;
        std::string                          line;
    } cases[] = {
        {"by its socket, the lock's pid 0", true, uint64_t{0}, true, LOG_WARN,
         "CAppState: the compositor's lock file does not name it (its pid 0 names no process); it is pid {}, as its socket says"},
        {"by its socket", true, std::unexpected(badLock), true, LOG_WARN,
         "CAppState: the compositor's lock file does not name it (" + badLock + "); it is pid {}, as its socket says"},
        {"by neither", false, std::unexpected(badLock), false, LOG_ERR,
         "CAppState: the compositor cannot be named, by its socket nor by its lock file (" + badLock +
             "): no process is sent a signal, windows are still asked to close"},
        {"by neither, the lock's pid no pid", false, uint64_t{1} << 40, false, LOG_ERR,
         "CAppState: the compositor cannot be named, by its socket nor by its lock file (its pid 1099511627776 names no process): no "
         "process is sent a signal, windows are still asked to close"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetState();
        clearLog();
        restart();
        CIdleChild ed, bar;
        const auto layer =
            fmt::format(R"({{"DP-1": {{"levels": {{"2": [{{"address": "0x61", "namespace": "panel", "pid": {}}}]}}}}}})", bar.pid());
        ASSERT_TRUE(m_state.applyInit({.instances = {},
                                       .status    = "{}",
                                       .clients   = clients({window("0xa", ed.pid())}),
                                       .layers    = layer,
                                       .server    = c.bySocket ? m_compositor.pid() : -1,
                                       .lockPid   = c.lockPid}));
        m_state.killAllApps();

        EXPECT_EQ(m_sent, std::vector<std::string>{"/dispatch closewindow address:0xa"});
        // Signals are sent at once: a process still running a moment later got none.
        EXPECT_EQ(bar.terminatingSignal(c.signalled ? 5s : 200ms), c.signalled ? SIGTERM : 0);
        EXPECT_EQ(ed.terminatingSignal(c.signalled ? 5s : 200ms), c.signalled ? SIGKILL : 0);
        EXPECT_EQ(countLog(c.level, fmt::format(fmt::runtime(c.line), m_compositor.pid())), 1u);
    }
}
