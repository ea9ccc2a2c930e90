// SPDX-License-Identifier: MIT
#include "desktop/AppLookup.hpp"
#include "desktop/DesktopEntries.hpp"
#include "desktop/IconTheme.hpp"

#include <algorithm>
#include <fmt/format.h>

using namespace Zorbutils;

CAppLookup::CAppLookup(SOptions options) : m_options(std::move(options)) {}

// Defined here, where CIconTheme is a complete type, because destroying the unique_ptr member
// needs it; the header only forward-declares the class.
CAppLookup::~CAppLookup() = default;

SFoundLooks CAppLookup::lookUp(std::string_view appClass, int scale) {
    SFoundLooks found;
    const auto& entry = desktopEntries().find(appClass);
    if (!entry) return found;
    found.name = entry->name;
    // The name is already set, so a failed icon still leaves a usable result.
    if (m_options.icons && !entry->icon.empty()) found.icon = loadIcon(appClass, entry->icon, std::max(1, scale), found.note);
    return found;
}

Memory::CSharedPointer<Zorbtoolkit::CPicture> CAppLookup::loadIcon(std::string_view appClass, std::string_view icon, int scale,
                                                                   std::string& note) {
    if (!m_theme) m_theme = std::make_unique<CIconTheme>(CIconTheme::SOptions{.theme = m_options.iconTheme});
    const auto path = m_theme->find(icon, m_options.iconSize, scale);
    // An icon that is not found leaves the note empty; only a file that fails to load fills it.
    if (!path) return nullptr;
    // With iconSize 32 and scale 2 this asks for 64 px.
    auto image = Zorbtoolkit::CPicture::load(*path, m_options.iconSize * scale);
    if (!image) {
        note = fmt::format("cannot show {}, the icon of {}: {}", *path, appClass, image.error());
        return nullptr;
    }
    return *image;
}
