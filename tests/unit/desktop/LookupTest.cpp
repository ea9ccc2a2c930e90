// SPDX-License-Identifier: MIT
// The rules that turn a window class into a name and an icon, over a tree of desktop entries and icon themes
// written here. Every icon file has a colour of its own, so the colour of what was loaded says which file won.
#include "TestBackend.hpp"
#include "desktop/AppLookup.hpp"
#include "desktop/DesktopEntries.hpp"
#include "desktop/IconTheme.hpp"
#include "desktop/LooksHelper.hpp"
#include "looks/LookupProcess.hpp"
#include "ui/AppLooks.hpp"

#include <algorithm>
#include <cairo.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {
    fs::path g_root;

    void writeText(const fs::path& path, std::string_view text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }

    void writePng(const fs::path& path, int side, uint32_t rgb) {
        fs::create_directories(path.parent_path());
        cairo_surface_t* s  = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side);
        cairo_t*         cr = cairo_create(s);
        cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
        cairo_paint(cr);
        cairo_destroy(cr);
        ASSERT_EQ(cairo_surface_write_to_png(s, path.c_str()), CAIRO_STATUS_SUCCESS);
        cairo_surface_destroy(s);
    }

    void writeSvg(const fs::path& path, std::string_view fill) {
        writeText(path, "<svg xmlns='http://www.w3.org/2000/svg' width='16' height='16'><rect width='16' height='16' fill='" +
                            std::string(fill) + "'/></svg>");
    }

    void writeEntry(const fs::path& dir, std::string_view id, std::string_view body) {
        writeText(dir / "applications" / id, "[Desktop Entry]\nType=Application\nExec=true\n" + std::string(body));
    }

    void writeTheme(const fs::path& dir, std::string_view inherits, std::string_view dirs) {
        std::string index = "[Icon Theme]\nName=x\nDirectories=";
        std::string groups;
        for (size_t start = 0; start < dirs.size();) {
            const size_t end  = std::min(dirs.find(';', start), dirs.size());
            const auto   spec = dirs.substr(start, end - start); // name:size:scale:type
            const auto   a = spec.find(':'), b = spec.find(':', a + 1), c = spec.find(':', b + 1);
            const auto   name = std::string(spec.substr(0, a));
            index += name + ",";
            groups += fmt::format("\n[{}]\nSize={}\nScale={}\nType={}\n", name, spec.substr(a + 1, b - a - 1),
                                  spec.substr(b + 1, c - b - 1), spec.substr(c + 1));
            if (spec.substr(c + 1) == "Scalable") groups += "MinSize=8\nMaxSize=512\n";
            start = end + 1;
        }
        if (!inherits.empty()) index += "\nInherits=" + std::string(inherits);
        writeText(dir / "index.theme", index + "\n" + groups);
    }

    // The whole tree: a user data dir shadowing a system one, themes (Mine inherits Parent; Loop inherits
    // itself and Mine), GTK's setting naming Mine, and the broken and huge files.
    void makeTree() {
        const fs::path home = g_root / "home", user = home / ".local/share", sys = g_root / "sys", icons = sys / "icons";
        writeEntry(sys, "org.example.Exact.desktop", "Name=System Exact\nIcon=exact-icon\n");
        writeEntry(user, "org.example.Exact.desktop", "Name=Exact\nName[de]=Genau\nIcon=exact-icon\n");
        writeEntry(sys, "lowercase.desktop", "Name=Lower Case\nIcon=case-icon\n");
        writeEntry(sys, "writer.desktop", "Name=Writer\nIcon=inherited-icon\n");
        writeEntry(sys, "thing-ide.desktop",
                   "Name=Thing IDE\nStartupWMClass=ThingWindow\nIcon=" + (g_root / "abs/thing.png").string() + "\n");
        writeEntry(sys, "hicolor-only.desktop", "Name=Hi\nIcon=hi-icon\n");
        writeEntry(sys, "loose.desktop", "Name=Loose\nIcon=loose-icon.png\n");
        writeEntry(sys, "broken-png.desktop", "Name=Broken PNG\nIcon=broken-png\n");
        writeEntry(sys, "broken-svg.desktop", "Name=Broken SVG\nIcon=broken-svg\n");
        writeEntry(sys, "huge.desktop", "Name=Huge\nIcon=huge\n");
        writeEntry(sys, "no-icon-file.desktop", "Name=No Icon File\nIcon=absent\n");
        writeEntry(sys, "sneaky.desktop", "Name=Sneaky\nIcon=../../abs/thing\n");

        writeTheme(icons / "Mine", "Parent", "32x32/apps:32:1:Fixed;32x32@2/apps:32:2:Fixed");
        writeTheme(icons / "Parent", "", "16x16/apps:16:1:Fixed;24x24/apps:24:1:Fixed");
        writeTheme(icons / "Loop", "Loop,Mine", "16x16/apps:16:1:Fixed");
        writeTheme(icons / "hicolor", "",
                   "32x32/apps:32:1:Threshold;48x48/apps:48:1:Threshold;scalable/apps:64:1:Scalable;"
                   "odd/apps:48:2147483647:Threshold;odder/apps:2147483647:1:Fixed;oddest/apps:-5:0:Fixed");
        writePng(icons / "Mine/32x32/apps/exact-icon.png", 32, 0xFF0000);
        writePng(icons / "Mine/32x32@2/apps/exact-icon.png", 64, 0x800000);
        writePng(icons / "hicolor/32x32/apps/exact-icon.png", 32, 0x808080);
        writePng(icons / "Parent/16x16/apps/inherited-icon.png", 16, 0x000080);
        writePng(icons / "Parent/24x24/apps/inherited-icon.png", 24, 0x0000FF);
        writePng(icons / "hicolor/32x32/apps/inherited-icon.png", 32, 0x808080);
        writeSvg(icons / "hicolor/scalable/apps/case-icon.svg", "#00ff00");
        writePng(icons / "hicolor/48x48/apps/hi-icon.png", 48, 0x00FFFF);
        writePng(icons / "loose-icon.png", 32, 0xFF00FF);
        writePng(g_root / "abs/thing.png", 32, 0xFFFF00);

        writePng(icons / "hicolor/32x32/apps/broken-png.png", 32, 0);
        fs::resize_file(icons / "hicolor/32x32/apps/broken-png.png", 60);
        writeText(icons / "hicolor/scalable/apps/broken-svg.svg", "<svg xmlns='http://www.w3.org/2000/svg'><rect width=");
        writePng(icons / "hicolor/32x32/apps/huge.png", 4096, 0xFF0000);

        writeText(g_root / "config/gtk-3.0/settings.ini", "[Settings]\ngtk-icon-theme-name=Mine\n");
    }

    // The colour at the picture's centre, 0xRRGGBB; none without a picture.
    std::optional<uint32_t> centre(const Zorbutils::Memory::CSharedPointer<Zorbtoolkit::CPicture>& picture) {
        if (!picture) return std::nullopt;
        cairo_surface_t* s = picture->surface();
        cairo_surface_flush(s);
        const auto* row = cairo_image_surface_get_data(s) + cairo_image_surface_get_stride(s) * (picture->height() / 2);
        uint32_t    px  = 0;
        std::memcpy(&px, row + 4 * (picture->width() / 2), 4);
        return px & 0xFFFFFF;
    }

    struct SCase {
        const char*             appClass;
        const char*             id;   // nullptr: no entry
        const char*             name; // what the row shows ("" without an entry)
        std::optional<uint32_t> colour;
    };

    const SCase CASES[] = {
        // The user's data directory shadows the system's; Name= in the user's language; the user's theme.
        {"org.example.Exact", "org.example.Exact.desktop", "Genau", 0xFF0000},
        // Case-folded id; an SVG from hicolor's scalable directory.
        {"LowerCase", "lowercase.desktop", "Lower Case", 0x00FF00},
        // The last part of a reverse-DNS class, case-folded; the inherited theme's nearest size wins over
        // hicolor's exact one.
        {"com.vendor.Writer", "writer.desktop", "Writer", 0x0000FF},
        // StartupWMClass=; an absolute Icon= path as it stands.
        {"ThingWindow", "thing-ide.desktop", "Thing IDE", 0xFFFF00},
        {"hicolor-only", "hicolor-only.desktop", "Hi", 0x00FFFF},
        // A loose file in a base directory, written with its extension.
        {"loose", "loose.desktop", "Loose", 0xFF00FF},
        {"no-such-app", nullptr, "", std::nullopt},
        {"no-icon-file", "no-icon-file.desktop", "No Icon File", std::nullopt},
        // A name that climbs out of the theme directories is no icon name.
        {"sneaky", "sneaky.desktop", "Sneaky", std::nullopt},
        {"broken-png", "broken-png.desktop", "Broken PNG", std::nullopt},
        {"broken-svg", "broken-svg.desktop", "Broken SVG", std::nullopt},
        // 4096x4096: refused before it is decoded.
        {"huge", "huge.desktop", "Huge", std::nullopt},
        {"", nullptr, "", std::nullopt},
    };

    // Runs the loop until every class of `classes` is known and no helper is left: the helpers' answers (and
    // the end of one that stalls) are read as they come.
    void settle(UiTest::CTestBackend& backend, CAppLooks& looks, const std::vector<std::string>& classes) {
        const auto done = [&] {
            return !looks.lookingUp() && !looks.waiting() &&
                   std::ranges::all_of(classes, [&](const auto& c) { return looks.known(c) != nullptr; });
        };
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < until) {
            backend.resume(0);
            if (done() || !looks.lookingUp()) continue;
            if (backend.waitForWatches(std::chrono::seconds(20))) backend.resume(0);
        }
    }

    UiTest::CSharedPointer<UiTest::CTestBackend> makeBackend() {
        return Zorbutils::Memory::makeShared<UiTest::CTestBackend>();
    }
} // namespace

TEST(Lookup, ClassToNameAndIcon) {
    CAppLookup looks({});
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.appClass);
        const auto& entry = desktopEntries().find(c.appClass);
        ASSERT_EQ(entry.has_value(), c.id != nullptr);
        if (entry) {
            EXPECT_EQ(entry->id, c.id);
        }
        const auto found = looks.lookUp(c.appClass);
        EXPECT_EQ(found.name, c.name);
        EXPECT_EQ(centre(found.icon), c.colour);
        if (found.icon) {
            EXPECT_EQ(found.icon->width(), 32);
        }
    }
}

// The program's own path: the same table through a helper process (this binary under the helper's name),
// its answers read from the pipe as the loop sees them.
namespace {
    // Children of this process that have ended and not been waited for.
    std::vector<pid_t> zombieChildren() {
        std::vector<pid_t> zombies;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream children(task.path() / "children");
            for (pid_t pid = 0; children >> pid;) {
                std::ifstream stat(fmt::format("/proc/{}/stat", pid));
                std::string   line;
                std::getline(stat, line);
                const auto paren = line.rfind(')');
                if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z') zombies.push_back(pid);
            }
        }
        return zombies;
    }
} // namespace

TEST(Lookup, TheHelperFindsWhatTheRulesFind) {
    auto                     backend = makeBackend();
    CAppLooks                looks({});
    std::vector<std::string> classes;
    for (const auto& c : CASES) {
        classes.emplace_back(c.appClass);
        looks.want(c.appClass);
    }
    int learned = 0;
    looks.lookUpWaiting(*backend, [&] { ++learned; });
    settle(*backend, looks, classes);
    EXPECT_GE(learned, 1);
    EXPECT_FALSE(looks.lookingUp());
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.appClass);
        const auto* known = looks.known(c.appClass);
        ASSERT_NE(known, nullptr);
        EXPECT_EQ(known->name, c.name);
        EXPECT_EQ(centre(known->icon), c.colour);
        if (known->icon) {
            EXPECT_EQ(known->icon->width(), 32);
            EXPECT_EQ(known->icon->height(), 32);
        }
    }

    // Its pipe closes before its end can be waited for (and a helper whose other threads still end shows as a
    // zombie before it can be): a later call (the tick makes one) waits for it, so it does not stay a zombie.
    for (int i = 0; i < 200 && zombieChildren().empty(); ++i)
        usleep(10'000);
    for (int i = 0; i < 500 && !zombieChildren().empty(); ++i) {
        CLookupProcess::reapEnded();
        if (!zombieChildren().empty()) usleep(10'000);
    }
    EXPECT_TRUE(zombieChildren().empty());
}

TEST(Lookup, IconsForTheOutputsScale) {
    CAppLookup looks({});
    const auto found = looks.lookUp("org.example.Exact", 2);
    EXPECT_EQ(centre(found.icon), 0x800000u);
    ASSERT_TRUE(found.icon);
    EXPECT_EQ(found.icon->width(), 64);
    // Fitted to the size it is drawn at, whatever size the file has.
    EXPECT_EQ(looks.lookUp("hicolor-only", 2).icon->width(), 64);
}

// An output of a larger scale comes later: the icons known so far are drawn again for it by a helper, from
// the files that suit it; a smaller one changes nothing.
TEST(Lookup, ALargerScaleLaterDrawsTheIconsAgain) {
    auto      backend = makeBackend();
    CAppLooks looks({});
    looks.want("org.example.Exact");
    looks.lookUpWaiting(*backend, [] {});
    settle(*backend, looks, {"org.example.Exact"});
    ASSERT_TRUE(looks.known("org.example.Exact"));
    EXPECT_EQ(centre(looks.known("org.example.Exact")->icon), 0xFF0000u);
    looks.drawFor(1);
    EXPECT_FALSE(looks.waiting());
    looks.drawFor(2);
    EXPECT_TRUE(looks.waiting());
    looks.lookUpWaiting(*backend, [] {});
    settle(*backend, looks, {"org.example.Exact"});
    EXPECT_FALSE(looks.waiting());
    const auto* known = looks.known("org.example.Exact");
    ASSERT_TRUE(known && known->icon);
    EXPECT_EQ(known->icon->width(), 64);
    EXPECT_EQ(centre(known->icon), 0x800000u);
}

TEST(Lookup, SettingsOfTheUser) {
    // icon-theme = Parent: neither Mine nor Parent has exact-icon, hicolor does.
    CAppLookup parent({.icons = true, .iconTheme = "Parent"});
    EXPECT_EQ(centre(parent.lookUp("org.example.Exact").icon), 0x808080u);
    // icons = no: the name still comes from the entry.
    CAppLookup none({.icons = false, .iconTheme = {}});
    EXPECT_EQ(none.lookUp("LowerCase").name, "Lower Case");
    EXPECT_FALSE(none.lookUp("LowerCase").icon);
    // The same through the helper: no icon is asked for.
    auto      backend = makeBackend();
    CAppLooks looks({.icons = false, .iconTheme = {}});
    looks.want("LowerCase");
    looks.lookUpWaiting(*backend, [] {});
    settle(*backend, looks, {"LowerCase"});
    ASSERT_TRUE(looks.known("LowerCase"));
    EXPECT_EQ(looks.known("LowerCase")->name, "Lower Case");
    EXPECT_FALSE(looks.known("LowerCase")->icon);
    // The chain: the setting's theme, what it inherits (a loop cut), hicolor; a theme that does not exist
    // is skipped.
    EXPECT_EQ(CIconTheme().chain(), (std::vector<std::string>{"Mine", "Parent", "hicolor"}));
    EXPECT_EQ(CIconTheme({.theme = "Loop"}).chain(), (std::vector<std::string>{"Loop", "Mine", "Parent", "hicolor"}));
    EXPECT_EQ(CIconTheme({.theme = "Nowhere"}).chain(), (std::vector<std::string>{"hicolor"}));
}

TEST(Lookup, NothingStartsUntilTheLoopRuns) {
    auto      backend = makeBackend();
    CAppLooks looks({});
    looks.want("LowerCase");
    looks.want("LowerCase");
    EXPECT_EQ(looks.known("LowerCase"), nullptr);
    EXPECT_TRUE(looks.waiting());
    looks.lookUpWaiting(*backend, [] {});
    EXPECT_FALSE(looks.lookingUp()) << "started from the loop's next pass, not from inside a refresh";
    settle(*backend, looks, {"LowerCase"});
    EXPECT_FALSE(looks.waiting());
    ASSERT_NE(looks.known("LowerCase"), nullptr);
    EXPECT_EQ(looks.known("LowerCase")->name, "Lower Case");
}

// A helper is another program whose output is read like a file: one that crashes, hangs or writes what is
// not an answer costs the class it failed on its looks (the row shows the class), never the program; the
// classes after it go to a new helper, and after MAX_HELPER_FAILURES everything left gets the stand-in.
namespace {
    // A helper in Python that reads the request and answers each class as its name says.
    constexpr std::string_view FAKE_HELPER = R"(#!/usr/bin/env python3
import os, signal, struct, sys, time
data = sys.stdin.buffer.read()
size, scale = struct.unpack_from("<II", data, 4)
at = 16 + struct.unpack_from("<I", data, 12)[0]
count = struct.unpack_from("<I", data, at)[0]
at += 4
classes = []
for _ in range(count):
    n = struct.unpack_from("<I", data, at)[0]
    classes.append(data[at + 4:at + 4 + n].decode())
    at += 4 + n
side = size * scale
out = sys.stdout.buffer
def reply(i, name, side=0, pixel=0xFF0000FF, index=None, note=b""):
    out.write(b"ZLR1" + struct.pack("<IIII", i if index is None else index, len(name), len(note), side) + name + note
              + struct.pack("<I", pixel) * (side * side))
    out.flush()
for i, c in enumerate(classes):
    if c.startswith("ok"): reply(i, b"Named " + c.encode(), side)
    elif c.startswith("crash"): os.kill(os.getpid(), signal.SIGSEGV)
    elif c == "hang": time.sleep(1000)
    elif c == "garbage": out.write(b"<html>not an answer</html>" * 10); out.flush(); time.sleep(1000)
    elif c == "wrong-size": reply(i, b"x", side // 2)
    elif c == "long-name": reply(i, b"n" * 300)
    elif c == "not-premultiplied": reply(i, b"x", side, 0x00FF0000)
    elif c == "wrong-index": reply(i, b"x", index=4000)
    elif c == "twice": reply(i, b"x"); reply(i, b"x")
    elif c == "bad-utf8": reply(i, b"A\xffB")
    elif c == "stops": sys.exit(0)
)";

    struct SFault {
        const char*                                      name;
        std::vector<std::string>                         classes;
        std::vector<std::pair<std::string, std::string>> expected; // class -> name shown ("": the class)
    };

    const SFault FAULTS[] = {
        {"crash", {"ok-a", "crash", "ok-b"}, {{"ok-a", "Named ok-a"}, {"crash", ""}, {"ok-b", "Named ok-b"}}},
        {"hang", {"ok-a", "hang", "ok-b"}, {{"ok-a", "Named ok-a"}, {"hang", ""}, {"ok-b", "Named ok-b"}}},
        {"garbage", {"garbage", "ok-a"}, {{"garbage", ""}, {"ok-a", "Named ok-a"}}},
        {"wrong_size", {"wrong-size", "ok-a"}, {{"wrong-size", ""}, {"ok-a", "Named ok-a"}}},
        {"long_name", {"long-name", "ok-a"}, {{"long-name", ""}, {"ok-a", "Named ok-a"}}},
        {"not_premultiplied", {"not-premultiplied", "ok-a"}, {{"not-premultiplied", ""}, {"ok-a", "Named ok-a"}}},
        {"wrong_index", {"wrong-index", "ok-a"}, {{"wrong-index", ""}, {"ok-a", "Named ok-a"}}},
        // The second answer is what is wrong: the class after it is the one failed on.
        {"twice", {"ok-a", "twice", "ok-b", "ok-c"}, {{"ok-a", "Named ok-a"}, {"twice", "x"}, {"ok-b", ""}, {"ok-c", "Named ok-c"}}},
        {"ends_early", {"ok-a", "stops", "ok-b"}, {{"ok-a", "Named ok-a"}, {"stops", ""}, {"ok-b", "Named ok-b"}}},
        // Ill-formed UTF-8 is repaired, not refused.
        {"bad_utf8",
         {"bad-utf8"},
         {{"bad-utf8", "A\xEF\xBF\xBD"
                       "B"}}},
        // Three failures in a row: what is left is not tried again.
        {"gives_up", {"crash1", "crash2", "crash3", "ok-a"}, {{"crash1", ""}, {"crash2", ""}, {"crash3", ""}, {"ok-a", ""}}},
    };

    void PrintTo(const SFault& fault, std::ostream* out) {
        *out << fault.name;
    }

    class CHelperFaults : public testing::TestWithParam<SFault> {};
} // namespace

TEST_P(CHelperFaults, CostTheClassItFailedOnAndNothingElse) {
    const auto& fault  = GetParam();
    const auto  helper = g_root / "fake-helper.py";
    if (!fs::exists(helper)) {
        writeText(helper, FAKE_HELPER);
        fs::permissions(helper, fs::perms::owner_all);
    }
    auto      backend = makeBackend();
    CAppLooks looks({.icons      = true,
                     .iconTheme  = {},
                     .iconSize   = 32,
                     .helper     = {.executable = helper.string()},
                     .stallLimit = std::chrono::milliseconds(2000)});
    for (const auto& c : fault.classes)
        looks.want(c);
    looks.lookUpWaiting(*backend, [] {});
    // A helper quiet for 2 s (real time, whatever the loop's clock) is taken as stalled.
    settle(*backend, looks, fault.classes);
    EXPECT_FALSE(looks.lookingUp());
    for (const auto& [appClass, name] : fault.expected) {
        SCOPED_TRACE(appClass);
        const auto* known = looks.known(appClass);
        ASSERT_NE(known, nullptr);
        EXPECT_EQ(known->name, name);
        // Only a well-formed answer has an icon: the fake draws blue.
        EXPECT_EQ(known->icon != nullptr, name.starts_with("Named"));
        if (known->icon) {
            EXPECT_EQ(centre(known->icon), 0x0000FFu);
        }
    }
}

// A helper that cannot even be run (its program gone): each try fails at once, and after the last one every
// row shows its class.
TEST(Lookup, AHelperThatCannotRunLeavesTheRowsTheirClasses) {
    auto      backend = makeBackend();
    CAppLooks looks({.icons = true, .iconTheme = {}, .iconSize = 32, .helper = {.executable = (g_root / "no-such-program").string()}});
    looks.want("LowerCase");
    looks.want("org.example.Exact");
    looks.lookUpWaiting(*backend, [] {});
    settle(*backend, looks, {"LowerCase", "org.example.Exact"});
    for (const char* appClass : {"LowerCase", "org.example.Exact"}) {
        ASSERT_TRUE(looks.known(appClass));
        EXPECT_EQ(looks.known(appClass)->name, "");
        EXPECT_FALSE(looks.known(appClass)->icon);
    }
}

INSTANTIATE_TEST_SUITE_P(Lookup, CHelperFaults, testing::ValuesIn(FAULTS), [](const auto& info) { return std::string(info.param.name); });

int main(int argc, char** argv) {
    // Run by the tests as the program's lookup helper.
    if (argc >= 1 && CLookupProcess::calledAsHelper(argv[0])) return LooksHelper::run();
    char tmpl[] = "/tmp/zorb-desktop-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    g_root = tmpl;
    // Before GLib reads any of them: it keeps what it saw first.
    setenv("HOME", (g_root / "home").c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    setenv("XDG_DATA_DIRS", (g_root / "sys").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (g_root / "config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (g_root / "noconfig").c_str(), 1);
    setenv("LANGUAGE", "de_DE:de", 1);
    makeTree();
    testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    fs::remove_all(g_root);
    return rc;
}
