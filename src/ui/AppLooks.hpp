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
    // The output scale icons are drawn for (1 at first). A larger one than before has the icons known so far
    // drawn again for it, by lookUpSome; a smaller one keeps them (they are scaled down when drawn).
    void drawFor(int scale);
    // Looks up waiting classes, and draws waiting icons again, until `budget` has been spent; true when
    // something new became known.
    bool lookUpSome(std::chrono::nanoseconds budget);
    bool waiting() const { return !m_waiting.empty() || !m_redraw.empty(); }
    // Looks `appClass` up now, if it is not known yet.
    const SAppLooks& lookUp(const std::string& appClass);
    // Takes what was found out about `appClass` some other way; what is known already stays.
    const SAppLooks& learn(const std::string& appClass, SAppLooks looks);

private:
    Zorbutils::Memory::CSharedPointer<Zorbtoolkit::CPicture> loadIcon(const std::string& appClass, std::string_view icon);
    // Draws the icon of a known class again for the scale of now; false when there was nothing to draw.
    bool redraw(const std::string& appClass);

    SOptions                                   m_options;
    std::unique_ptr<CIconTheme>                m_theme; // made at the first icon
    std::unordered_map<std::string, SAppLooks> m_known;
    std::deque<std::string>                    m_waiting;
    // Known classes whose icon waits to be drawn for a larger scale.
    std::deque<std::string> m_redraw;
    int                     m_scale = 1;
};
