// SPDX-License-Identifier: MIT
// CAppState::init against the stand-in: what is tracked, what is sent, and how failures end it.

#include "StateTest.hpp"

#include <algorithm>
#include <cstdlib>

using namespace StateTest;

namespace {
    // Each test writes a compositor as a JSON scenario of windows, layers and child processes,
    // starts it with startFake, runs init, and then reads back the apps list, the requests
    // received, the signal events and the log. Signals are recorded by other processes, so a
    // wanted one is awaited, while an unwanted one is looked for after a pause or after waiting
    // for others. The plain tests use scenarios of their own; the two parameterised suites splice
    // a fragment of JSON in front of a common "apps" part to vary the status reply or to break a
    // later reply.
    class StateInit : public CStateTest {};

    // The reads init makes, in this order. Tests compare the whole request list with it, so an
    // extra, missing or reordered query fails them.
    const std::vector<std::string> QUERIES = {"j/status", "j/clients", "j/layers"};

    // Takes its argument by value, so a caller's list keeps its order and a braced list can be
    // passed directly.
    std::vector<std::string> sorted(std::vector<std::string> v) {
        std::ranges::sort(v);
        return v;
    }
} // namespace

TEST_F(StateInit, ClosesWindowsByAddressAndSignalsLayersAndChildren) {
    ASSERT_TRUE(startFake(R"("apps": [
        {"label": "ed", "child": false, "windows": [{"address": "0xa1b", "class": "editor", "title": "notes.txt", "onClose": "keep"}]},
        {"label": "bar", "child": false, "onSigterm": "ignore", "layers": [{"namespace": "panel", "level": 3}]},
        {"label": "daemon", "child": true, "onSigterm": "ignore"},
        {"label": "xw", "comm": "Xwayland", "child": true, "onSigterm": "ignore"},
        {"label": "xwlow", "comm": "xwayland", "child": true, "onSigterm": "ignore"},
        {"label": "xwlong", "comm": "XwaylandX", "child": true, "onSigterm": "ignore"}
    ])"));

    ASSERT_TRUE(getState()->init());

    const auto& apps = getState()->apps;
    // Six processes give five apps: one window, one layer and three of the four children. "ed" and
    // "bar" are not children, so they are found through the socket alone.
    ASSERT_EQ(apps.size(), 5u);
    EXPECT_EQ(apps[0]->address, "0xa1b");
    EXPECT_EQ(apps[0]->title, "notes.txt");
    EXPECT_EQ(apps[0]->appClass, "editor");
    EXPECT_EQ(apps[0]->pid, fake().appPid("ed"));
    EXPECT_FALSE(apps[0]->signalOnly);
    EXPECT_EQ(apps[1]->appClass, "panel");
    EXPECT_EQ(apps[1]->pid, fake().appPid("bar"));
    // A layer has a non-empty address as well, so the address alone cannot choose how an app is
    // closed; signalOnly must send it down the SIGTERM path.
    EXPECT_FALSE(apps[1]->address.empty());
    EXPECT_TRUE(apps[1]->signalOnly);
    // Children come in process-table order; "Xwayland" alone is ignored, by its exact name.
    std::vector<std::string> children;
    // Starts at 2 because the list follows the order of discovery: clients first, then layers,
    // then the child scan.
    for (size_t i = 2; i < apps.size(); ++i) {
        children.push_back(apps[i]->appClass);
        EXPECT_TRUE(apps[i]->signalOnly);
        EXPECT_TRUE(apps[i]->address.empty());
        EXPECT_TRUE(apps[i]->title.empty());
    }
    EXPECT_EQ(sorted(children), sorted({"daemon", "xwayland", "XwaylandX"}));
    // The comparison above does not stop the test when it fails, so "daemon" may be absent here;
    // at(0) then throws instead of reading past an empty list.
    EXPECT_EQ(appsOf("daemon").at(0)->pid, fake().appPid("daemon"));

    // Three queries and then exactly one dispatch. Comparing the full list also proves that the
    // layer, despite its address, caused no close request.
    auto expected = QUERIES;
    expected.push_back("/dispatch closewindow address:0xa1b");
    EXPECT_EQ(fake().requests(), expected);

    // These ignore SIGTERM and stay alive. "xwlow" and "xwlong" show that the Xwayland exception
    // is case-sensitive and matches the whole name, not a prefix.
    for (const auto* label : {"bar", "daemon", "xwlow", "xwlong"})
        EXPECT_TRUE(waitForEvents(label, "SIGTERM", 1)) << label;
    EXPECT_EQ(countEvents("ed", "SIGTERM"), 0u) << "a window with an address is closed through the compositor only";
    EXPECT_EQ(countEvents("xw", "SIGTERM"), 0u);

    EXPECT_EQ(countLog(LOG_DEBUG, "Detected config provider: zorblang"), 1u);
    // One window plus one layer; the children are not counted, since they come from the process
    // table and not from a reply.
    EXPECT_EQ(countLog(LOG_DEBUG, "Parsed 2 apps from socket"), 1u);
    EXPECT_EQ(countLog(LOG_TRACE, "CApp::quit: using close for editor"), 1u);
    EXPECT_EQ(countLog(LOG_TRACE, fmt::format("CApp::quit: using SIGTERM for panel, pid {}", fake().appPid("bar"))), 1u);
    EXPECT_EQ(countLogContaining("Failed closing"), 0u);
}

TEST_F(StateInit, KeepsEveryWindowLayerAndChildOfOneProcess) {
    ASSERT_TRUE(startFake(R"("apps": [{"label": "multi", "child": true, "onSigterm": "ignore",
        "windows": [{"address": "0x1", "class": "multi", "onClose": "keep"}, {"address": "0x2", "class": "multi", "onClose": "keep"}],
        "layers": [{"namespace": "multi"}]}])"));

    ASSERT_TRUE(getState()->init());

    const auto apps = appsOf("multi");
    ASSERT_EQ(apps.size(), 4u) << "two windows, one layer and the child process itself";
    for (const auto& app : apps)
        EXPECT_EQ(app->pid, fake().appPid("multi"));
    // Equality with the two window addresses, in scenario order, also shows that neither the layer
    // nor the child entry of this process led to a close request.
    EXPECT_EQ(requestsStartingWith("/dispatch"),
              (std::vector<std::string>{"/dispatch closewindow address:0x1", "/dispatch closewindow address:0x2"}));
    // One SIGTERM as the layer, one as the child (two pending SIGTERMs may merge into one delivery);
    // the windows were only asked through the compositor.
    EXPECT_EQ(countLog(LOG_TRACE, fmt::format("CApp::quit: using SIGTERM for multi, pid {}", fake().appPid("multi"))), 2u);
    EXPECT_EQ(countLogContaining("signal failed"), 0u);
    EXPECT_TRUE(waitForEvents("multi", "SIGTERM", 1));
}

TEST_F(StateInit, DryRunBuildsTheListButSendsNothing) {
    ASSERT_TRUE(startFake(R"("apps": [
        {"label": "ed", "child": false, "windows": [{"address": "0xa1b", "class": "editor"}]},
        {"label": "bar", "child": false, "layers": [{"namespace": "panel"}]},
        {"label": "daemon", "child": true}
    ])"));
    // Must be set before init, because init itself runs the close pass at its end.
    getState()->dryRun = true;

    ASSERT_TRUE(getState()->init());

    EXPECT_EQ(getState()->apps.size(), 3u);
    // A dry run still sends the three reads, as the list is built from their replies; only the
    // dispatch is left out.
    EXPECT_EQ(fake().requests(), QUERIES);
    sleepFor(100ms); // a signal would have been sent before init returned; give its record time to land
    for (const auto* label : {"ed", "bar", "daemon"})
        EXPECT_EQ(countEvents(label, "SIGTERM"), 0u) << label;
    EXPECT_EQ(countLogContaining("CApp::"), 0u);
}

TEST_F(StateInit, EmptyRepliesStillScanTheChildren) {
    // There are no windows and no layers here, but the replies are well-formed. That is a success
    // with 0 apps, unlike the empty reply text in the failure table below, which ends init.
    ASSERT_TRUE(startFake(R"("outputs": ["HEADLESS-1"], "apps": [{"label": "daemon", "child": true}])"));

    ASSERT_TRUE(getState()->init());

    EXPECT_EQ(countLog(LOG_DEBUG, "Parsed 0 apps from socket"), 1u);
    ASSERT_EQ(getState()->apps.size(), 1u);
    EXPECT_EQ(getState()->apps[0]->appClass, "daemon");
    EXPECT_TRUE(waitForEvents("daemon", "SIGTERM", 1));
}

// ---- dispatch syntax ----

struct SSyntaxCase {
    // Becomes the last part of the generated test name, so it must be unique in its table and hold
    // only letters, digits and underscores.
    const char* name;
    const char* members; // status part of the scenario
    // The value luaConfigProvider must have after init; it also selects which of the two close
    // requests is expected.
    bool        lua;
    const char* logged; // nullptr: no "Detected config provider" line at all
};

// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter; without
// it a failure would show the raw bytes of the struct.
void PrintTo(const SSyntaxCase& c, std::ostream* out) {
    *out << c.name;
}

class StateInitSyntax : public CStateTest, public ::testing::WithParamInterface<SSyntaxCase> {};

TEST_P(StateInitSyntax, StatusChoosesTheCloseRequest) {
    const auto& c = GetParam();
    // The braces are doubled because the scenario passes through fmt::format; the first
    // placeholder takes the case's members, which therefore carry no trailing comma.
    ASSERT_TRUE(startFake(fmt::format(R"({}, "apps": [{{"label": "ed", "child": false,
        "windows": [{{"address": "0xa1b", "class": "editor", "onClose": "keep"}}]}}])",
                                      c.members)));

    ASSERT_TRUE(getState()->init());

    EXPECT_EQ(getState()->luaConfigProvider, c.lua);
    const auto closes = requestsStartingWith("/dispatch");
    // Stops the test on a wrong count, since closes[0] is read next.
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0], c.lua ? "/dispatch kx.dsp.window.close({ window = 'address:0xa1b' })" : "/dispatch closewindow address:0xa1b");
    // The null case needs its own branch: a null pointer cannot be formatted as a string, and the
    // absence of the line is itself what has to be checked.
    if (c.logged)
        EXPECT_EQ(countLog(LOG_DEBUG, fmt::format("Detected config provider: {}", c.logged)), 1u);
    else
        EXPECT_EQ(countLogContaining("Detected config provider"), 0u);
    EXPECT_EQ(countLogContaining("Failed closing"), 0u);
}

// Only the exact text "lua" selects the Lua request; "Lua" and "lua " are treated and logged as
// "zorblang". A status reply that lacks the member, is not JSON or never arrives leaves the
// default syntax and logs no provider, yet init still succeeds, so this query is optional where
// the other two are not. The empty first argument gives the suite no name prefix.
INSTANTIATE_TEST_SUITE_P(, StateInitSyntax,
                         ::testing::Values(SSyntaxCase{"lua", R"("configProvider": "lua")", true, "lua"},
                                           SSyntaxCase{"capitalLua", R"("configProvider": "Lua")", false, "zorblang"},
                                           SSyntaxCase{"luaBlank", R"("configProvider": "lua ")", false, "zorblang"},
                                           SSyntaxCase{"zorblang", R"("configProvider": "zorblang")", false, "zorblang"},
                                           SSyntaxCase{"noMember", R"("configProvider": null)", false, nullptr},
                                           SSyntaxCase{"notJson", R"("statusRaw": "lua")", false, nullptr},
                                           SSyntaxCase{"noReply", R"("faults": [{"match": "j/status", "closeAfterRead": true}])", false,
                                                       nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- unreadable replies ----

struct SFailureCase {
    const char* name;
    const char* members;
    const char* logged;
    // A failed init keeps what it had gathered: 0 when the clients reply is bad, 1 when the layers
    // reply is, because the window of "ed" is already listed by then.
    size_t      appsLeft;
    // The line beside it that says why, when the socket could not be reached.
    const char* cause = nullptr;
};

void PrintTo(const SFailureCase& c, std::ostream* out) {
    *out << c.name;
}

// Only the end of the message is matched, since the directory in front of it depends on the run.
constexpr const char* SOCKET_GONE = "/.socket.sock: No such file or directory";

class StateInitFailure : public CStateTest, public ::testing::WithParamInterface<SFailureCase> {};

TEST_P(StateInitFailure, EndsInitWithOneLineAndNoCloseRequest) {
    const auto& c = GetParam();
    // "ed" is a child as well as a window owner, so a child scan that ran by mistake would add a
    // second app and a close pass would send it SIGTERM; both would show below.
    ASSERT_TRUE(startFake(fmt::format(R"({}, "apps": [{{"label": "ed", "child": true,
        "windows": [{{"address": "0xa1b", "class": "editor", "onClose": "keep"}}]}}])",
                                      c.members)));

    EXPECT_FALSE(getState()->init());

    // The line goes on with why the exchange failed: for a socket gone, its path and the system's error.
    EXPECT_EQ(countLogContaining(line(LOG_ERR, c.logged)), 1u);
    // Set only for the cases where the socket vanished. In the others a reply did arrive and was
    // unusable, so there is no system error to look for.
    if (c.cause) {
        EXPECT_EQ(countLogContaining(c.cause), 1u);
    }
    // Counts error lines of whatever text, so a second complaint about the same failure is caught
    // too.
    EXPECT_EQ(countLogContaining("[ERR]"), 1u);
    EXPECT_EQ(getState()->apps.size(), c.appsLeft);
    EXPECT_TRUE(requestsStartingWith("/dispatch").empty());
    // A SIGTERM's record would land within these 50 ms.
    sleepFor(50ms);
    EXPECT_EQ(countEvents("ed", "SIGTERM"), 0u) << "the child scan and the close pass never ran";
}

// vanishAfter counts answered requests: 1 lets j/status through and makes j/clients fail, 2 lets
// j/clients through as well and makes j/layers fail. The remaining cases deliver a reply that is
// empty, not JSON, cut short, or valid JSON of the wrong shape, such as an object where an array
// of windows is needed.
INSTANTIATE_TEST_SUITE_P(
    , StateInitFailure,
    ::testing::Values(
        SFailureCase{"clientsGone", R"("vanishAfter": 1)", "Couldn't get clients from socket", 0, SOCKET_GONE},
        SFailureCase{"clientsEmpty", R"("faults": [{"match": "j/clients", "reply": ""}])", "Socket returned bad data", 0},
        SFailureCase{"clientsGarbage", R"("faults": [{"match": "j/clients", "garbage": true}])", "Socket returned bad data", 0},
        SFailureCase{"clientsTruncated", R"("faults": [{"match": "j/clients", "truncate": 40}])", "Socket returned bad data", 0},
        SFailureCase{"clientsObject", R"("faults": [{"match": "j/clients", "reply": "{\"address\": \"0x1\"}"}])",
                     "Socket returned bad data", 0},
        SFailureCase{"clientsNumbers", R"("faults": [{"match": "j/clients", "reply": "[1, 2]"}])", "Socket returned bad data", 0},
        SFailureCase{"layersGone", R"("vanishAfter": 2)", "Couldn't get layers from socket", 1, SOCKET_GONE},
        SFailureCase{"layersEmpty", R"("faults": [{"match": "j/layers", "reply": ""}])", "Socket returned bad data", 1},
        SFailureCase{"layersArray", R"("faults": [{"match": "j/layers", "reply": "[]"}])", "Socket returned bad data", 1},
        SFailureCase{"layersNoLevels", R"("faults": [{"match": "j/layers", "reply": "{\"HEADLESS-1\": {}}"}])", "Socket returned bad data",
                     1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the child scan cannot find its compositor ----

TEST_F(StateInit, ChildrenSkippedWhenTheInstanceCannotBeFound) {
    // Lock texts as JSON string contents.
    for (const std::string& lock : {std::string("not a pid\\nwayland-1\\n"), fmt::format("{}\\nwayland-1\\n", deadPid())}) {
        SCOPED_TRACE(lock);
        // Two scenarios run inside one test, so the first one's state has to go before the second
        // starts.
        resetState();
        ASSERT_TRUE(startFake(fmt::format(R"("lock": "{}", "apps": [{{"label": "daemon", "child": true, "onSigterm": "ignore"}},
            {{"label": "ed", "child": false, "windows": [{{"address": "0xa1b", "class": "editor", "onClose": "keep"}}]}}])",
                                          lock)));

        // Not finding the instance is no failure of init: the child scan is skipped, and the
        // window is still listed and closed.
        EXPECT_TRUE(getState()->init());

        EXPECT_EQ(countLog(LOG_ERR, "Can't get children: no instance??"), 1u);
        ASSERT_EQ(getState()->apps.size(), 1u);
        EXPECT_EQ(getState()->apps[0]->appClass, "editor");
        // No waiting is needed, because init has finished its exchanges with the socket before it
        // returns.
        EXPECT_TRUE(fake().waitForRequest("/dispatch closewindow address:0xa1b", 0ms));
        // Without this the second round would find the error line of the first as well and count 2
        // instead of 1.
        clearLog();
    }
}

TEST_F(StateInit, ChildrenSkippedWithoutTheSignatureVariable) {
    ASSERT_TRUE(startFake(R"("apps": [{"label": "daemon", "child": true, "onSigterm": "ignore"}])"));
    // The IPC client has latched the signature by now, so the socket still answers.
    ASSERT_TRUE(KorvaneIPC::getFromSocket("j/status"));
    unsetenv("KORVANE_INSTANCE_SIGNATURE");

    // The result is stored and checked only after the variable is back, so a failed check cannot
    // leave the environment changed for later tests.
    const bool ok = getState()->init();
    setenv("KORVANE_INSTANCE_SIGNATURE", std::string(SIGNATURE).c_str(), 1);

    EXPECT_TRUE(ok);
    EXPECT_EQ(countLog(LOG_ERR, "Can't get children: no KIS"), 1u);
    // "daemon" has no window or layer and could only be found by the child scan, so an empty list
    // proves the scan was skipped.
    EXPECT_TRUE(getState()->apps.empty());
}
