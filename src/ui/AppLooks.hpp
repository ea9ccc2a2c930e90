// SPDX-License-Identifier: MIT
#pragma once

// How a row shows its app: the name and icon of its desktop entry, looked up once per class, a few at a time
// between frames, so that no frame waits for the disk.

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <zorbtoolkit/Picture.hpp>
#include <zorbutils/Memory.hpp>

class CDesktopEntries;
class CIconTheme;

struct SAppLooks {
    // Name= of the class's desktop entry; empty without one (the row shows the class).
    std::string name;
    // Null without an entry, an icon or a readable file: the row shows its stand-in.
    Zorbutils::Memory::CSharedPointer<Zorbtoolkit::CPicture> icon;
};

class CAppLooks {
public:
    struct SOptions {
        bool        icons = true; // off: names only, no file of an icon theme is read
        std::string iconTheme;    // empty: the user's
        // The icon's side in logical px.
        int iconSize = 32;
    };

    explicit CAppLooks(SOptions options);
    ~CAppLooks();

    bool iconsShown() const { return m_options.icons; }

    // What is known of `appClass`; null until it has been looked up.
    const SAppLooks* known(const std::string& appClass) const;
    // Queues `appClass` for lookUpSome unless it is known or queued already.
    void want(const std::string& appClass);
    // Looks up waiting classes until `budget` has been spent, icons drawn for `scale`; true when something
    // new became known.
    bool lookUpSome(std::chrono::nanoseconds budget, int scale);
    bool waiting() const { return !m_waiting.empty(); }
    // Looks `appClass` up now, if it is not known yet.
    const SAppLooks& lookUp(const std::string& appClass, int scale);
    // Takes what was found out about `appClass` some other way; what is known already stays.
    const SAppLooks& learn(const std::string& appClass, SAppLooks looks);

private:
    Zorbutils::Memory::CSharedPointer<Zorbtoolkit::CPicture> loadIcon(const std::string& appClass, std::string_view icon, int scale);

    SOptions                                   m_options;
    std::unique_ptr<CIconTheme>                m_theme; // made at the first icon
    std::unordered_map<std::string, SAppLooks> m_known;
    std::deque<std::string>                    m_waiting;
};
