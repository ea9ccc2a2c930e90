// SPDX-License-Identifier: MIT
#include "desktop/DesktopEntries.hpp"

#include <algorithm>
#include <gio/gdesktopappinfo.h>
#include <glib.h>
#include <memory>
#include <vector>

namespace {
    // Gives back one GObject reference, so an InfoPtr must own the reference it is built from.
    template <typename T> struct SUnref {
        void operator()(T* p) const { g_object_unref(p); }
    };
    using InfoPtr = std::unique_ptr<GDesktopAppInfo, SUnref<GDesktopAppInfo>>;

    // Folds ASCII letters only, whatever the locale; other bytes pass through unchanged. Keys and
    // lookups of m_wmClasses must both go through it to meet.
    std::string lower(std::string_view text) {
        std::string out(text);
        std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(g_ascii_tolower(c)); });
        return out;
    }

    // The ids the rules try, in order, each once.
    std::vector<std::string> candidateIds(std::string_view appClass) {
        std::vector<std::string> ids;
        const auto               add = [&](std::string_view base) {
            if (base.empty()) return;
            std::string id = std::string(base) + ".desktop";
            if (std::ranges::find(ids, id) == ids.end()) ids.push_back(std::move(id));
        };
        // "org.gnome.TextEditor" yields org.gnome.TextEditor.desktop,
        // org.gnome.texteditor.desktop, TextEditor.desktop and texteditor.desktop. A class that is
        // already lower case and has no dot yields one id, and a trailing dot adds nothing for its
        // empty last part.
        add(appClass);
        add(lower(appClass));
        if (const auto dot = appClass.rfind('.'); dot != std::string_view::npos) {
            add(appClass.substr(dot + 1));
            add(lower(appClass.substr(dot + 1)));
        }
        return ids;
    }

    // Copies what it needs, so the entry outlives `info`, which stays the caller's. The name is
    // borrowed from `info`, while the icon string is allocated for us and must be freed.
    std::optional<SDesktopEntry> entryOf(GDesktopAppInfo* info, std::string_view id) {
        SDesktopEntry entry;
        entry.id = id;
        if (const char* name = g_app_info_get_name(G_APP_INFO(info))) entry.name = name;
        if (gchar* icon = g_desktop_app_info_get_string(info, G_KEY_FILE_DESKTOP_KEY_ICON)) {
            entry.icon = icon;
            g_free(icon);
        }
        return entry;
    }

    // Flatpak's export directories, where XDG_DATA_DIRS does not list them already (a session started
    // without flatpak's profile script).
    std::vector<std::string> unlistedFlatpakDirs() {
        std::vector<std::string> listed;
        listed.emplace_back(g_get_user_data_dir());
        for (const char* const* dir = g_get_system_data_dirs(); *dir; ++dir)
            listed.emplace_back(*dir);
        // Trailing slashes go before the comparison, so a listed "/var/lib/flatpak/exports/share/"
        // still counts as listed. A lone "/" is kept.
        const auto trimmed = [](std::string dir) {
            while (dir.size() > 1 && dir.back() == '/')
                dir.pop_back();
            return dir;
        };
        for (auto& dir : listed)
            dir = trimmed(dir);
        std::vector<std::string> out;
        for (std::string dir :
             {std::string(g_get_user_data_dir()) + "/flatpak/exports/share", std::string("/var/lib/flatpak/exports/share")})
            if (std::ranges::find(listed, dir) == listed.end()) out.push_back(dir + "/applications");
        return out;
    }

    // A name that cannot leave the directory it is looked up in.
    bool plainFileName(std::string_view name) {
        // The explicit length 2 makes the NUL part of the searched set; a plain literal would end
        // before it.
        return !name.empty() && name[0] != '.' && name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
    }

    // The id is joined into a path here, hence the name check first. The user's exports are tried
    // before the system-wide ones.
    std::optional<SDesktopEntry> fromFlatpakDirs(std::string_view id) {
        if (!plainFileName(id)) return std::nullopt;
        for (const auto& dir : unlistedFlatpakDirs()) {
            const std::string path = dir + "/" + std::string(id);
            if (InfoPtr info{g_desktop_app_info_new_from_filename(path.c_str())}) return entryOf(info.get(), id);
        }
        return std::nullopt;
    }

    std::optional<SDesktopEntry> byId(const std::string& id) {
        // c_str() would end at an embedded NUL, and GIO would then look up a shorter id than the
        // one asked for.
        if (id.find('\0') != std::string::npos) return std::nullopt;
        if (InfoPtr info{g_desktop_app_info_new(id.c_str())}) return entryOf(info.get(), id);
        return fromFlatpakDirs(id);
    }
} // namespace

// The returned reference points into m_found. An unordered_map keeps its elements in place when it
// grows, so later lookups do not invalidate it. As misses are stored too, an entry installed after
// its class was first asked for is not noticed.
const std::optional<SDesktopEntry>& CDesktopEntries::find(std::string_view appClass) {
    const std::string key(appClass);
    if (const auto it = m_found.find(key); it != m_found.end()) return it->second;
    return m_found.emplace(key, lookUp(appClass)).first->second;
}

std::optional<SDesktopEntry> CDesktopEntries::lookUp(std::string_view appClass) {
    for (const auto& id : candidateIds(appClass))
        if (auto entry = byId(id)) return entry;
    return byStartupWmClass(appClass);
}

std::optional<SDesktopEntry> CDesktopEntries::byStartupWmClass(std::string_view appClass) {
    if (appClass.empty()) return std::nullopt;
    // The optional is filled before the scan, so a scan that finds nothing is not repeated either.
    if (!m_wmClasses) {
        m_wmClasses.emplace();
        GList* all = g_app_info_get_all();
        for (GList* it = all; it; it = it->next) {
            if (!G_IS_DESKTOP_APP_INFO(it->data)) continue;
            auto*       info = G_DESKTOP_APP_INFO(it->data);
            // Both strings belong to `info`; emplace copies them into the map before the list is
            // released below.
            const char* wm   = g_desktop_app_info_get_startup_wm_class(info);
            const char* id   = g_app_info_get_id(G_APP_INFO(info));
            // The first entry of a class wins, as the data directories' order says.
            if (wm && *wm && id) m_wmClasses->emplace(lower(wm), id);
        }
        // Drops the list and the reference it holds on each entry.
        g_list_free_full(all, g_object_unref);
    }
    const auto it = m_wmClasses->find(lower(appClass));
    // The map holds ids only, so the entry itself is loaded through byId, which can still come
    // back empty.
    return it == m_wmClasses->end() ? std::nullopt : byId(it->second);
}

// Built on the first call and shared from then on. The language guards only the construction; the
// caches inside have no lock of their own.
CDesktopEntries& desktopEntries() {
    static CDesktopEntries entries;
    return entries;
}
