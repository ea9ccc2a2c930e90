// SPDX-License-Identifier: MIT
#pragma once

// The freedesktop icon theme rules: which file shows an icon name at a size. Finds files; decodes nothing.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class CIconTheme {
public:
    struct SOptions {
        // The theme looked in first; empty: the user's (GTK's settings.ini), else the default one.
        std::string theme;
        // Where themes and loose icons live, in order; empty: $HOME/.icons, $XDG_DATA_HOME/icons, the icons of
        // each of $XDG_DATA_DIRS, flatpak's exported icons, /usr/share/pixmaps.
        std::vector<std::string> baseDirs = {};
    };

    CIconTheme() : CIconTheme(SOptions{}) {}
    explicit CIconTheme(SOptions options);

    // The file of `icon` for `size` logical px at `scale`: the first theme of the chain (the theme, what it
    // inherits, hicolor) that has it, at the size that matches or else the nearest; then a loose file in a base
    // directory. An absolute path stands as it is when it names a file. PNG and SVG only.
    std::optional<std::string> find(std::string_view icon, int size, int scale);

    // The themes looked in, in order.
    const std::vector<std::string>& chain() const { return m_chain; }

    // gtk-icon-theme-name from GTK's settings.ini ($XDG_CONFIG_HOME, then $XDG_CONFIG_DIRS; GTK 3's, then 4's);
    // empty when none says.
    static std::string userThemeName();

private:
    enum eDirType : uint8_t { DIR_FIXED, DIR_SCALABLE, DIR_THRESHOLD };
    struct SDir {
        std::string path;
        eDirType    type      = DIR_THRESHOLD;
        int         size      = 0;
        int         minSize   = 0;
        int         maxSize   = 0;
        int         threshold = 2;
        int         scale     = 1;

        bool matches(int iconSize, int iconScale) const;
        int  distance(int iconSize, int iconScale) const;
    };
    struct STheme {
        std::vector<std::string> roots; // <base>/<name> that exist, in base order
        std::vector<SDir>        dirs;
        std::vector<std::string> inherits;
    };

    const STheme*              theme(const std::string& name);
    void                       addToChain(const std::string& name, int depth);
    std::optional<std::string> inTheme(const STheme& theme, std::string_view icon, int size, int scale) const;

    std::vector<std::string>                               m_baseDirs;
    std::unordered_map<std::string, std::optional<STheme>> m_themes;
    std::vector<std::string>                               m_chain;
};
