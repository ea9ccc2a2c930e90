// SPDX-License-Identifier: MIT
// A long re-close round spread over ticks, on a stand-in with thousands of windows.

#include "ControllerFixture.hpp"

using namespace StateTest;
using namespace UiTest;

// `processes` apps of `windowsEach` windows that ignore their close requests, on a stand-in that answers
// as soon as it has read a request (as the compositor does); the round's budget is real time here, since
// the stand-in's pace is what it is measured against.
static std::string manyWindowsScenario(int processes, int windowsEach = 10) {
    std::vector<std::string> apps;
    for (int i = 0; i < processes; ++i)
        apps.push_back(
            fmt::format(R"({{"label": "p{}", "child": false, "windows": [{}]}})", i,
                        fmt::join(std::vector<std::string_view>(static_cast<size_t>(windowsEach), R"({"onClose": "ignore"})"), ", ")));
    return fmt::format(R"("requestIdleMs": 0, "apps": [{}])", fmt::join(apps, ", "));
}

// 3000 windows and a compositor that takes 2 ms over every request: a re-close round goes on over many
// ticks, each within its budget, whether the windows belong to 300 processes or to one, and Cancel in the
// middle of the round acts at the next pass, with the rest of the round never sent.
struct SLongRoundCase {
    const char* name;
    int         processes, windowsEach;
};

void PrintTo(const SLongRoundCase& c, std::ostream* out) {
    *out << c.name;
}

class CLongRound : public CControllerTest, public testing::WithParamInterface<SLongRoundCase> {};

TEST_P(CLongRound, GoesOnOverTicksAndCancelActsAtTheNextPass) {
    const auto& c     = GetParam();
    getState()->clock = [] { return std::chrono::steady_clock::now(); };
    ASSERT_TRUE(startFake(manyWindowsScenario(c.processes, c.windowsEach)));
    ASSERT_TRUE(getState()->init());
    backend->addOutput("OUT-1");
    backend->allowTimers(30);
    runUi();
    ASSERT_EQ(requestCount("/dispatch closewindow"), 3000u) << "init asked every window";
    ASSERT_TRUE(fake().addFault(R"({"delayMs": 2})"));

    // Each request takes at least 2 ms, so a 50 ms pass holds at most 25 of them and one more.
    std::vector<size_t>      perTick;
    std::chrono::nanoseconds longest{0};
    for (int tick = 0; tick < 10; ++tick) {
        const size_t before  = requestCount("/dispatch closewindow");
        const auto   started = std::chrono::steady_clock::now();
        backend->resume(1);
        longest = std::max(longest, std::chrono::steady_clock::now() - started);
        perTick.push_back(requestCount("/dispatch closewindow") - before);
    }
    for (const size_t sent : perTick)
        EXPECT_TRUE(sent >= 1 && sent <= 26) << fmt::format("requests per tick: {}", perTick);
    const size_t sentInRound = requestCount("/dispatch closewindow") - 3000;
    ASSERT_LT(sentInRound, 3000u);
    // The longest a click waits for the loop; the figure, not a limit (speed is measured in bench/).
    RecordProperty("longest_tick_ms", static_cast<int>(longest / 1ms));
    fmt::print("longest tick of the round: {} ms\n", longest / 1ms);

    const auto window = backend->windowOn("OUT-1");
    ASSERT_TRUE(window);
    ASSERT_TRUE(window->click(window->button("Cancel").get()));
    EXPECT_TRUE(backend->resume(1)) << "the loop ended at its next pass";
    EXPECT_EQ(requestCount("/dispatch closewindow") - 3000, sentInRound) << "nothing more of the round";
    EXPECT_EQ(requestCount("/dispatch exit"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ui, CLongRound, testing::Values(SLongRoundCase{"ManyProcesses", 300, 10}, SLongRoundCase{"OneProcess", 1, 3000}),
                         [](const auto& info) { return std::string(info.param.name); });

// A round still under way when the user goes to the apps through the veil is dropped there: nothing more
// of it is sent, however many ticks it had left.
TEST_F(CControllerTest, ARoundUnderWayEndsWhenTheUserGoesToTheApps) {
    getState()->clock = [] { return std::chrono::steady_clock::now(); };
    ASSERT_TRUE(startFake(manyWindowsScenario(30)));
    ASSERT_TRUE(getState()->init());
    backend->addOutput("OUT-1");
    backend->allowTimers(30);
    runUi();
    // Each request takes at least 2 ms: the 300 of a round need several 50 ms passes.
    ASSERT_TRUE(fake().addFault(R"({"delayMs": 2})"));
    backend->resume(1);
    const size_t sent = requestCount("/dispatch closewindow");
    ASSERT_GT(sent, 300u) << "the round has begun";
    ASSERT_LT(sent, 600u) << "and goes on over more ticks";

    backend->windowOn("OUT-1")->clickAt({20, 20});
    backend->resume(0);
    backend->resume(10);
    EXPECT_EQ(requestCount("/dispatch closewindow"), sent) << "nothing more of the round";
}

// Init's close requests wait for the overlay and then go out over the loop's passes, each pass within the
// round's budget, in init's order, their rows saying "closing" as they go; only then does the tick start.
class CFirstRoundTest : public CControllerTest {
protected:
    void SetUp() override {
        CControllerTest::SetUp();
        getState()->firstRoundByLoop = true;
        // The budget is real time: the stand-in's pace is what it is measured against.
        getState()->clock = [] { return std::chrono::steady_clock::now(); };
    }

    // 40 processes of ten windows on a stand-in that takes 2 ms over every request; the state built, the
    // controller started and paused after its first pass.
    void startRound() {
        ASSERT_TRUE(startFake(manyWindowsScenario(40)));
        ASSERT_TRUE(fake().addFault(R"({"delayMs": 2})"));
        ASSERT_TRUE(getState()->init());
        ASSERT_EQ(requestCount("/dispatch closewindow"), 0u) << "init itself sends nothing";
        backend->addOutput("OUT-1");
        runUi();
    }

    size_t closesSent() const { return requestCount("/dispatch closewindow"); }
};

TEST_F(CFirstRoundTest, TheOverlayShowsFirstThenTheRoundGoesOverPasses) {
    startRound();
    // What init would have sent at once, in its order: every window, process by process.
    std::vector<std::string> expected;
    for (const auto& app : getState()->apps)
        expected.push_back("/dispatch closewindow address:" + app->address);
    const auto window = backend->windowOn("OUT-1");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->frames, 1);
    EXPECT_EQ(closesSent(), 0u) << "the overlay is drawn before any close request";

    std::vector<size_t> perPass;
    while (getState()->firstRoundPending() && perPass.size() < 400) {
        const size_t before = closesSent();
        EXPECT_FALSE(backend->resume(0));
        perPass.push_back(closesSent() - before);
        const auto& rows    = g_ui->overlays().at(0)->shown->rows;
        const auto  closing = static_cast<size_t>(std::ranges::count_if(rows, [](const auto& r) { return r.stateText == "closing"; }));
        EXPECT_EQ(closing, closesSent()) << "each row says so once its request went, and only then";
    }
    EXPECT_EQ(requestsStartingWith("/dispatch closewindow"), expected) << "what is sent, and its order, as before";
    EXPECT_GT(perPass.size(), 2u) << fmt::format("requests per pass: {}", perPass);
    EXPECT_EQ(backend->timersFired, 0u);
    EXPECT_EQ(backend->timerIntervals.back(), CUI::PROGRESS_TICK_INTERVAL) << "the tick is armed once the round is out";
    EXPECT_EQ(requestCount("j/clients"), 1u) << "no refresh before the first tick";
}

TEST_F(CFirstRoundTest, AnAppEndedBeforeItsTurnGetsNothing) {
    startRound();
    std::vector<std::string> lastAddresses;
    for (const auto& app : getState()->apps)
        if (app->appClass == "p39") lastAddresses.push_back(app->address);
    ASSERT_EQ(lastAddresses.size(), 10u);
    EXPECT_FALSE(backend->resume(0));
    ASSERT_GT(closesSent(), 0u);
    endApp("p39");
    while (getState()->firstRoundPending())
        ASSERT_FALSE(backend->resume(0));
    for (const auto& request : requestsStartingWith("/dispatch closewindow"))
        for (const auto& address : lastAddresses)
            EXPECT_EQ(request.find(address), std::string::npos) << request;
    EXPECT_EQ(closesSent(), 390u);
}

TEST_F(CFirstRoundTest, CancelDuringTheRoundActsAtTheNextPass) {
    startRound();
    EXPECT_FALSE(backend->resume(0));
    EXPECT_FALSE(backend->resume(0));
    const size_t sent = closesSent();
    ASSERT_GT(sent, 0u);
    ASSERT_LT(sent, 400u);
    const auto window = backend->windowOn("OUT-1");
    ASSERT_TRUE(window && window->click(window->button("Cancel").get()));
    EXPECT_FALSE(backend->resume(0));
    EXPECT_TRUE(g_ui->overlays().empty()) << "Cancel acted at the next pass";
    EXPECT_TRUE(backend->resume(0)) << "and the loop ended";
    EXPECT_EQ(closesSent(), sent) << "nothing more of the round";
    EXPECT_EQ(requestCount("/dispatch exit"), 0u);
}
