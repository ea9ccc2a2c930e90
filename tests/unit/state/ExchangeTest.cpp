// SPDX-License-Identifier: MIT
// init() and update() against the stand-in: what they ask the compositor, in which order, that the real
// process table gives the compositor's children, and how a failed exchange ends them. The rules over what
// they fetch are tested over strings elsewhere.

#include "StateTest.hpp"

using namespace StateTest;

namespace {
    class StateExchange : public CStateTest {};

    constexpr const char* SOCKET_GONE = "/.socket.sock: No such file or directory";
} // namespace

TEST_F(StateExchange, InitAsksStatusWindowsAndLayersThenClosesAndSignalsTheRealChildren) {
    ASSERT_TRUE(startFake(R"("configProvider": "lua", "apps": [
        {"label": "ed", "child": false, "windows": [{"address": "0xa1b", "class": "editor", "onClose": "keep"}]},
        {"label": "bar", "child": false, "layers": [{"namespace": "panel"}]},
        {"label": "daemon", "child": true, "onSigterm": "ignore"},
        {"label": "xw", "comm": "Xwayland", "child": true, "onSigterm": "ignore"}
    ])"));

    ASSERT_TRUE(getState()->init());

    EXPECT_EQ(fake().requests(), (std::vector<std::string>{"j/status", "j/clients", "j/layers",
                                                           "/dispatch kx.dsp.window.close({ window = 'address:0xa1b' })"}));
    EXPECT_EQ(getState()->apps.size(), 3u);
    EXPECT_EQ(appsOf("daemon").at(0)->pid, fake().appPid("daemon"));
    for (const auto* label : {"bar", "daemon"})
        EXPECT_TRUE(waitForEvents(label, "SIGTERM", 1)) << label;
    EXPECT_EQ(countEvents("ed", "SIGTERM"), 0u);
    EXPECT_EQ(countEvents("xw", "SIGTERM"), 0u);
}

TEST_F(StateExchange, AFailedExchangeEndsInitWithWhyAndAsksNothingMore) {
    const struct {
        const char*              name;
        const char*              members;
        const char*              logged;
        std::vector<std::string> asked;
    } cases[] = {
        {"clients gone", R"("vanishAfter": 1)", "Couldn't get clients from socket", {"j/status"}},
        {"layers gone", R"("vanishAfter": 2)", "Couldn't get layers from socket", {"j/status", "j/clients"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetState();
        clearLog();
        ASSERT_TRUE(startFake(fmt::format(R"({}, "apps": [{{"label": "ed", "child": true,
            "windows": [{{"address": "0xa1b", "class": "editor", "onClose": "keep"}}]}}])",
                                          c.members)));

        EXPECT_FALSE(getState()->init());

        // The line goes on with why the exchange failed: the socket's path and the system's error.
        EXPECT_EQ(countLogContaining(line(LOG_ERR, c.logged)), 1u);
        EXPECT_EQ(countLogContaining(SOCKET_GONE), 1u);
        EXPECT_EQ(fake().requests(), c.asked);
    }
}

// A status that brings no reply still lets init go on, with the classic close request.
TEST_F(StateExchange, AStatusWithoutReplyStillClosesTheWindows) {
    ASSERT_TRUE(startFake(R"("configProvider": "lua", "faults": [{"match": "j/status", "closeAfterRead": true}],
        "apps": [{"label": "ed", "child": false, "windows": [{"address": "0xa1b", "onClose": "keep"}]}])"));

    ASSERT_TRUE(getState()->init());

    EXPECT_FALSE(getState()->luaConfigProvider);
    EXPECT_EQ(requestsStartingWith("/dispatch"), std::vector<std::string>{"/dispatch closewindow address:0xa1b"});
}

// Each refresh asks for the windows once and applies the reply; one that cannot be had changes nothing.
TEST_F(StateExchange, UpdateAsksOnceAndAppliesTheReply) {
    ASSERT_TRUE(startFake(R"("apps": [
        {"label": "gone", "child": false, "windows": [{"address": "0x1"}]},
        {"label": "stays", "child": false, "windows": [{"address": "0x2"}]}
    ])"));
    getState()->dryRun = true;
    ASSERT_TRUE(getState()->init());
    const pid_t gone = fake().appPid("gone");
    ASSERT_TRUE(fake().exitApp("gone"));
    ASSERT_TRUE(waitGone(gone));
    const auto asked = fake().requests().size();

    EXPECT_TRUE(getState()->update());
    EXPECT_EQ(fake().requests().size(), asked + 1);
    ASSERT_EQ(getState()->apps.size(), 1u);
    EXPECT_EQ(getState()->apps[0]->address, "0x2");

    ASSERT_EQ(fake().control("vanish"), "ok");
    clearLog();
    EXPECT_FALSE(getState()->update());
    EXPECT_EQ(countLogContaining(line(LOG_ERR, "Couldn't get clients from socket")), 1u);
    EXPECT_EQ(countLogContaining(SOCKET_GONE), 1u);
    EXPECT_EQ(getState()->apps.size(), 1u);
}
