// SPDX-License-Identifier: MIT
// The stand-in compositor, exercised through raw sockets, real processes and /proc.
#include "FakeCompositor.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <simdjson.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace FakeKorvane;
using namespace std::chrono_literals;

namespace {
    // One entry of the j/clients reply. The defaults stand for a field that is missing or of
    // another type: a class of 5 reads as empty, a pid of "x" as -1.
    struct SClient {
        std::string address, appClass, title;
        int64_t     pid = -1;
    };

    // A failed start is recorded as a test failure and gives null, so each test checks the pointer
    // with ASSERT_TRUE before using it.
    std::unique_ptr<CFakeCompositor> startFake(std::string_view scenario) {
        auto fake = CFakeCompositor::start(scenario);
        if (!fake) {
            ADD_FAILURE() << fake.error();
            return nullptr;
        }
        return std::move(*fake);
    }

    // A failed exchange fails the test and yields an empty string. Tests that expect a failure, a
    // timeout or an early close call rawExchange themselves.
    std::string ask(const CFakeCompositor& fake, std::string_view request) {
        auto reply = rawExchange(fake.socketPath(), request);
        EXPECT_TRUE(reply.has_value()) << reply.error();
        return reply ? reply->bytes : std::string{};
    }

    // Keeps the order of the reply, which the dialog checks rely on. The fields are read leniently
    // but the JSON strictly, so a reply with invalid UTF-8 in a title has to be searched as raw
    // text instead.
    std::vector<SClient> clients(const CFakeCompositor& fake) {
        simdjson::dom::parser         parser;
        const simdjson::padded_string text{ask(fake, "j/clients")};
        simdjson::dom::array          arr;
        EXPECT_EQ(parser.parse(text).get(arr), simdjson::SUCCESS) << text;
        std::vector<SClient> out;
        for (auto el : arr) {
            SClient          c;
            std::string_view s;
            // The view points into the parser's own buffer; assigning it to a std::string copies
            // the text out before the parser is destroyed.
            if (el["address"].get_string().get(s) == simdjson::SUCCESS) c.address = s;
            if (el["class"].get_string().get(s) == simdjson::SUCCESS) c.appClass = s;
            if (el["title"].get_string().get(s) == simdjson::SUCCESS) c.title = s;
            if (el["pid"].get_int64().get(c.pid) != simdjson::SUCCESS) c.pid = -1;
            out.push_back(c);
        }
        return out;
    }

    // Sends a new j/clients request on each call, so the answer is current, and the call adds to
    // the request log and to the count that a fault's "nth" or "from" goes by.
    bool listed(const CFakeCompositor& fake, std::string_view appClass) {
        for (const auto& c : clients(fake))
            if (c.appClass == appClass) return true;
        return false;
    }

    // The first match in reply order, or an empty string if there is none. A dialog has the class
    // of its app's window but is listed after it, so this finds the window.
    std::string addressOf(const CFakeCompositor& fake, std::string_view appClass) {
        for (const auto& c : clients(fake))
            if (c.appClass == appClass) return c.address;
        return {};
    }

    // A file that cannot be opened reads as an empty string, so a comparison with expected text
    // fails rather than throws.
    std::string fileText(const std::string& path) {
        std::ifstream      in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Tests the condition before the first sleep, so one that already holds costs no wait, then
    // again about every 5 ms. The limit is checked only after a failed test, so a slow condition
    // can overrun the timeout.
    template <typename F> bool eventually(F&& f, std::chrono::milliseconds timeout = 3s) {
        const auto limit = std::chrono::steady_clock::now() + timeout;
        while (!f()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
}

// Mixes ordinary entries with odd ones in one scenario: a second instance with its own lock text,
// one without a lock, titles given as hex bytes, pids of the wrong type or size, and a window
// passed through as raw text.
TEST(StandIn, ServesStatusClientsLayersAndInstances) {
    auto fake = startFake(R"({
        "signature": "abc_17_42", "configProvider": "lua", "outputs": ["DP-9"],
        "instances": [{"name": "old_3_3", "lock": "{pid}\nx\nnot-empty\n"}, {"name": "nolock_1_1", "noLock": true}],
        "apps": [
            {"label": "browser", "windows": [{"class": "web", "title": "a < b & <c>"}, {"class": "web", "titleHex": "41ff42c3"}]},
            {"label": "odd", "windows": [{"class": "strpid", "pid": "x"}, {"class": "nopid", "noPid": true},
                                         {"class": "big", "pid": 3000000000}, {"raw": "{\"address\": \"0xraw\", \"class\": 5}"}],
             "layers": [{"namespace": "panel", "output": "HEADLESS-1", "level": 3, "pid": -5}]}
        ]})");
    ASSERT_TRUE(fake);
    EXPECT_EQ(fake->signature(), "abc_17_42");
    EXPECT_EQ(fileText(fake->instanceDir() + "/korvane.lock"), fmt::format("{}\nwayland-1\n", fake->pidOfStandIn()));
    EXPECT_EQ(fileText(fake->runtimeDir() + "/zorb/old_3_3/korvane.lock"), fmt::format("{}\nx\nnot-empty\n", fake->pidOfStandIn()));
    EXPECT_TRUE(std::filesystem::is_directory(fake->runtimeDir() + "/zorb/nolock_1_1"));
    EXPECT_FALSE(std::filesystem::exists(fake->runtimeDir() + "/zorb/nolock_1_1/korvane.lock"));
    // Starting the fake also exports the signature into the environment of the test process
    // itself.
    EXPECT_EQ(getenv("KORVANE_INSTANCE_SIGNATURE"), std::string{"abc_17_42"});

    EXPECT_NE(ask(*fake, "j/status").find(R"("configProvider": "lua")"), std::string::npos);

    // The invalid title bytes go out raw, so this reply is read without a strict parser.
    const std::string raw = ask(*fake, "j/clients");
    // titleHex 41ff42c3 is the bytes A, FF, B, C3. The literal is split after \xff because B is a
    // hex digit and would be read as part of the escape.
    EXPECT_NE(raw.find("\"title\": \"A\xff"
                       "B\xc3\""),
              std::string::npos);
    EXPECT_NE(raw.find(R"("pid": "x")"), std::string::npos);
    // 3000000000 is above 2147483647, the largest 32-bit pid_t, and must reach the client
    // unclipped.
    EXPECT_NE(raw.find(R"("pid": 3000000000)"), std::string::npos);
    EXPECT_NE(raw.find("{\"address\": \"0xraw\", \"class\": 5}"), std::string::npos);
    const size_t nopid = raw.find(R"("class": "nopid")");
    ASSERT_NE(nopid, std::string::npos);
    // The slice runs from the class to the closing brace of the same entry, so the pids of other
    // windows cannot hide or fake a result.
    EXPECT_EQ(raw.substr(nopid, raw.find('}', nopid) - nopid).find("\"pid\""), std::string::npos);

    const std::string             layers = ask(*fake, "j/layers");
    simdjson::dom::parser         parser;
    const simdjson::padded_string text{layers};
    simdjson::dom::element        root;
    ASSERT_EQ(parser.parse(text).get(root), simdjson::SUCCESS) << layers;
    // DP-9 comes from "outputs" and has no layers, yet is listed with an empty level. HEADLESS-1
    // is not in "outputs" and appears because a layer names it.
    EXPECT_EQ(root["DP-9"]["levels"]["0"].get_array().size(), 0u);
    std::string_view ns;
    ASSERT_EQ(root["HEADLESS-1"]["levels"]["3"].at(0)["namespace"].get_string().get(ns), simdjson::SUCCESS);
    EXPECT_EQ(ns, "panel");
    EXPECT_EQ(int64_t(root["HEADLESS-1"]["levels"]["3"].at(0)["pid"]), -5);

    // Requests are compared exactly: one trailing space makes a known request unknown.
    EXPECT_EQ(ask(*fake, "j/status "), "unknown request");
    EXPECT_EQ(ask(*fake, "/dispatch closewindow address:0xnothere"), "window not found");
}

// One app for each way to take a close request: exit, exit after a delay, drop the window but live
// on, and ignore it. The fifth app has two windows, to show that closing one does not end the
// process.
TEST(StandIn, CloseRequestFollowsOnClose) {
    auto fake = startFake(R"({"apps": [
        {"label": "editor", "windows": [{"class": "editor", "onClose": "exit"}]},
        {"label": "slow", "windows": [{"class": "slow", "closeDelayMs": 300}]},
        {"label": "keeper", "windows": [{"class": "keeper", "onClose": "keep"}]},
        {"label": "stubborn", "windows": [{"class": "stubborn", "onClose": "ignore"}]},
        {"label": "browser", "windows": [{"class": "web1"}, {"class": "web2"}]}
    ]})");
    ASSERT_TRUE(fake);
    const auto pidOf = [&](std::string_view cls) {
        for (const auto& c : clients(*fake))
            if (c.appClass == cls) return c.pid;
        return int64_t{-1};
    };
    EXPECT_EQ(pidOf("editor"), fake->appPid("editor"));
    // Windows of one app share its process, so a pid alone does not tell them apart.
    EXPECT_EQ(pidOf("web1"), pidOf("web2"));

    // "ok" means that the window was found and the request passed on, not that anything closed:
    // the slow and the stubborn app give the same answer.
    EXPECT_EQ(ask(*fake, "/dispatch closewindow address:" + addressOf(*fake, "editor")), "ok");
    // The same request in its Lua form, with the address inside a quoted string.
    EXPECT_EQ(ask(*fake, "/dispatch kx.dsp.window.close({ window = 'address:" + addressOf(*fake, "slow") + "' })"), "ok");
    EXPECT_EQ(ask(*fake, "/dispatch closewindow address:" + addressOf(*fake, "keeper")), "ok");
    EXPECT_EQ(ask(*fake, "/dispatch closewindow address:" + addressOf(*fake, "stubborn")), "ok");
    EXPECT_EQ(ask(*fake, "/dispatch closewindow address:" + addressOf(*fake, "web1")), "ok");

    // Must come before the waits below, as the window is due to go 300 ms after its request.
    EXPECT_TRUE(listed(*fake, "slow")) << "closeDelayMs keeps the window while the app is busy";
    EXPECT_TRUE(fake->waitForAppExit("editor"));
    EXPECT_TRUE(fake->waitForAppExit("slow"));
    EXPECT_TRUE(fake->waitForEvent("editor", "EXIT"));
    EXPECT_FALSE(listed(*fake, "editor"));
    EXPECT_FALSE(listed(*fake, "slow"));
    // With "keep" the window goes and the process stays; with "ignore", checked next, both stay.
    EXPECT_FALSE(listed(*fake, "keeper"));
    EXPECT_TRUE(fake->isAlive("keeper"));
    EXPECT_TRUE(listed(*fake, "stubborn"));
    EXPECT_TRUE(fake->isAlive("stubborn"));
    // One of two windows closed: the process stays for the other.
    EXPECT_FALSE(listed(*fake, "web1"));
    EXPECT_TRUE(listed(*fake, "web2"));
    EXPECT_TRUE(fake->isAlive("browser"));
}

TEST(StandIn, AskingAppsOpenADialogAndWaitForTheAnswer) {
    auto fake = startFake(R"({"apps": [
        {"label": "editor", "windows": [{"class": "editor", "title": "notes.txt", "onClose": "ask"}]},
        {"label": "notes", "windows": [{"class": "notes", "onClose": "ask", "askTitle": "Unsaved"}]},
        {"label": "tabs", "windows": [{"class": "tabs", "onClose": "ask-stack", "askTitle": "Close 5 tabs?"}]}
    ]})");
    ASSERT_TRUE(fake);
    const auto windowsOf = [&](std::string_view cls) {
        std::vector<SClient> out;
        for (const auto& c : clients(*fake))
            if (c.appClass == cls) out.push_back(c);
        return out;
    };
    // Within this test the name hides the POSIX close(), so close(x) here takes a window address,
    // not a descriptor.
    const auto        close  = [&](const std::string& address) { EXPECT_EQ(ask(*fake, "/dispatch closewindow address:" + address), "ok"); };
    // Looked up once, before any dialog opens, and kept: a window's address does not change while
    // dialogs come and go.
    const std::string editor = addressOf(*fake, "editor"), notes = addressOf(*fake, "notes"), tabs = addressOf(*fake, "tabs");

    // "ask": one dialog, however often the close request comes; the window stays.
    close(editor);
    close(editor);
    auto e = windowsOf("editor");
    // Two requests, yet two entries: the window and a single dialog. The title checked below is
    // the one used when the scenario gives no askTitle.
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].address, editor);
    EXPECT_EQ(e[0].title, "notes.txt");
    EXPECT_EQ(e[1].title, "Save changes?");
    EXPECT_EQ(e[1].pid, fake->appPid("editor"));
    EXPECT_NE(e[1].address, editor);

    // "ask-stack": a dialog per request, each with its own address.
    close(tabs);
    close(tabs);
    auto t = windowsOf("tabs");
    // The window and two dialogs, one for each request.
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[1].title, "Close 5 tabs?");
    EXPECT_EQ(t[2].title, "Close 5 tabs?");
    EXPECT_NE(t[1].address, t[2].address);
    // The second argument is the answer: false keeps the app, true closes it. Three entries become
    // two, so one dialog is still open, which the "maybe" check at the end needs.
    EXPECT_TRUE(fake->answerQuestion("tabs", false));
    EXPECT_EQ(windowsOf("tabs").size(), 2u) << "only the newest dialog is answered";

    // Answered "close": both windows go and the app exits.
    EXPECT_TRUE(fake->answerQuestion("editor", true));
    EXPECT_TRUE(fake->waitForAppExit("editor"));
    EXPECT_TRUE(fake->waitForEvent("editor", "EXIT"));
    EXPECT_TRUE(windowsOf("editor").empty());

    // Answered "keep": the dialog goes, the app stays with its window, and asks again when asked again.
    close(notes);
    EXPECT_EQ(windowsOf("notes").size(), 2u);
    // A question can be named by the window's address as well as by the app's label.
    EXPECT_TRUE(fake->answerQuestion(notes, false));
    EXPECT_EQ(windowsOf("notes").size(), 1u);
    EXPECT_TRUE(fake->isAlive("notes"));
    close(notes);
    auto n = windowsOf("notes");
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(n[1].title, "Unsaved");
    // A close request to the dialog itself is its Cancel: it goes, the app stays.
    close(n[1].address);
    EXPECT_EQ(windowsOf("notes").size(), 1u);
    EXPECT_TRUE(fake->isAlive("notes"));

    // Nothing to answer, or no such answer.
    EXPECT_FALSE(fake->answerQuestion("notes", true));
    // "tabs" still has an open dialog, so this error is about the word "maybe" and not about a
    // missing question.
    EXPECT_EQ(*fake->control("answer tabs maybe"), "error: answer with close or keep");
    EXPECT_EQ(*fake->control("answer nobody close"), "error: no open question");
}

// Pairs an app that ends on SIGTERM with one that records it and goes on. The second has only a
// layer, so its survival is seen in j/layers rather than in j/clients.
TEST(StandIn, SigtermExitsOrIsIgnored) {
    auto fake = startFake(R"({"apps": [
        {"label": "polite", "windows": [{"class": "polite"}]},
        {"label": "deaf", "onSigterm": "ignore", "layers": [{"namespace": "deafbar"}]}
    ]})");
    ASSERT_TRUE(fake);
    ASSERT_EQ(kill(fake->appPid("polite"), SIGTERM), 0);
    ASSERT_EQ(kill(fake->appPid("deaf"), SIGTERM), 0);
    ASSERT_EQ(kill(fake->appPid("deaf"), SIGUSR1), 0);
    EXPECT_TRUE(fake->waitForAppExit("polite"));
    EXPECT_FALSE(listed(*fake, "polite"));
    EXPECT_TRUE(fake->waitForEvent("deaf", "SIGUSR1"));
    EXPECT_TRUE(fake->isAlive("deaf"));
    EXPECT_NE(ask(*fake, "j/layers").find("deafbar"), std::string::npos);

    std::vector<std::string> seen;
    // An event without detail leaves a trailing space, which is why the expected lines read
    // "polite SIGTERM " and so on.
    for (const auto& e : fake->signals())
        seen.push_back(fmt::format("{} {} {}", e.label, e.event, e.detail));
    const std::vector<std::string> expected = {"polite SIGTERM ", "polite EXIT sigterm", "deaf SIGTERM ", "deaf SIGUSR1 "};
    // Each line is searched for on its own, since the two processes record independently and their
    // order is not fixed.
    for (const auto& line : expected)
        EXPECT_NE(std::ranges::find(seen, line), seen.end()) << line;
    EXPECT_EQ(std::ranges::find(seen, "deaf EXIT sigterm"), seen.end());

    // SIGKILL cannot be recorded by the app, only seen: its layer goes with it.
    ASSERT_EQ(kill(fake->appPid("deaf"), SIGKILL), 0);
    EXPECT_TRUE(fake->waitForAppExit("deaf"));
    EXPECT_EQ(ask(*fake, "j/layers").find("deafbar"), std::string::npos);
}

TEST(StandIn, ParentageAndCommandNames) {
    auto fake = startFake(R"({"apps": [
        {"label": "kid", "child": true},
        {"label": "loner", "child": false, "windows": [{"class": "loner"}]},
        {"label": "xw", "comm": "Xwayland"},
        {"label": "long", "comm": "a-very-long-command-name"},
        {"label": "launcher", "forkAndExit": true}
    ]})");
    ASSERT_TRUE(fake);
    const auto stat = [&](std::string_view label) {
        // A missing process fails the test but gives a default record, so the remaining checks
        // still run.
        auto s = procStat(fake->appPid(label));
        EXPECT_TRUE(s.has_value()) << label;
        return s.value_or(SProcStat{});
    };
    EXPECT_EQ(stat("kid").ppid, fake->pidOfStandIn());
    EXPECT_NE(stat("loner").ppid, fake->pidOfStandIn());
    EXPECT_EQ(stat("xw").ppid, fake->pidOfStandIn());
    EXPECT_EQ(stat("xw").comm, "Xwayland");
    // The kernel keeps 15 bytes of a command name, so "a-very-long-command-name" is cut after
    // "com". Without "comm" the label is used, as for "kid".
    EXPECT_EQ(stat("long").comm, "a-very-long-com");
    EXPECT_EQ(stat("kid").comm, "kid");

    // The launcher's first process is gone; the process that lives on is not the compositor's child.
    // Its first process records its end as it goes, which may be after the start of the one that lives on.
    pid_t original = -1;
    // The record is polled for because appPid gives the process that lives on; the first one's pid
    // is found only in its EXIT event with the detail "fork".
    EXPECT_TRUE(eventually([&] {
        for (const auto& e : fake->signals())
            if (e.label == "launcher" && e.event == "EXIT" && e.detail == "fork") original = e.pid;
        return original > 0;
    }));
    ASSERT_GT(original, 0);
    EXPECT_NE(original, fake->appPid("launcher"));
    // A zombie still has its /proc entry, so this passes only once the first process has been
    // reaped, not merely ended.
    EXPECT_TRUE(eventually([&] { return !procStat(original).has_value(); }));
    EXPECT_TRUE(fake->isAlive("launcher"));
    EXPECT_NE(stat("launcher").ppid, fake->pidOfStandIn());
}

TEST(StandIn, RequestLogKeepsOneLinePerRequest) {
    auto fake = startFake(R"({})");
    ASSERT_TRUE(fake);
    // The length of 11 takes in the literal's terminating zero after its ten characters, so the
    // log must carry a NUL byte as well as newlines, a backslash and bytes that are not UTF-8.
    const std::vector<std::string> sent = {"j/clients", std::string{"a\nb\\c\r\t\x01\xff\x7f", 11}, "/dispatch exit\n"};
    for (const auto& r : sent)
        ask(*fake, r);
    EXPECT_EQ(fake->requests(), sent);
    std::ifstream log(fake->recordDir() + "/requests.log");
    size_t        lines = 0;
    for (std::string line; std::getline(log, line);)
        ++lines;
    // Three requests must make three lines. The newlines inside two of them would add more if
    // written as they are, so the file holds them in another form, and requests() turns them back.
    EXPECT_EQ(lines, sent.size());
    const auto records = fake->requestRecords();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_LE(records[0].time, records[2].time);
    EXPECT_NEAR(records[2].time, std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(), 5.0);
}

// One exit request and its outcome. The name becomes the suffix of the test's name, so it may hold
// only letters and digits, and must be unique in the suite.
struct SExitCase {
    const char* name;
    const char* scenario;
    const char* request;
    bool        exits;
};

// Makes googletest print a failing parameter by its name instead of dumping its bytes.
void PrintTo(const SExitCase& c, std::ostream* os) {
    *os << c.name;
}

class ExitRequest : public testing::TestWithParam<SExitCase> {};

TEST_P(ExitRequest, AnsweredRecordedAndActedOn) {
    auto fake = startFake(GetParam().scenario);
    ASSERT_TRUE(fake);
    EXPECT_EQ(ask(*fake, GetParam().request), "ok");
    EXPECT_TRUE(fake->waitForRequest(GetParam().request));
    if (GetParam().exits) {
        EXPECT_TRUE(fake->waitForExit());
        EXPECT_EQ(fake->exitReason(), "exit-request");
        // A requested exit removes the socket, unlike the scripted death tested further down,
        // which leaves it behind.
        EXPECT_FALSE(std::filesystem::exists(fake->socketPath()));
        EXPECT_TRUE(fake->waitForEvent("app", "EXIT"));
    } else {
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(fake->hasExited());
        // Position 0 means that the reply starts with a brace, so it is a status object and not an
        // error text.
        EXPECT_EQ(ask(*fake, "j/status").find("{"), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(StandIn, ExitRequest,
                         testing::Values(SExitCase{"Classic", R"({"apps": [{"label": "app"}]})", "/dispatch exit", true},
                                         SExitCase{"Lua", R"({"apps": [{"label": "app"}]})", "/dispatch kx.dsp.exit()", true},
                                         SExitCase{"Stays", R"({"onExitRequest": "stay"})", "/dispatch exit", false}),
                         [](const auto& info) { return std::string{info.param.name}; });

// Acts out a crash: the compositor ends without cleaning up, so the socket file stays while the
// pid in the lock file belongs to no process.
TEST(StandIn, ScriptedDeathLeavesSocketAndDeadLockPid) {
    auto fake = startFake(R"({"dieAfterMs": 150, "apps": [{"label": "app", "onSigterm": "ignore"}]})");
    ASSERT_TRUE(fake);
    EXPECT_TRUE(fake->waitForExit());
    EXPECT_EQ(fake->exitReason(), "die");
    EXPECT_TRUE(std::filesystem::exists(fake->socketPath()));
    EXPECT_TRUE(eventually([&] { return kill(fake->pidOfStandIn(), 0) != 0 && errno == ESRCH; }));
    // The socket file is there but nobody listens behind it, so the exchange gives an error and
    // not an empty reply.
    auto reply = rawExchange(fake->socketPath(), "j/clients");
    EXPECT_FALSE(reply.has_value());
    // Clients of a dead compositor lose their connection and end.
    EXPECT_TRUE(fake->waitForAppExit("app"));
}

TEST(Control, ChangesBehaviourAtRunTime) {
    auto fake = startFake(R"({"apps": [
        {"label": "a", "windows": [{"class": "a"}]},
        {"label": "b", "windows": [{"class": "b", "onClose": "keep"}]},
        {"label": "timed", "windows": [{"class": "timed", "closeAfterMs": 200}]},
        {"label": "c", "windows": [{"class": "c"}]}
    ]})");
    ASSERT_TRUE(fake);
    EXPECT_TRUE(fake->closeWindow("a"));
    // A window can be named or given by its address; an unknown name, as in the next line, is
    // reported as false.
    EXPECT_TRUE(fake->closeWindow(addressOf(*fake, "b")));
    EXPECT_FALSE(fake->closeWindow("nobody"));
    EXPECT_TRUE(fake->waitForAppExit("a"));
    EXPECT_FALSE(listed(*fake, "b"));
    EXPECT_TRUE(fake->isAlive("b"));

    EXPECT_TRUE(listed(*fake, "timed"));
    // No request is sent for this one: its window closes by itself after 200 ms, and the app ends
    // with it.
    EXPECT_TRUE(fake->waitForAppExit("timed"));
    EXPECT_FALSE(listed(*fake, "timed"));

    EXPECT_TRUE(fake->exitApp("c"));
    EXPECT_TRUE(fake->waitForAppExit("c"));
    EXPECT_FALSE(listed(*fake, "c"));

    EXPECT_TRUE(fake->addFault(R"({"match": "j/status", "reply": "bent"})"));
    // A fault with an unknown key is refused as a whole, and the one added before it stays in
    // force, as the reply below shows.
    EXPECT_FALSE(fake->addFault(R"({"match": "j/status", "bogus": 1})"));
    EXPECT_EQ(ask(*fake, "j/status"), "bent");
}

// "faults" is a JSON array that is pasted into the scenario, and "check" runs against the fake
// started from it.
struct SFaultCase {
    const char*                                 name;
    const char*                                 faults;
    std::function<void(const CFakeCompositor&)> check;
};

void PrintTo(const SFaultCase& c, std::ostream* os) {
    *os << c.name;
}

class Faults : public testing::TestWithParam<SFaultCase> {};

TEST_P(Faults, ShapeTheReply) {
    // Doubled braces are literal ones to fmt; the single pair takes the faults. The checks rely on
    // there being one window, with the title "t".
    auto fake = startFake(
        fmt::format(R"({{"apps": [{{"label": "app", "windows": [{{"class": "app", "title": "t"}}]}}], "faults": {}}})", GetParam().faults));
    ASSERT_TRUE(fake);
    GetParam().check(*fake);
}

INSTANTIATE_TEST_SUITE_P(
    StandIn, Faults,
    testing::Values(
        SFaultCase{"Occurrences",
                   R"([{"match": "j/clients", "nth": 2, "reply": "second"}, {"match": "j/status", "from": 2, "reply": "late"}])",
                   [](const CFakeCompositor& f) {
                       // "nth" 2 hits the second request alone, while "from" 2 hits the second and
                       // all later ones. Each fault counts its own matches: three j/clients
                       // requests come first, yet the first j/status is still answered normally.
                       EXPECT_EQ(ask(f, "j/clients").front(), '[');
                       EXPECT_EQ(ask(f, "j/clients"), "second");
                       EXPECT_EQ(ask(f, "j/clients").front(), '[');
                       EXPECT_EQ(ask(f, "j/status").front(), '{');
                       EXPECT_EQ(ask(f, "j/status"), "late");
                       EXPECT_EQ(ask(f, "j/status"), "late");
                   }},
        SFaultCase{"Silent", R"([{"match": "j/", "silent": true}])",
                   [](const CFakeCompositor& f) {
                       // The reply never comes, so a short timeout keeps the test quick. Running
                       // into it is not an error: the result holds the bytes so far, with "closed"
                       // false. The fault's "j/" also shows that a match need not be the whole
                       // request.
                       auto r = rawExchange(f.socketPath(), "j/clients", 300ms);
                       ASSERT_TRUE(r);
                       EXPECT_EQ(r->bytes, "");
                       EXPECT_FALSE(r->closed);
                       EXPECT_EQ(f.requests(), std::vector<std::string>{"j/clients"});
                   }},
        SFaultCase{"Exact8192ThenStall", R"([{"match": "j/clients", "exact8192": true}])",
                   [](const CFakeCompositor& f) {
                       auto r = rawExchange(f.socketPath(), "j/clients", 300ms);
                       ASSERT_TRUE(r);
                       // The reply is filled up to exactly 8192 bytes and the connection then
                       // stays open, so a client cannot take a full 8192-byte read, or a pause, as
                       // the end.
                       EXPECT_EQ(r->bytes.size(), 8192u);
                       EXPECT_EQ(r->bytes.front(), '[');
                       EXPECT_FALSE(r->closed);
                   }},
        SFaultCase{"TruncateAndCloseAfterRead", R"([{"match": "j/clients", "truncate": 5}, {"match": "j/status", "closeAfterRead": true}])",
                   [](const CFakeCompositor& f) {
                       // The five bytes are the two brackets, the newline and two spaces of
                       // indentation.
                       EXPECT_EQ(ask(f, "j/clients"), "[{\n  ");
                       auto r = rawExchange(f.socketPath(), "j/status");
                       ASSERT_TRUE(r);
                       EXPECT_TRUE(r->closed);
                       EXPECT_EQ(r->bytes, "");
                   }},
        SFaultCase{"CloseBeforeReadIsNotRecorded", R"([{"closeBeforeRead": true, "nth": 1}])",
                   [](const CFakeCompositor& f) {
                       // Without "match" the fault applies to whatever connects first. It closes
                       // before reading, so the log below holds only the second request.
                       auto r = rawExchange(f.socketPath(), "j/clients");
                       ASSERT_TRUE(r);
                       EXPECT_TRUE(r->closed);
                       EXPECT_EQ(r->bytes, "");
                       EXPECT_EQ(ask(f, "j/clients").front(), '[');
                       EXPECT_EQ(f.requests(), std::vector<std::string>{"j/clients"});
                   }},
        SFaultCase{"PadWithWindowsStaysValidJson", R"([{"match": "j/clients", "padTo": 5242880, "padWith": "windows"}])",
                   [](const CFakeCompositor& f) {
                       const std::string             reply = ask(f, "j/clients");
                       simdjson::dom::parser         parser;
                       const simdjson::padded_string text{reply};
                       simdjson::dom::array          arr;
                       // Padding is added as whole windows to keep the JSON valid, so the size can
                       // pass the 5242880 asked for and is checked as a minimum.
                       EXPECT_GE(reply.size(), 5242880u);
                       ASSERT_EQ(parser.parse(text).get(arr), simdjson::SUCCESS);
                       EXPECT_GT(arr.size(), 1000u);
                   }},
        SFaultCase{"TrickleAndDelayKeepTheReply", R"([{"match": "j/clients", "trickle": 7, "tricklePauseMs": 1, "delayMs": 100}])",
                   [](const CFakeCompositor& f) {
                       const auto  start = std::chrono::steady_clock::now();
                       std::string reply = ask(f, "j/clients");
                       // Only a lower bound is checked: the 100 ms delay plus the pauses between
                       // pieces of 7 bytes. A busy machine may take longer.
                       EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
                       EXPECT_EQ(reply.front(), '[');
                       EXPECT_EQ(reply.back(), ']');
                       EXPECT_NE(reply.find("\"title\": \"t\""), std::string::npos);
                   }},
        SFaultCase{"GarbageAndBadTitles", R"([{"match": "j/status", "garbage": 64}, {"match": "j/clients", "invalidUtf8Titles": true}])",
                   [](const CFakeCompositor& f) {
                       EXPECT_EQ(ask(f, "j/status").size(), 64u);
                       // The bytes are appended to the real title "t" and are not valid UTF-8, so
                       // the raw text is searched.
                       EXPECT_NE(ask(f, "j/clients").find("\"title\": \"t \xff\xfe\xc3(\""), std::string::npos);
                   }},
        SFaultCase{"VanishAfterRequests", R"([])",
                   [](const CFakeCompositor& f) {
                       // Vanishing is ordered by a control command and not by a fault, so the
                       // fault list of this case is empty.
                       ASSERT_EQ(*f.control("vanish"), "ok");
                       EXPECT_FALSE(std::filesystem::exists(f.socketPath()));
                       EXPECT_FALSE(rawExchange(f.socketPath(), "j/clients").has_value());
                   }}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST(StandIn, NeverAcceptMakesConnectsBlock) {
    auto fake = startFake(R"({"neverAccept": true})");
    ASSERT_TRUE(fake);
    // The first connections fill the backlog; the one after would block, so non-blocking it says EAGAIN.
    std::vector<int> fds;
    int              lastErrno = 0;
    sockaddr_un      addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", fake->socketPath().c_str());
    // Stops at the first connect that fails. Eight tries only bound the loop, in case none does.
    for (int i = 0; i < 8 && lastErrno == 0; ++i) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // Stored before the connect, so the descriptor that fails is closed at the end too. It
        // also counts in the size checked below: at most 3 means at most two connections were
        // queued.
        fds.push_back(fd);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) lastErrno = errno;
    }
    EXPECT_EQ(lastErrno, EAGAIN);
    EXPECT_LE(fds.size(), 3u);
    for (int fd : fds)
        close(fd);
    EXPECT_TRUE(fake->requests().empty());
}

// Calls start directly, because startFake would turn the expected error into a test failure. The
// misspelt key must be named in the message and not silently skipped.
TEST(StandIn, BadScenarioIsReported) {
    auto fake = CFakeCompositor::start(R"({"apps": [{"label": "x", "windows": [{"clas": "typo"}]}]})");
    ASSERT_FALSE(fake);
    EXPECT_NE(fake.error().find("unknown key \"clas\""), std::string::npos) << fake.error();
}
