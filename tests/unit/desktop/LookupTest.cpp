// SPDX-License-Identifier: MIT
// The rules that turn a window class into a name and an icon, over a tree of desktop entries and icon themes
// written here. Every icon file has a colour of its own, so the colour of what was loaded says which file won.
#include "desktop/DesktopEntries.hpp"
#include "desktop/IconTheme.hpp"
#include "ui/AppLooks.hpp"

#include <cairo.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>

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
} // namespace

TEST(Lookup, ClassToNameAndIcon) {
    CAppLooks looks({});
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.appClass);
        const auto& entry = desktopEntries().find(c.appClass);
        ASSERT_EQ(entry.has_value(), c.id != nullptr);
        if (entry) {
            EXPECT_EQ(entry->id, c.id);
        }
        const auto& found = looks.lookUp(c.appClass);
        EXPECT_EQ(found.name, c.name);
        EXPECT_EQ(centre(found.icon), c.colour);
        if (found.icon) {
            EXPECT_EQ(found.icon->width(), 32);
        }
    }
}

TEST(Lookup, IconsForTheOutputsScale) {
    CAppLooks looks({});
    looks.drawFor(2);
    const auto& found = looks.lookUp("org.example.Exact");
    EXPECT_EQ(centre(found.icon), 0x800000u);
    ASSERT_TRUE(found.icon);
    EXPECT_EQ(found.icon->width(), 64);
    // Fitted to the size it is drawn at, whatever size the file has.
    EXPECT_EQ(looks.lookUp("hicolor-only").icon->width(), 64);
}

// An output of a larger scale comes later: the icons known so far are drawn again for it, a pass at a time,
// from the files that suit it; a smaller one changes nothing.
TEST(Lookup, ALargerScaleLaterDrawsTheIconsAgain) {
    CAppLooks looks({});
    EXPECT_EQ(centre(looks.lookUp("org.example.Exact").icon), 0xFF0000u);
    looks.drawFor(1);
    EXPECT_FALSE(looks.waiting());
    looks.drawFor(2);
    EXPECT_TRUE(looks.waiting());
    EXPECT_TRUE(looks.lookUpSome(std::chrono::seconds(5)));
    EXPECT_FALSE(looks.waiting());
    const auto* known = looks.known("org.example.Exact");
    ASSERT_TRUE(known && known->icon);
    EXPECT_EQ(known->icon->width(), 64);
    EXPECT_EQ(centre(known->icon), 0x800000u);
}

TEST(Lookup, SettingsOfTheUser) {
    // icon-theme = Parent: neither Mine nor Parent has exact-icon, hicolor does.
    CAppLooks parent({.icons = true, .iconTheme = "Parent"});
    EXPECT_EQ(centre(parent.lookUp("org.example.Exact").icon), 0x808080u);
    // icons = no: the name still comes from the entry.
    CAppLooks none({.icons = false, .iconTheme = {}});
    EXPECT_EQ(none.lookUp("LowerCase").name, "Lower Case");
    EXPECT_FALSE(none.lookUp("LowerCase").icon);
    // The chain: the setting's theme, what it inherits (a loop cut), hicolor; a theme that does not exist
    // is skipped.
    EXPECT_EQ(CIconTheme().chain(), (std::vector<std::string>{"Mine", "Parent", "hicolor"}));
    EXPECT_EQ(CIconTheme({.theme = "Loop"}).chain(), (std::vector<std::string>{"Loop", "Mine", "Parent", "hicolor"}));
    EXPECT_EQ(CIconTheme({.theme = "Nowhere"}).chain(), (std::vector<std::string>{"hicolor"}));
}

TEST(Lookup, LaterPassesLookUpWhatTheRowsWait) {
    CAppLooks looks({});
    looks.want("LowerCase");
    looks.want("LowerCase");
    EXPECT_EQ(looks.known("LowerCase"), nullptr);
    EXPECT_TRUE(looks.waiting());
    EXPECT_TRUE(looks.lookUpSome(std::chrono::seconds(5)));
    EXPECT_FALSE(looks.waiting());
    ASSERT_NE(looks.known("LowerCase"), nullptr);
    EXPECT_EQ(looks.known("LowerCase")->name, "Lower Case");
    EXPECT_FALSE(looks.lookUpSome(std::chrono::seconds(5)));
}

int main(int argc, char** argv) {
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
