// SPDX-License-Identifier: MIT
// init's rules over the replies and the process table: what is tracked, what is sent, and how unreadable
// replies end it.

#include "RulesFixture.hpp"

#include <cstdlib>

using namespace StateTest;

namespace {
    // The replies are texts handed to build() and the process table is filled by hand, but the
    // processes are real: requests show in m_sent, signals in how a process ends.
    class StateInit : public CRulesTest {};
} // namespace

TEST_F(StateInit, ClosesWindowsByAddressAndSignalsLayersAndChildren) {
    // ed and bar are left out of the table on purpose. As children of the compositor they would be
    // listed a second time, and ed would then get a SIGTERM that this test says it must not get.
    CIdleChild ed, bar, daemon, xw, xwlow, xwlong, stranger;
    child(daemon.pid(), "daemon");
    // "Xwayland" alone is ignored, by its exact name.
    child(xw.pid(), "Xwayland");
    child(xwlow.pid(), "xwayland");
    child(xwlong.pid(), "XwaylandX");
    // Not the compositor's child.
    m_table.add({.pid = stranger.pid(), .stat = {.ppid = ed.pid(), .comm = "stranger"}});

    ASSERT_TRUE(build(clients({window("0xa1b", ed.pid(), "notes.txt")}), layers({layer("0x61", "panel", bar.pid())})));

    const auto& apps = m_state.apps;
    // One window, one layer and three of the four children: 1 + 1 + 3. "Xwayland" and the stranger
    // are missing.
    ASSERT_EQ(apps.size(), 5u);
    EXPECT_EQ(apps[0]->address, "0xa1b");
    EXPECT_EQ(apps[0]->title, "notes.txt");
    EXPECT_EQ(apps[0]->appClass, "editor");
    EXPECT_EQ(apps[0]->pid, ed.pid());
    EXPECT_FALSE(apps[0]->signalOnly);
    EXPECT_EQ(apps[1]->appClass, "panel");
    EXPECT_EQ(apps[1]->pid, bar.pid());
    EXPECT_EQ(apps[1]->address, "0x61");
    EXPECT_TRUE(apps[1]->signalOnly);
    // Children come in the table's order.
    EXPECT_EQ(classes(), (std::vector<std::string>{"editor", "panel", "daemon", "xwayland", "XwaylandX"}));
    // From index 2 on the entries come from the process table, which gives a name and a pid but
    // neither address nor title.
    for (size_t i = 2; i < apps.size(); ++i) {
        EXPECT_TRUE(apps[i]->signalOnly);
        EXPECT_TRUE(apps[i]->address.empty());
        EXPECT_TRUE(apps[i]->title.empty());
    }
    EXPECT_EQ(apps[2]->pid, daemon.pid());

    // The layer has an address too, 0x61, yet no request goes out for it: being signalOnly, it
    // gets SIGTERM instead.
    EXPECT_EQ(m_sent, std::vector<std::string>{"/dispatch closewindow address:0xa1b"});
    EXPECT_EQ(activities(),
              (std::vector<eAppActivity>{APP_CLOSING, APP_SIGTERM_SENT, APP_SIGTERM_SENT, APP_SIGTERM_SENT, APP_SIGTERM_SENT}));
    for (auto* p : {&bar, &daemon, &xwlow, &xwlong})
        EXPECT_EQ(p->terminatingSignal(), SIGTERM) << p->pid();
    // Signals are sent within init; a process still running a moment later got none.
    EXPECT_EQ(ed.terminatingSignal(200ms), 0) << "a window with an address is closed through the compositor only";
    // No further wait is needed: the 200 ms spent on ed have passed for these two as well.
    EXPECT_EQ(xw.terminatingSignal(0ms), 0);
    EXPECT_EQ(stranger.terminatingSignal(0ms), 0);
    EXPECT_EQ(countLogContaining("Failed closing"), 0u);
}

// Entries are not merged by pid. Each window needs a close request of its own, so dropping one as
// a duplicate would leave it open.
TEST_F(StateInit, KeepsEveryWindowLayerAndChildOfOneProcess) {
    CIdleChild multi;
    child(multi.pid(), "multi");

    ASSERT_TRUE(build(clients({window("0x1", multi.pid(), "doc", "multi"), window("0x2", multi.pid(), "doc", "multi")}),
                      layers({layer("0x61", "multi", multi.pid())})));

    ASSERT_EQ(classes(), std::vector<std::string>(4, "multi")) << "two windows, one layer and the child process itself";
    for (const auto& app : m_state.apps)
        EXPECT_EQ(app->pid, multi.pid());
    EXPECT_EQ(closed(), (std::vector<std::string>{"0x1", "0x2"}));
    // One SIGTERM as the layer, one as the child, both delivered; the windows were only asked through the compositor.
    EXPECT_EQ(activities(), (std::vector<eAppActivity>{APP_CLOSING, APP_CLOSING, APP_SIGTERM_SENT, APP_SIGTERM_SENT}));
    // The first SIGTERM may have ended the process before the second goes out. kill(2) still
    // succeeds on a child that nobody has waited for, so both entries can read as sent.
    EXPECT_EQ(multi.terminatingSignal(), SIGTERM);
}

TEST_F(StateInit, DryRunBuildsTheListButSendsNothing) {
    CIdleChild ed, bar, daemon;
    child(daemon.pid(), "daemon");
    // Must be set before build(), since the close pass runs inside it.
    m_state.dryRun = true;

    ASSERT_TRUE(build(clients({window("0xa1b", ed.pid())}), layers({layer("0x61", "panel", bar.pid())})));

    EXPECT_EQ(activities(), std::vector<eAppActivity>(3, APP_UNTOUCHED));
    EXPECT_TRUE(m_sent.empty());
    // A signal would have been sent within init; a process still running a moment later got none.
    EXPECT_EQ(bar.terminatingSignal(200ms), 0);
    EXPECT_EQ(daemon.terminatingSignal(0ms), 0);
    EXPECT_EQ(ed.terminatingSignal(0ms), 0);
}

TEST_F(StateInit, EmptyRepliesStillScanTheChildren) {
    CIdleChild daemon;
    child(daemon.pid(), "daemon");

    // "[]" and a layers object without surfaces are valid replies that list nothing, unlike the
    // empty text, which ends init as bad data.
    ASSERT_TRUE(build("[]", layers({})));

    EXPECT_EQ(classes(), std::vector<std::string>{"daemon"});
    EXPECT_EQ(daemon.terminatingSignal(), SIGTERM);
}

// ---- dispatch syntax ----

struct SSyntaxCase {
    const char*        name;
    // Either the text of the reply or, as std::unexpected, the reason there is none.
    CCompositor::Reply status;
    bool               lua;
    const char*        logged; // nullptr: no "Detected config provider" line at all
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
// failure would show the struct as raw bytes.
void PrintTo(const SSyntaxCase& c, std::ostream* out) {
    *out << c.name;
}

class StateInitSyntax : public CRulesTest, public ::testing::WithParamInterface<SSyntaxCase> {};

// Only the exact string "lua" switches the syntax. "Lua" and "lua " count as another provider, and
// are logged as zorblang rather than as they were spelt.
TEST_P(StateInitSyntax, StatusChoosesTheCloseRequest) {
    const auto& c = GetParam();
    CIdleChild  ed;

    // Still ASSERT_TRUE for the rows with a broken or absent status: unlike clients and layers, it
    // cannot end init, and the classic request is used.
    ASSERT_TRUE(build(clients({window("0xa1b", ed.pid())}), "{}", c.status));

    EXPECT_EQ(m_state.luaConfigProvider, c.lua);
    EXPECT_EQ(m_sent, std::vector<std::string>{c.lua ? "/dispatch kx.dsp.window.close({ window = 'address:0xa1b' })"
                                                     : "/dispatch closewindow address:0xa1b"});
    // A line is logged only when the member is a string. Missing, null, not JSON and no reply all
    // leave the log without one.
    if (c.logged)
        EXPECT_EQ(countLog(LOG_DEBUG, fmt::format("Detected config provider: {}", c.logged)), 1u);
    else
        EXPECT_EQ(countLogContaining("Detected config provider"), 0u);
}

// The lambda's result becomes part of the test's name, so each name must be unique and made of
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(, StateInitSyntax,
                         ::testing::Values(SSyntaxCase{"lua", R"({"configProvider": "lua"})", true, "lua"},
                                           SSyntaxCase{"capitalLua", R"({"configProvider": "Lua"})", false, "zorblang"},
                                           SSyntaxCase{"luaBlank", R"({"configProvider": "lua "})", false, "zorblang"},
                                           SSyntaxCase{"zorblang", R"({"configProvider": "zorblang"})", false, "zorblang"},
                                           SSyntaxCase{"noMember", R"({"version": "1"})", false, nullptr},
                                           SSyntaxCase{"null", R"({"configProvider": null})", false, nullptr},
                                           SSyntaxCase{"notJson", "lua", false, nullptr},
                                           SSyntaxCase{"noReply", std::unexpected("gone"), false, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- unreadable replies ----

struct SFailureCase {
    const char*        name;
    CCompositor::Reply clients;
    CCompositor::Reply layers;
    // The text after the level of the one error line expected.
    const char*        logged;
    // 0 when the clients reply fails, 1 when the layers reply does: the windows are in the list
    // before the layers are read, and init does not take them out again.
    size_t             appsLeft;
};

void PrintTo(const SFailureCase& c, std::ostream* out) {
    *out << c.name;
}

class StateInitFailure : public CRulesTest, public ::testing::WithParamInterface<SFailureCase> {};

TEST_P(StateInitFailure, EndsInitWithOneLineAndNoCloseRequest) {
    const auto& c = GetParam();
    CIdleChild  ed;
    // The window's process is also a child of the compositor, so a child scan that ran after all
    // would add a second entry and break the count below.
    child(ed.pid(), "editor");
    // The cases are built before ed exists, so their text holds the word PID, and its three
    // letters are swapped for the real pid here. The reply is taken by value, which leaves the
    // shared parameter as it was; one that holds an error, or has no PID in it, passes through
    // unchanged.
    const auto fill = [&](CCompositor::Reply reply) {
        if (const auto at = reply ? reply->find("PID") : std::string::npos; at != std::string::npos)
            reply->replace(at, 3, std::to_string(ed.pid()));
        return reply;
    };

    EXPECT_FALSE(m_state.applyInit({.instances = {ownInstance()},
                                    .status    = "{}",
                                    .clients   = fill(c.clients),
                                    .layers    = fill(c.layers),
                                    .lockPid   = static_cast<uint64_t>(m_compositor.pid()),
                                    .processes = m_table}));

    EXPECT_EQ(countLogContaining(line(LOG_ERR, c.logged)), 1u);
    // Together with the line above: the expected line is there and it is the only error, so a
    // failure is not reported a second time further up.
    EXPECT_EQ(countLogContaining("[ERR]"), 1u);
    EXPECT_EQ(m_state.apps.size(), c.appsLeft) << "the child scan never ran";
    EXPECT_TRUE(m_sent.empty()) << "nor the close pass";
}

// The clients text names the editor's window, with its pid for PID.
constexpr const char* ED_WINDOW = R"([{"address": "0xa1b", "class": "editor", "pid": PID}])";

// Valid JSON of the wrong shape fails like garbage does. "[]" is a good clients reply but "[1, 2]"
// is not, and "{}" is a good layers reply but a monitor without its levels is not.
INSTANTIATE_TEST_SUITE_P(
    , StateInitFailure,
    ::testing::Values(SFailureCase{"clientsGone", std::unexpected("gone"), "{}", "Couldn't get clients from socket: gone", 0},
                      SFailureCase{"clientsEmpty", "", "{}", "Socket returned bad data", 0},
                      SFailureCase{"clientsGarbage", "\x01\xfe\xff{[", "{}", "Socket returned bad data", 0},
                      SFailureCase{"clientsTruncated", R"([{"address": "0xa1b", "cla)", "{}", "Socket returned bad data", 0},
                      SFailureCase{"clientsObject", R"({"address": "0x1"})", "{}", "Socket returned bad data", 0},
                      SFailureCase{"clientsNumbers", "[1, 2]", "{}", "Socket returned bad data", 0},
                      SFailureCase{"layersGone", ED_WINDOW, std::unexpected("gone"), "Couldn't get layers from socket: gone", 1},
                      SFailureCase{"layersEmpty", ED_WINDOW, "", "Socket returned bad data", 1},
                      SFailureCase{"layersArray", ED_WINDOW, "[]", "Socket returned bad data", 1},
                      SFailureCase{"layersNoLevels", ED_WINDOW, R"({"HEADLESS-1": {}})", "Socket returned bad data", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the child scan cannot find its compositor ----

TEST_F(StateInit, ChildrenSkippedWhenTheInstanceCannotBeFound) {
    // First no instance at all, then one whose signature is not ours.
    const std::vector<KorvaneIPC::SInstance> cases[] = {
        {},
        {instance("other_1_1", 1)},
    };
    for (const auto& instances : cases) {
        SCOPED_TRACE(instances.size());
        clearLog();
        // Each round needs a fresh state and record, or the second would find the first one's
        // window and request still there.
        restart();
        CIdleChild daemon, ed;
        child(daemon.pid(), "daemon");

        // init succeeds all the same: without its instance only the child scan is left out, so the
        // editor is listed and asked to close while daemon is missing from the list.
        EXPECT_TRUE(m_state.applyInit({.instances = instances,
                                       .status    = "{}",
                                       .clients   = clients({window("0xa1b", ed.pid())}),
                                       .layers    = "{}",
                                       .lockPid   = static_cast<uint64_t>(m_compositor.pid()),
                                       .processes = m_table}));

        EXPECT_EQ(countLog(LOG_ERR, "Can't get children: no instance??"), 1u);
        EXPECT_EQ(classes(), std::vector<std::string>{"editor"});
        EXPECT_EQ(m_sent, std::vector<std::string>{"/dispatch closewindow address:0xa1b"});
    }
}

TEST_F(StateInit, ChildrenSkippedWithoutTheSignatureVariable) {
    CIdleChild daemon;
    child(daemon.pid(), "daemon");
    unsetenv("KORVANE_INSTANCE_SIGNATURE");

    const bool ok = build("[]");
    // Put back before anything is checked, because the environment belongs to the whole process
    // and later tests look their instance up by this variable.
    setenv("KORVANE_INSTANCE_SIGNATURE", std::string(SIGNATURE).c_str(), 1);

    EXPECT_TRUE(ok);
    // A different line from the one for an instance that was not found, so the log tells the two
    // causes apart.
    EXPECT_EQ(countLog(LOG_ERR, "Can't get children: no KIS"), 1u);
    EXPECT_TRUE(m_state.apps.empty());
}
