// SPDX-License-Identifier: MIT
// Rows of the fault table for what surrounds the program rather than the compositor's replies: its standard
// streams, the signals it gets, a display that stops reading, and window titles no list can hold. Each row
// is one run of the real program on a headless sway with the stand-in, as in FaultsTest.cpp, and checks as
// every row does that nobody outside the tracked set got a signal.
//
// | row                    | fault                                                 | ends       | exit request |
// |------------------------|-------------------------------------------------------|------------|--------------|
// | S_StdoutStderrClosed   | started with fds 1 and 2 closed                       | itself     | yes          |
// | S_AllStdioClosed       | started with fds 0, 1 and 2 closed                    | itself     | yes          |
// | S_SigtermDuringInit    | SIGTERM while the first replies are awaited           | itself     | no           |
// | W_Sigterm              | SIGTERM while the overlay waits                       | itself     | no           |
// | W_Sigint               | SIGINT while the overlay waits                        | itself     | no           |
// | W_DisplayStopsReading  | the Wayland compositor stops reading from the program | itself     | no           |
// | W_BackgroundOf...      | in the background of a `stty tostop` terminal; SIGTERM| itself     | no           |
// | W_HugeTitle            | a 100,000-character title beside ordinary ones        | Cancel     | no           |
// | S_StderrFull           | standard error a full pipe nobody reads               | itself     | yes          |
// | W_StderrFullSigterm    | the same; SIGTERM while the overlay waits             | itself     | no           |
//
// Closed streams: the post command reports where the program's fds 0-2 lead; all must be /dev/null, and
// the shutdown must end normally (a log line written into the display connection would break it).
//
// A signal is the user or the system asking the program to stop: it cancels the shutdown as "Cancel" does,
// and unlike "Cancel" it does not switch the virtual terminal either. One sent during start-up waits
// until the overlay's loop runs, which then cancels at once.
//
// A full standard error: a launcher that stopped reading its pipe. The program writes no line it cannot
// write at once, so the shutdown goes on as if nothing were wrong, and a signal still cancels it.
//
// A display that stops reading: the tick goes on while the program's socket is full, and after 5 s
// without the compositor taking anything the connection counts as lost: the loop ends, status 1, no exit
// request (the shutdown was neither finished nor confirmed).
//
// Started with --no-fork, as every row is, the status says how the shutdown ended: 0 finished, 2 cancelled
// (Cancel, a signal), 1 an error such as the display lost.
#include "FaultRun.hpp"
#include "WaylandRelay.hpp"

#include <OverlayLayout.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <thread>

using namespace FaultTest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {
    struct SRow;
    using FStep = std::function<void(CFaultRun&, SRow&)>;

    enum eEnding {
        ENDS_BY_ITSELF,
        CANCEL,
    };

    struct SRow {
        std::string              name{};
        std::vector<std::string> apps{};
        std::string              extra{};
        std::vector<std::string> prefix{};           // before the program (and its wrapper)
        bool                     relay      = false; // the display reached through a relay
        bool                     fullStderr = false; // standard error a full FIFO that nobody reads
        FStep                    started{};          // right after the program started
        FStep                    during{};           // once the overlay is up
        eEnding                  ending     = ENDS_BY_ITSELF;
        int                      exitStatus = 0; // 2: cancelled, 1: the display lost
        std::vector<std::string> logs{};
        std::vector<std::string> absent{};
        bool                     exitRequest = true;
        std::chrono::seconds     maxWall     = 10s;
        FStep                    check{};

        // Filled by the run.
        std::string                    dir{};
        std::shared_ptr<CWaylandRelay> wayland{};
    };

    void PrintTo(const SRow& r, std::ostream* os) {
        *os << r.name;
    }

    const std::string STAYING =
        R"({"label": "ed", "child": false, "windows": [{"class": "editor", "title": "notes", "onClose": "ignore"}]})";
    const std::string CLOSING = R"({"label": "ed", "windows": [{"class": "editor", "title": "notes"}]})";
    const std::string PANEL   = R"({"label": "bar", "child": false, "layers": [{"namespace": "bar", "output": "HEADLESS-1", "level": 2}]})";

    // A shell that closes the given descriptors, then becomes the program (keeping its pid).
    std::vector<std::string> closing(const std::string& redirections) {
        return {"/bin/sh", "-c", "exec " + redirections + " \"$@\"", "sh"};
    }

    // Asked to close at start, then left alone: running, and no signal.
    FStep untouched(std::string label) {
        return [label = std::move(label)](CFaultRun& run, SRow&) {
            EXPECT_TRUE(run.fake().isAlive(label)) << label;
            EXPECT_EQ(run.fake().eventCount(label, "SIGTERM") + run.fake().eventCount(label, "SIGKILL"), 0u) << label;
        };
    }

    std::string postCmdFile(const SRow& row) {
        return row.dir + "/post-cmd";
    }

    // Options that leave a trace of the post command and ask for a VT switch.
    std::vector<std::string> tracedOptions(const SRow& row) {
        return {"--vt", "3", "--post-cmd",
                fmt::format("for fd in 0 1 2; do links=\"$links$(readlink /proc/$$/fd/$fd || echo closed)\n\"; done; "
                            "printf \"$links\" > '{}'",
                            postCmdFile(row))};
    }

    std::string readAll(const std::string& path) {
        std::ifstream in(path);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    void signalProgram(CFaultRun& run, int sig) {
        ASSERT_GT(run.programPid(), 0);
        ASSERT_EQ(kill(run.programPid(), sig), 0);
    }

    // Neither the post command nor the VT switch after a cancelled shutdown.
    void nothingAfterwards(CFaultRun& run, SRow& row) {
        // A post command started before the exit has had 200 ms to leave its mark.
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(fs::exists(postCmdFile(row)));
        EXPECT_EQ(run.log().find("Switching to VT"), std::string::npos);
    }

    // The lowest row of text in the overlay's list, -1 when it shows none.
    int lowestTextRow(const ZorbTest::SImage& image) {
        const auto lines = ZorbTest::inkLines(image, ZorbTest::SOverlayLayout::of(image.width, image.height).list);
        return lines.empty() ? -1 : lines.back().bottom;
    }

    void fillProgramSocket(CFaultRun& run, CWaylandRelay& relay) {
        constexpr int MAX_OUTPUTS = 40;
        for (int i = 0; i < MAX_OUTPUTS && !relay.programCannotSend(); ++i) {
            const size_t waiting = relay.waitingFromProgram();
            auto         output  = run.sway().createOutput();
            ASSERT_TRUE(output) << output.error();
            // Its bind is in the socket (or the socket just filled) before the next output comes.
            for (int j = 0; j < 500 && relay.waitingFromProgram() == waiting && !relay.programCannotSend(); ++j)
                std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(relay.programCannotSend()) << MAX_OUTPUTS << " outputs bound and the program's socket is not full";
    }

    std::vector<SRow> rows() {
        std::vector<SRow> r;
        const auto        fdsAreDevNull = [](CFaultRun&, SRow& row) {
            // The post command runs on its own after the program: wait for its three lines.
            std::string links;
            for (int i = 0; i < 250 && std::ranges::count(links = readAll(postCmdFile(row)), '\n') < 3; ++i)
                std::this_thread::sleep_for(20ms);
            EXPECT_EQ(links, "/dev/null\n/dev/null\n/dev/null\n");
        };
        r.push_back({.name = "S_StdoutStderrClosed", .apps = {CLOSING, PANEL}, .prefix = closing("1>&- 2>&-"), .check = fdsAreDevNull});
        r.push_back({.name = "S_AllStdioClosed", .apps = {CLOSING, PANEL}, .prefix = closing("0<&- 1>&- 2>&-"), .check = fdsAreDevNull});

        r.push_back({.name  = "S_SigtermDuringInit",
                     .apps  = {STAYING},
                     .extra = R"("faults": [{"match": "j/layers", "delayMs": 1500}])",
                     .started =
                         [](CFaultRun& run, SRow&) {
                             ASSERT_TRUE(run.fake().waitForRequest("j/layers", scaled(10s)));
                             signalProgram(run, SIGTERM);
                         },
                     .exitStatus  = 2,
                     .exitRequest = false,
                     .check =
                         [](CFaultRun& run, SRow& row) {
                             nothingAfterwards(run, row);
                             untouched("ed")(run, row);
                         }});
        for (const auto& [name, sig] : {std::pair{"W_Sigterm", SIGTERM}, std::pair{"W_Sigint", SIGINT}})
            r.push_back({.name        = name,
                         .apps        = {STAYING},
                         .during      = [sig](CFaultRun& run, SRow&) { signalProgram(run, sig); },
                         .exitStatus  = 2,
                         .exitRequest = false,
                         .check =
                             [](CFaultRun& run, SRow& row) {
                                 nothingAfterwards(run, row);
                                 untouched("ed")(run, row);
                             }});

        r.push_back({.name  = "W_DisplayStopsReading",
                     .apps  = {STAYING},
                     .relay = true,
                     .during =
                         [](CFaultRun& run, SRow& row) {
                             row.wayland->stopReadingFromProgram();
                             const size_t taken = row.wayland->fromProgram();
                             // Every new output makes the program bind it: a request that now stays in its socket.
                             // One output at a time, each bind its own send, until the socket holds all it can
                             // (how many sends that takes is the kernel's business), then one more, which the
                             // program cannot send.
                             fillProgramSocket(run, *row.wayland);
                             ASSERT_FALSE(::testing::Test::HasFatalFailure());
                             auto extra = run.sway().createOutput();
                             ASSERT_TRUE(extra) << extra.error();
                             row.wayland->stopWatchingProgram();
                             // The tick goes on meanwhile: the loop does not wait for the socket.
                             const size_t have = run.fake().requestsStartingWith("j/clients").size();
                             EXPECT_TRUE(run.fake().waitForRequest("j/clients", scaled(3s), have + 5)) << run.log();
                             EXPECT_EQ(row.wayland->fromProgram(), taken);
                         },
                     .exitStatus = 1,
                     .logs = {"[ERR] [zorbtoolkit] CWaylandBackend::runLoop: display connection lost: the compositor read nothing for 5 s",
                              "[ERR] The display was lost: the shutdown stops unfinished"},
                     .exitRequest = false,
                     .maxWall     = 30s,
                     .check       = untouched("ed")});

        // `zorbshutdown --no-fork &` from a shell whose terminal has `stty tostop`: its log lines would stop it.
        r.push_back({.name        = "W_BackgroundOfATostopTerminal",
                     .apps        = {STAYING},
                     .prefix      = {"/usr/bin/python3", ZORB_BACKGROUND_TTY},
                     .during      = [](CFaultRun& run, SRow&) { signalProgram(run, SIGTERM); },
                     .exitStatus  = 2,
                     .logs        = {"Skipping fork due to --no-fork option", "SIGTERM received, cancelling the shutdown"},
                     .exitRequest = false,
                     .check       = untouched("ed")});

        const std::string huge(100000, 'W');
        r.push_back(
            {.name = "W_HugeTitle",
             .apps =
                 {fmt::format(
                      R"({{"label": "big", "child": false, "windows": [{{"class": "viewer", "title": "{} {}", "onClose": "ignore"}}]}})",
                      huge, huge),
                  R"({"label": "a", "child": false, "windows": [{"class": "alpha", "title": "first", "onClose": "ignore"}]})",
                  R"({"label": "b", "child": false, "windows": [{"class": "beta", "title": "second", "onClose": "ignore"}]})"},
             .during =
                 [](CFaultRun& run, SRow& row) {
                     // The rows are short: three apps of one class line and at most two title lines each end
                     // well above the list's bottom (a wrapped title would fill the list to its end).
                     int lowest = -1;
                     EXPECT_TRUE(ZorbTest::waitUntil(
                         [&] {
                             auto shot = run.sway().screenshot("HEADLESS-1");
                             return shot && (lowest = lowestTextRow(*shot)) > 200;
                         },
                         scaled(3s)))
                         << "no list text found";
                     EXPECT_LT(lowest, 420) << "the list reaches down to " << lowest;
                     (void)row;
                 },
             .ending      = CANCEL,
             .exitStatus  = 2,
             .exitRequest = false});
        // A tick that goes on makes more refreshes; before the fix the program waited in its first write.
        const auto ticking = [](CFaultRun& run, SRow&) { ASSERT_TRUE(run.fake().waitForRequest("j/clients", scaled(10s), 5)); };
        r.push_back({.name = "S_StderrFull", .apps = {CLOSING, PANEL}, .fullStderr = true, .check = [](CFaultRun& run, SRow&) {
                         EXPECT_TRUE(run.fake().waitForAppExit("ed", scaled(5s)));
                         EXPECT_TRUE(run.fake().waitForAppExit("bar", scaled(5s)));
                     }});
        r.push_back({.name       = "W_StderrFullSigterm",
                     .apps       = {STAYING},
                     .fullStderr = true,
                     .started =
                         [ticking](CFaultRun& run, SRow& row) {
                             ticking(run, row);
                             if (!::testing::Test::HasFatalFailure()) signalProgram(run, SIGTERM);
                         },
                     .exitStatus  = 2,
                     .exitRequest = false,
                     .check       = untouched("ed")});
        return r;
    }

    // A FIFO held open for reading by this test, which never reads it, filled to the brim; the program's
    // standard error is opened on it as a blocking writer.
    struct SFullFifo {
        int reader = -1;
        ~SFullFifo() {
            if (reader >= 0) close(reader);
        }
    };

    std::expected<void, std::string> fillFifo(const std::string& path, SFullFifo& fifo) {
        if (mkfifo(path.c_str(), 0600) != 0) return std::unexpected(fmt::format("mkfifo: {}", strerror(errno)));
        fifo.reader = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fifo.reader < 0) return std::unexpected(fmt::format("open: {}", strerror(errno)));
        // Filled through a description of our own: only it does not wait.
        const int filler = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (filler < 0) return std::unexpected(fmt::format("open: {}", strerror(errno)));
        const std::string block(4096, 'x');
        while (write(filler, block.data(), block.size()) > 0) {
        }
        close(filler);
        return {};
    }

    class CStreamsFaults : public ::testing::TestWithParam<SRow> {};

    TEST_P(CStreamsFaults, Outcome) {
        SRow      row = GetParam();
        CFaultRun run;
        auto      started = run.start(row.apps, row.extra);
        ASSERT_TRUE(started) << started.error();

        char tmpl[] = "/tmp/zorbstreams.XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        row.dir = tmpl;
        struct SRemove {
            std::string dir;
            ~SRemove() {
                std::error_code ec;
                fs::remove_all(dir, ec);
            }
        } removeDir{row.dir};

        SFullFifo fifo;
        if (row.fullStderr) {
            const std::string path   = row.dir + "/stderr";
            auto              filled = fillFifo(path, fifo);
            ASSERT_TRUE(filled) << filled.error();
            row.prefix = closing("2>'" + path + "'");
        }
        run.programPrefix  = row.prefix;
        run.programOptions = tracedOptions(row);
        if (row.relay) {
            auto relay = CWaylandRelay::start(run.sway().waylandDisplay());
            ASSERT_TRUE(relay) << relay.error();
            row.wayland            = std::move(*relay);
            run.programEnvironment = {fmt::format("WAYLAND_SOCKET={}", row.wayland->programEnd())};
        }
        auto program = run.startProgram(false);
        ASSERT_TRUE(program) << program.error();
        if (row.wayland) row.wayland->closeProgramEnd();
        if (row.started) {
            row.started(run, row);
            ASSERT_FALSE(HasFatalFailure());
        }

        if (row.during || row.ending != ENDS_BY_ITSELF) {
            ASSERT_TRUE(run.waitForOverlay()) << run.log();
            if (row.during) {
                row.during(run, row);
                ASSERT_FALSE(HasFatalFailure());
            }
            if (row.ending == CANCEL) {
                ASSERT_TRUE(run.clickCancel());
            }
        }

        const auto status = run.waitForExit(scaled(row.maxWall + 20s));
        ASSERT_TRUE(status) << "still running\n" << run.log();
        EXPECT_EQ(*status, row.exitStatus);
        EXPECT_LE(run.wallTime(), scaled(row.maxWall));

        const std::string log = run.log();
        for (const auto& needle : row.logs)
            EXPECT_NE(log.find(needle), std::string::npos) << "missing: " << needle;
        for (const auto& needle : row.absent)
            EXPECT_EQ(log.find(needle), std::string::npos) << "unexpected: " << needle;

        const auto requests = run.fake().requests();
        EXPECT_EQ(std::ranges::any_of(requests, [](const auto& q) { return q == "/dispatch exit" || q == "/dispatch kx.dsp.exit()"; }),
                  row.exitRequest);
        expectNoStraySignals(run);

        if (row.check) row.check(run, row);
        if (HasFailure()) ADD_FAILURE() << "program log:\n" << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
    }

    INSTANTIATE_TEST_SUITE_P(Table, CStreamsFaults, ::testing::ValuesIn(rows()), [](const auto& info) { return info.param.name; });
} // namespace
