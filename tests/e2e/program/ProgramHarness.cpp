// SPDX-License-Identifier: MIT
#include "ProgramHarness.hpp"

#include <zorbtoolkit/Types.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#ifndef ZORBSHUTDOWN_PATH
#error "ZORBSHUTDOWN_PATH must name the program under test"
#endif

namespace ZorbTest {
    namespace fs = std::filesystem;

    // Sets up the private directory that the log path, the fake `sudo` and the program's data
    // directories hang off, so it has to succeed before any start method runs. A failed ASSERT
    // here makes gtest skip the test body but still call TearDown.
    void CProgramTest::SetUp() {
        // A writable array, not a pointer to a literal: mkdtemp replaces the X's in place.
        char pattern[] = "/tmp/zorbe2e.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_tempDir = pattern;
        // A `sudo` of our own, first on the program's PATH, that only notes how it was called.
        fs::create_directories(m_tempDir + "/bin");
        const std::string sudo = m_tempDir + "/bin/sudo";
        // The temporary stream closes at the end of the statement, so the script is complete
        // before it is made executable. `$*` joins the arguments and `>>` appends: `sudo systemctl
        // poweroff` adds the line "systemctl poweroff".
        std::ofstream(sudo) << "#!/bin/sh\necho \"$*\" >> '" << m_tempDir << "/sudo.log'\n";
        // Without the execute bit the PATH search would pass over this file and reach the
        // machine's real `sudo`.
        ASSERT_EQ(chmod(sudo.c_str(), 0755), 0);
    }

    // The output is read before the program is dropped, and the program and pointer go before the
    // compositors they talk to. The directory goes last, once its users are gone.
    void CProgramTest::TearDown() {
        if (HasFailure() && program) std::cerr << "---- program output ----\n" << program->output() << "---- end ----\n";
        program.reset();
        pointer.reset();
        fake.reset();
        session.reset();
        std::error_code ec;
        fs::remove_all(m_tempDir, ec);
    }

    // ASSERT returns from this method only, so a test has to check `session` itself before going
    // on; the same holds for startFake and `fake`.
    void CProgramTest::startSway(SSwayOptions options) {
        auto s = CSwaySession::start(options);
        ASSERT_TRUE(s) << s.error();
        session = std::move(*s);
    }

    void CProgramTest::startFake(const std::string& scenarioJson) {
        FakeKorvane::SFakeOptions options;
        options.setEnvironment = false;
        auto f                 = FakeKorvane::CFakeCompositor::start(scenarioJson, options);
        ASSERT_TRUE(f) << f.error();
        fake = std::move(*f);
    }

    std::vector<std::string> CProgramTest::programEnvironment(const std::vector<std::string>& extraEnv) const {
        const char*              path = std::getenv("PATH");
        std::vector<std::string> env  = {"XDG_RUNTIME_DIR=" + fake->runtimeDir(), "KORVANE_INSTANCE_SIGNATURE=" + fake->signature(),
                                         "PATH=" + m_tempDir + "/bin:" + (path ? path : "/usr/bin:/bin"),
                                         // No desktop entry or icon of the machine's: rows show classes unless a test
                                         // gives entries of its own.
                                         "XDG_DATA_HOME=" + m_tempDir + "/data-home", "XDG_DATA_DIRS=" + m_tempDir + "/data-dirs"};
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        return env;
    }

    // A given `nested` wins over `session`, and with neither the program is spawned directly.
    // `args` follow the two fixed flags.
    void CProgramTest::startProgram(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv, CNestedSway* nested) {
        ASSERT_TRUE(fake) << "start the stand-in first";
        std::vector<std::string> argv = wrapperWords();
        argv.insert(argv.end(), {ZORBSHUTDOWN_PATH, "--no-fork", "--verbose"});
        argv.insert(argv.end(), args.begin(), args.end());
        std::expected<std::unique_ptr<CChildProcess>, std::string> p;
        if (nested)
            p = nested->spawnClient(argv, programEnvironment(extraEnv));
        else if (session)
            p = session->spawnClient(argv, programEnvironment(extraEnv));
        else {
            SSpawnOptions spawn;
            spawn.argv        = argv;
            spawn.environment = environmentWith(programEnvironment(extraEnv));
            spawn.outputFile  = tempPath("program.log");
            p                 = CChildProcess::spawn(spawn);
        }
        ASSERT_TRUE(p) << p.error();
        program      = std::move(*p);
        // Set only once the spawn has worked, and not owned: the caller's nested session must
        // outlive every later screenshot or wait.
        this->nested = nested;
    }

    bool CProgramTest::waitForOverlay(const std::string& output) {
        const auto timeout = scaled(15s);
        // The qualified name picks the free function; unqualified, the call would find this member
        // instead.
        return nested ? ZorbTest::waitForOverlay(*nested, output, timeout).has_value()
                      : ZorbTest::waitForOverlay(*session, output, timeout).has_value();
    }

    bool CProgramTest::waitForLog(const std::string& needle, std::chrono::milliseconds timeout) {
        return program && program->waitForOutput(needle, timeout).has_value();
    }

    size_t CProgramTest::countInLog(const std::string& needle) const {
        return program ? program->countInOutput(needle) : 0;
    }

    std::string CProgramTest::log() const {
        return program ? program->output() : std::string{};
    }

    // A failed screenshot marks the test failed but still returns an image, so polling callers
    // carry on.
    SImage CProgramTest::shot(const std::string& output) {
        auto s = nested ? nested->screenshot(output) : session->screenshot(output);
        EXPECT_TRUE(s) << s.error();
        return s ? std::move(*s) : SImage{};
    }

    SImage CProgramTest::settledShot(const std::string& output) {
        SImage previous = shot(output), current;
        EXPECT_TRUE(waitUntil(
            [&] {
                current         = shot(output);
                const bool same = current.width == previous.width && current.height == previous.height &&
                                  current.countDifferent(previous, 0, 0, current.width, current.height, 0) == 0;
                // Moves on at each poll, so the comparison is with the shot just before: for shots
                // A, B, B the first poll fails and the second ends the wait.
                previous = current;
                return same;
            },
            scaled(5s)))
            << output << " did not settle";
        return current;
    }

    // Neither wait fails the test when it times out; the caller has to judge the returned shot.
    SImage CProgramTest::waitForListInk(const std::string& output, size_t minimum) {
        // The overlay shows before the first close request goes; its rows say what was done to their apps once
        // that round is out, which the tick's first refresh (the second "j/clients") follows.
        if (fake) waitUntil([&] { return fake->requestsStartingWith("j/clients").size() >= 2; }, scaled(10s));
        SImage img;
        waitUntil(
            [&] {
                img = shot(output);
                return textInk(img, SOverlayLayout::of(img.width, img.height).list) >= minimum;
            },
            scaled(5s));
        return img;
    }

    // Wants exactly `lines`, so too many also fails: two rows with class, title and state make 6.
    SImage CProgramTest::waitForRowLines(const std::string& output, size_t lines, bool withCountdown) {
        SImage img;
        size_t seen = 0;
        EXPECT_TRUE(waitUntil(
            [&] {
                img  = shot(output);
                seen = inkLines(img, SOverlayLayout::of(img.width, img.height, withCountdown).rowTexts).size();
                return seen == lines;
            },
            scaled(5s)))
            << output << " shows " << seen << " lines of row text, not " << lines;
        return img;
    }

    // The pointer is created on the first click and kept, so a test can click again where it was
    // left. It belongs to `session`, even when the program runs nested.
    void CProgramTest::clickAt(SPoint at) {
        if (!pointer) {
            auto p = CVirtualPointer::start(*session);
            ASSERT_TRUE(p) << p.error();
            pointer = std::move(*p);
        }
        ASSERT_TRUE(pointer->clickAt(at.x, at.y));
    }

    std::string CProgramTest::sudoCalls() const {
        // No log file means `sudo` was never called, which reads as an empty string.
        return readFile(tempPath("sudo.log")).value_or("");
    }

    std::optional<std::string> CProgramTest::readFile(const std::string& path) const {
        std::ifstream in(path);
        if (!in) return std::nullopt;
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

} // namespace ZorbTest
