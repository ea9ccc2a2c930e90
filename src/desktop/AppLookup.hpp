// SPDX-License-Identifier: MIT
#pragma once

// A window class to the name and the decoded icon of its desktop entry: what the lookup helper does for each
// class it is asked about.

#include <memory>
#include <string>
#include <string_view>
#include <zorbtoolkit/Picture.hpp>
#include <zorbutils/Memory.hpp>

class CIconTheme;

struct SFoundLooks {
    // Name= of the class's desktop entry; empty without one.
    std::string name;
    // Null without an entry, an icon or a readable file.
    Zorbutils::Memory::CSharedPointer<Zorbtoolkit::CPicture> icon;
    // Why an icon named by the entry cannot be shown; empty otherwise.
    std::string note;
};

class CAppLookup {
public:
    struct SOptions {
        bool        icons = true; // off: names only, no file of an icon theme is read
        std::string iconTheme;    // empty: the user's
        // The icon's side in logical px.
        int iconSize = 32;
    };

    explicit CAppLookup(SOptions options);
    ~CAppLookup();

    // The name and the icon of `appClass`, the icon decoded at iconSize x `scale` device px.
    SFoundLooks lookUp(std::string_view appClass, int scale = 1);

private:
    Zorbutils::Memory::CSharedPointer<Zorbtoolkit::CPicture> loadIcon(std::string_view appClass, std::string_view icon, int scale,
                                                                      std::string& note);

    SOptions                    m_options;
    std::unique_ptr<CIconTheme> m_theme; // made at the first icon
};
