// SPDX-License-Identifier: MIT
#pragma once

// The desktop entry of a window class, found the way launchers and taskbars find it.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

struct SDesktopEntry {
    std::string id;   // "org.gnome.TextEditor.desktop"
    std::string name; // Name= in the user's language
    std::string icon; // Icon= as written: a theme icon's name or an absolute path; may be empty
};

class CDesktopEntries {
public:
    // The entry for `appClass`, tried in this order: "<class>.desktop", the class case-folded, the last part of
    // a reverse-DNS class (then case-folded), and an entry whose StartupWMClass= is the class. Searched in
    // $XDG_DATA_HOME and $XDG_DATA_DIRS, and in flatpak's exports where those leave them out. Each class is
    // looked up once; a miss is remembered as well.
    const std::optional<SDesktopEntry>& find(std::string_view appClass);

private:
    std::optional<SDesktopEntry> lookUp(std::string_view appClass);
    std::optional<SDesktopEntry> byStartupWmClass(std::string_view appClass);

    std::unordered_map<std::string, std::optional<SDesktopEntry>> m_found;
    // StartupWMClass (case-folded) -> desktop id, read from every entry the first time a class needs it.
    std::optional<std::unordered_map<std::string, std::string>> m_wmClasses;
};

// The process's one set of looked-up entries (the rows and the session file name apps the same way).
CDesktopEntries& desktopEntries();
