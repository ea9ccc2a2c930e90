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

    namespace {
        SPixel textColour() {
            const auto c       = Zorbtoolkit::CPalette::defaultPalette().colors.at(1);
            auto       channel = [](double v) { return static_cast<uint8_t>(std::lround(v * 255)); };
            return {channel(c.r), channel(c.g), channel(c.b)};
        }

        // Anti-aliased glyph edges fade into the backdrop; their cores are within this of the text colour.
        constexpr int TEXT_TOLERANCE = 60;

        bool isInk(const SImage& image, int x, int y) {
            const SPixel p = image.at(x, y);
            const SPixel t = textColour();
            return std::abs(p.r - t.r) <= TEXT_TOLERANCE && std::abs(p.g - t.g) <= TEXT_TOLERANCE && std::abs(p.b - t.b) <= TEXT_TOLERANCE;
        }

        std::vector<std::string> wrapperWords() {
            const char*              wrapper = std::getenv("ZORB_WRAPPER");
            std::vector<std::string> words;
            std::istringstream       in(wrapper ? wrapper : "");
            for (std::string w; in >> w;)
                words.push_back(w);
            return words;
        }
    } // namespace

    SOverlayGeometry SOverlayGeometry::of(int w, int h) {
        SOverlayGeometry g;
        g.panel = {static_cast<int>(std::lround(w * 0.25)), static_cast<int>(std::lround(h * 0.1)), static_cast<int>(std::lround(w * 0.5)),
                   static_cast<int>(std::lround(h * 0.8))};
        const int right  = g.panel.x + g.panel.w;
        const int bottom = g.panel.y + g.panel.h;
        // Heading (28 px) and waiting message (two lines) above, spacers and the 41 px buttons below.
        g.heading    = {g.panel.x, g.panel.y, g.panel.w, 36};
        g.list       = {g.panel.x + 3, g.panel.y + 108, g.panel.w - 6, g.panel.h - 108 - 76};
        g.rowTexts   = {g.list.x, g.list.y, g.list.w - 160, g.list.h};
        g.buttonY    = bottom - 20;
        g.forceQuitX = static_cast<int>(std::lround(right - 114.4 / 2));
        g.cancelX    = static_cast<int>(std::lround(right - 114.4 - 5 - 75.04 / 2));
        return g;
    }

    size_t textInk(const SImage& image, const SRect& area) {
        size_t count = 0;
        for (int y = std::max(area.y, 0); y < std::min(area.y + area.h, image.height); ++y)
            for (int x = std::max(area.x, 0); x < std::min(area.x + area.w, image.width); ++x)
                count += isInk(image, x, y) ? 1 : 0;
        return count;
    }

    std::vector<SInkLine> inkLines(const SImage& image, const SRect& area) {
        // Faint rows inside a small italic glyph can leave a one- or two-row gap; lines are further apart.
        constexpr int         MAX_GAP_IN_LINE = 2;
        std::vector<SInkLine> lines;
        for (int y = std::max(area.y, 0); y < std::min(area.y + area.h, image.height); ++y) {
            int right = -1;
            for (int x = std::max(area.x, 0); x < std::min(area.x + area.w, image.width); ++x)
                if (isInk(image, x, y)) right = x;
            if (right < 0) continue;
            if (lines.empty() || y - lines.back().bottom > MAX_GAP_IN_LINE + 1) lines.push_back({y, y, right});
            lines.back().bottom = y;
            lines.back().right  = std::max(lines.back().right, right);
        }
        return lines;
    }

    std::chrono::milliseconds scaled(std::chrono::milliseconds base) {
        return wrapperWords().empty() ? base : base * 10;
    }

    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(25ms);
        }
        return true;
    }

    void CProgramTest::SetUp() {
        char pattern[] = "/tmp/zorbe2e.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_tempDir = pattern;
        // A `sudo` of our own, first on the program's PATH, that only notes how it was called.
        fs::create_directories(m_tempDir + "/bin");
        const std::string sudo = m_tempDir + "/bin/sudo";
        std::ofstream(sudo) << "#!/bin/sh\necho \"$*\" >> '" << m_tempDir << "/sudo.log'\n";
        ASSERT_EQ(chmod(sudo.c_str(), 0755), 0);
    }

    void CProgramTest::TearDown() {
        if (HasFailure() && program) std::cerr << "---- program output ----\n" << program->output() << "---- end ----\n";
        program.reset();
        pointer.reset();
        fake.reset();
        session.reset();
        std::error_code ec;
        fs::remove_all(m_tempDir, ec);
    }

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
                                         "PATH=" + m_tempDir + "/bin:" + (path ? path : "/usr/bin:/bin")};
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        return env;
    }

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
        program = std::move(*p);
    }

    bool CProgramTest::waitForFirstFrame(const std::string& output) {
        return waitForLog("first frame on " + output + " ", scaled(15s));
    }

    bool CProgramTest::waitForLog(const std::string& needle, std::chrono::milliseconds timeout) {
        return program && program->waitForOutput(needle, timeout).has_value();
    }

    size_t CProgramTest::countInLog(const std::string& needle) const {
        const std::string text  = log();
        size_t            count = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
            ++count;
        return count;
    }

    std::string CProgramTest::log() const {
        return program ? program->output() : std::string{};
    }

    SImage CProgramTest::shot(const std::string& output) {
        auto s = session->screenshot(output);
        EXPECT_TRUE(s) << s.error();
        return s ? std::move(*s) : SImage{};
    }

    SImage CProgramTest::waitForListInk(const std::string& output, size_t minimum) {
        SImage img;
        waitUntil(
            [&] {
                img = shot(output);
                return textInk(img, SOverlayGeometry::of(img.width, img.height).list) >= minimum;
            },
            scaled(5s));
        return img;
    }

    void CProgramTest::clickAt(int x, int y) {
        if (!pointer) {
            auto p = CVirtualPointer::start(*session);
            ASSERT_TRUE(p) << p.error();
            pointer = std::move(*p);
        }
        // The first motion may arrive before the toolkit has bound the new pointer; the second one is seen.
        ASSERT_TRUE(pointer->moveTo(x - 2, y));
        std::this_thread::sleep_for(scaled(200ms));
        ASSERT_TRUE(pointer->moveTo(x, y));
        std::this_thread::sleep_for(scaled(100ms));
        ASSERT_TRUE(pointer->click());
    }

    std::string CProgramTest::sudoCalls() const {
        return readFile(tempPath("sudo.log")).value_or("");
    }

    std::optional<std::string> CProgramTest::readFile(const std::string& path) const {
        std::ifstream in(path);
        if (!in) return std::nullopt;
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::vector<std::string> CProgramTest::requestsStartingWith(const std::string& prefix) const {
        std::vector<std::string> out;
        for (auto& r : fake->requests())
            if (r.starts_with(prefix)) out.push_back(r);
        return out;
    }

    size_t CProgramTest::eventCount(const std::string& label, const std::string& event) const {
        const auto events = fake->signals();
        return static_cast<size_t>(std::ranges::count_if(events, [&](const auto& e) { return e.label == label && e.event == event; }));
    }
} // namespace ZorbTest
