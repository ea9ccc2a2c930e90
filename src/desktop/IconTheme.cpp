// SPDX-License-Identifier: MIT
#include "desktop/IconTheme.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <glib.h>
#include <memory>
#include <sys/stat.h>

namespace {
    // What a session without a setting of its own shows, as GTK does; hicolor follows every chain.
    constexpr std::string_view DEFAULT_THEME  = "Adwaita";
    constexpr std::string_view FALLBACK_THEME = "hicolor";
    // Deeper Inherits= chains are loops or mistakes.
    constexpr int MAX_INHERIT_DEPTH = 16;
    // Sizes and scales beyond these are mistakes; held to them, no size arithmetic can overflow.
    constexpr int MAX_DIR_SIZE = 65536, MAX_DIR_SCALE = 64;
    // cairo and librsvg read these; XPM is left out.
    constexpr std::string_view EXTENSIONS[] = {".png", ".svg"};

    struct SKeyFileFree {
        void operator()(GKeyFile* k) const { g_key_file_free(k); }
    };
    using KeyFilePtr = std::unique_ptr<GKeyFile, SKeyFileFree>;

    // Unset and empty both become "", which the callers treat as not set. A null from getenv must
    // not reach std::string.
    std::string env(const char* name) {
        const char* value = getenv(name);
        return value ? value : "";
    }

    // Trims spaces and drops empty items, so " a, ,b " split at ',' gives "a" and "b". When no
    // separator is left, `end` is the text's size and `start` moves one past it, which ends the
    // loop.
    std::vector<std::string> splitList(const std::string& text, char sep) {
        std::vector<std::string> out;
        size_t                   start = 0;
        while (start <= text.size()) {
            const size_t end  = std::min(text.find(sep, start), text.size());
            std::string  item = text.substr(start, end - start);
            while (!item.empty() && item.back() == ' ')
                item.pop_back();
            while (!item.empty() && item.front() == ' ')
                item.erase(0, 1);
            if (!item.empty()) out.push_back(std::move(item));
            start = end + 1;
        }
        return out;
    }

    // Relative entries of the XDG lists are ignored, as the base directory rules say.
    std::vector<std::string> absoluteDirs(const std::string& list, std::string_view fallback) {
        // The fallback replaces an empty list only: "foo:bar" holds no absolute entry and gives no
        // directories at all. Reading dir[0] relies on splitList never returning an empty item.
        std::vector<std::string> out;
        for (auto& dir : splitList(list.empty() ? std::string(fallback) : list, ':'))
            if (dir[0] == '/') out.push_back(std::move(dir));
        return out;
    }

    std::string dataHome() {
        const std::string set = env("XDG_DATA_HOME");
        return !set.empty() && set[0] == '/' ? set : env("HOME") + "/.local/share";
    }

    // The order is the search priority, as theme() and find() walk these directories from the
    // front. The last three are added only if XDG_DATA_DIRS has not brought them in already.
    std::vector<std::string> defaultBaseDirs() {
        std::vector<std::string> dirs;
        const std::string        home = env("HOME");
        if (!home.empty()) dirs.push_back(home + "/.icons");
        dirs.push_back(dataHome() + "/icons");
        for (const auto& dir : absoluteDirs(env("XDG_DATA_DIRS"), "/usr/local/share:/usr/share"))
            dirs.push_back(dir + "/icons");
        for (std::string dir : {dataHome() + "/flatpak/exports/share/icons", std::string("/var/lib/flatpak/exports/share/icons"),
                                std::string("/usr/share/pixmaps")})
            if (std::ranges::find(dirs, dir) == dirs.end()) dirs.push_back(dir);
        return dirs;
    }

    // stat follows symbolic links, so a link to a regular file counts, and a dangling one does
    // not.
    bool isFile(const std::string& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }

    bool isDir(const std::string& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }

    // An icon name that stays inside the directory it is looked up in; a known extension written after it
    // (a common slip in desktop entries) is dropped.
    std::optional<std::string> plainIconName(std::string_view icon) {
        // "firefox.png" becomes "firefox", while "org.gnome.Maps" keeps its dots because only the
        // listed extensions are cut. theme() uses the same test on theme names.
        if (icon.empty() || icon[0] == '.' || icon.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) return std::nullopt;
        for (const auto ext : EXTENSIONS)
            if (icon.size() > ext.size() && icon.ends_with(ext)) icon.remove_suffix(ext.size());
        return std::string(icon);
    }

    int intKey(GKeyFile* file, const char* group, const char* key, int fallback) {
        GError*   error = nullptr;
        const int value = g_key_file_get_integer(file, group, key, &error);
        // Zero can be a real value, so the error, not the result, tells a missing or malformed
        // key.
        if (error) {
            g_error_free(error);
            return fallback;
        }
        return value;
    }

    std::string stringKey(GKeyFile* file, const char* group, const char* key) {
        gchar* value = g_key_file_get_string(file, group, key, nullptr);
        if (!value) return {};
        std::string out(value);
        g_free(value);
        return out;
    }
} // namespace

// The base directories must be settled first, since addToChain() reads themes from them. Adwaita
// stands in only when no theme is named: a named theme that cannot be loaded adds nothing, which
// leaves hicolor alone. Where a theme already inherits hicolor, the last call changes nothing.
CIconTheme::CIconTheme(SOptions options) : m_baseDirs(std::move(options.baseDirs)) {
    if (m_baseDirs.empty()) m_baseDirs = defaultBaseDirs();
    std::string first = options.theme.empty() ? userThemeName() : options.theme;
    if (first.empty()) first = DEFAULT_THEME;
    addToChain(first, 0);
    addToChain(std::string(FALLBACK_THEME), 0);
}

std::string CIconTheme::userThemeName() {
    std::vector<std::string> configDirs;
    const std::string        home = env("XDG_CONFIG_HOME");
    configDirs.push_back(!home.empty() && home[0] == '/' ? home : env("HOME") + "/.config");
    for (auto& dir : absoluteDirs(env("XDG_CONFIG_DIRS"), "/etc/xdg"))
        configDirs.push_back(std::move(dir));
    // The directory outranks the GTK version: gtk-4.0 in the user's own directory is read before
    // gtk-3.0 under /etc/xdg. A file that lacks the key does not end the search.
    for (const auto& dir : configDirs)
        for (const char* gtk : {"gtk-3.0", "gtk-4.0"}) {
            KeyFilePtr        file{g_key_file_new()};
            const std::string path = dir + "/" + gtk + "/settings.ini";
            if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_NONE, nullptr)) continue;
            if (auto name = stringKey(file.get(), "Settings", "gtk-icon-theme-name"); !name.empty()) return name;
        }
    return {};
}

// Builds the search order depth first: a theme, then its first parent with that parent's
// ancestors, then the next parent. A theme that cannot be loaded is skipped along with whatever it
// would inherit.
void CIconTheme::addToChain(const std::string& name, int depth) {
    if (depth > MAX_INHERIT_DEPTH || std::ranges::find(m_chain, name) != m_chain.end()) return;
    const STheme* found = theme(name);
    if (!found) return;
    // Added before its parents are visited, so a loop such as A, B, A stops at the second A.
    m_chain.push_back(name);
    // `found` points into m_themes while the recursion may add themes there, so that container
    // must keep its elements in place as it grows.
    for (const auto& parent : found->inherits)
        addToChain(parent, depth + 1);
}

const CIconTheme::STheme* CIconTheme::theme(const std::string& name) {
    if (const auto it = m_themes.find(name); it != m_themes.end()) return it->second ? &*it->second : nullptr;
    // The empty slot is made before any check, so each early return below leaves a remembered miss
    // and the disk is not searched again for that name.
    auto& slot = m_themes[name];
    if (!plainIconName(name)) return nullptr;
    STheme     loaded;
    KeyFilePtr index;
    for (const auto& base : m_baseDirs) {
        const std::string root = base + "/" + name;
        if (!isDir(root)) continue;
        // Collection goes on after the index is found, because one theme's icons may be spread
        // over several base directories, such as ~/.icons and /usr/share/icons.
        loaded.roots.push_back(root);
        if (index) continue;
        // The first index.theme found describes the theme in every base directory.
        KeyFilePtr file{g_key_file_new()};
        if (g_key_file_load_from_file(file.get(), (root + "/index.theme").c_str(), G_KEY_FILE_NONE, nullptr)) index = std::move(file);
    }
    if (!index || !g_key_file_has_group(index.get(), "Icon Theme")) return nullptr;

    std::vector<std::string> dirNames = splitList(stringKey(index.get(), "Icon Theme", "Directories"), ',');
    // A directory named in both lists is kept once, at its place in Directories.
    for (auto& scaled : splitList(stringKey(index.get(), "Icon Theme", "ScaledDirectories"), ','))
        if (std::ranges::find(dirNames, scaled) == dirNames.end()) dirNames.push_back(std::move(scaled));
    for (const auto& dirName : dirNames) {
        const char* group = dirName.c_str();
        SDir        dir;
        dir.path = dirName;
        dir.size = intKey(index.get(), group, "Size", 0);
        // A directory without a sane size is unusable.
        if (dir.size <= 0 || dir.size > MAX_DIR_SIZE) continue;
        // At these limits the largest product in distance() is (65536 + 65536) * 64 = 8388608,
        // well within an int.
        const auto sized = [](int v) { return std::clamp(v, 0, MAX_DIR_SIZE); };
        dir.scale        = std::clamp(intKey(index.get(), group, "Scale", 1), 1, MAX_DIR_SCALE);
        dir.minSize      = sized(intKey(index.get(), group, "MinSize", dir.size));
        dir.maxSize      = sized(intKey(index.get(), group, "MaxSize", dir.size));
        dir.threshold    = sized(intKey(index.get(), group, "Threshold", 2));
        const auto type  = stringKey(index.get(), group, "Type");
        // A missing or unknown Type counts as Threshold.
        dir.type         = type == "Fixed" ? DIR_FIXED : type == "Scalable" ? DIR_SCALABLE : DIR_THRESHOLD;
        loaded.dirs.push_back(std::move(dir));
    }
    loaded.inherits = splitList(stringKey(index.get(), "Icon Theme", "Inherits"), ',');
    // Filled last, so a slot never holds a half-read theme. The pointer returned refers to the
    // cached copy.
    slot            = std::move(loaded);
    return &*slot;
}

// The scales must be equal, whatever the sizes. A threshold directory of size 48 and threshold 2
// accepts 46 to 50.
bool CIconTheme::SDir::matches(int iconSize, int iconScale) const {
    if (scale != iconScale) return false;
    switch (type) {
    case DIR_FIXED:
        return size == iconSize;
    case DIR_SCALABLE:
        return minSize <= iconSize && iconSize <= maxSize;
    case DIR_THRESHOLD:
        return size - threshold <= iconSize && iconSize <= size + threshold;
    }
    return false;
}

// Compares in device pixels, unlike matches(). A fixed directory of size 16 at scale 2 is at
// distance 0 from a 32 px icon at scale 1, though it does not match it. A scalable one of 16 to
// 256 at scale 1 is 44 away from 300.
int CIconTheme::SDir::distance(int iconSize, int iconScale) const {
    const int want = iconSize * iconScale;
    switch (type) {
    case DIR_FIXED:
        return std::abs(size * scale - want);
    case DIR_SCALABLE:
        if (want < minSize * scale) return minSize * scale - want;
        if (want > maxSize * scale) return want - maxSize * scale;
        return 0;
    case DIR_THRESHOLD:
        if (want < (size - threshold) * scale) return minSize * scale - want;
        if (want > (size + threshold) * scale) return want - maxSize * scale;
        return 0;
    }
    return INT_MAX;
}

std::optional<std::string> CIconTheme::inTheme(const STheme& theme, std::string_view icon, int size, int scale) const {
    // Within one directory the theme's roots go in base order, and in each root a PNG is preferred
    // to an SVG.
    const auto fileIn = [&](const SDir& dir) -> std::optional<std::string> {
        for (const auto& root : theme.roots)
            for (const auto ext : EXTENSIONS)
                if (std::string path = root + "/" + dir.path + "/" + std::string(icon) + std::string(ext); isFile(path)) return path;
        return std::nullopt;
    };
    // First pass: a matching directory that has the file wins at once, in the order the index
    // lists them.
    for (const auto& dir : theme.dirs)
        if (dir.matches(size, scale))
            if (auto path = fileIn(dir)) return path;
    std::optional<std::string> best;
    int                        bestDistance = INT_MAX;
    for (const auto& dir : theme.dirs) {
        const int d = dir.distance(size, scale);
        // Ties keep the earlier directory, and one that is no closer is passed over without
        // touching the disk.
        if (d >= bestDistance) continue;
        // Only a directory that really has the icon can become the best. With fixed sizes 24 and
        // 48 both holding it and 32 wanted, the distances are 8 and 16, so 24 is taken.
        if (auto path = fileIn(dir)) {
            best         = std::move(path);
            bestDistance = d;
        }
    }
    return best;
}

// An absolute path is taken as it is or not at all; it never falls back to a theme search.
std::optional<std::string> CIconTheme::find(std::string_view icon, int size, int scale) {
    if (icon.starts_with('/')) {
        const std::string path(icon);
        if (path.find('\0') == std::string::npos && isFile(path)) return path;
        return std::nullopt;
    }
    const auto name = plainIconName(icon);
    if (!name) return std::nullopt;
    // Chain order comes before fit: an icon of any size in an earlier theme beats an exact match
    // in a later one.
    for (const auto& themeName : m_chain)
        if (const STheme* t = theme(themeName))
            if (auto path = inTheme(*t, *name, size, std::max(1, scale))) return path;
    // Last resort: icons lying directly in a base directory, outside any theme, such as those in
    // /usr/share/pixmaps.
    for (const auto& base : m_baseDirs)
        for (const auto ext : EXTENSIONS)
            if (std::string path = base + "/" + *name + std::string(ext); isFile(path)) return path;
    return std::nullopt;
}
