// SPDX-License-Identifier: MIT
#include "ui/AppLooks.hpp"
#include "core/Log.hpp"
#include "desktop/DesktopEntries.hpp"
#include "desktop/IconTheme.hpp"

#include <algorithm>

using namespace Zorbutils;

CAppLooks::CAppLooks(SOptions options) : m_options(std::move(options)) {}

CAppLooks::~CAppLooks() = default;

const SAppLooks* CAppLooks::known(const std::string& appClass) const {
    const auto it = m_known.find(appClass);
    return it == m_known.end() ? nullptr : &it->second;
}

void CAppLooks::want(const std::string& appClass) {
    if (!m_known.contains(appClass) && std::ranges::find(m_waiting, appClass) == m_waiting.end()) m_waiting.push_back(appClass);
}

bool CAppLooks::lookUpSome(std::chrono::nanoseconds budget, int scale) {
    const auto until   = std::chrono::steady_clock::now() + budget;
    bool       learned = false;
    // At least one per call, so that a slow disk still makes progress.
    while (!m_waiting.empty()) {
        const std::string appClass = std::move(m_waiting.front());
        m_waiting.pop_front();
        if (!m_known.contains(appClass)) {
            lookUp(appClass, scale);
            learned = true;
        }
        if (std::chrono::steady_clock::now() >= until) break;
    }
    return learned;
}

const SAppLooks& CAppLooks::lookUp(const std::string& appClass, int scale) {
    if (const auto it = m_known.find(appClass); it != m_known.end()) return it->second;
    SAppLooks   looks;
    const auto& entry = desktopEntries().find(appClass);
    if (entry) {
        looks.name = entry->name;
        if (m_options.icons && !entry->icon.empty()) looks.icon = loadIcon(appClass, entry->icon, scale);
    }
    return learn(appClass, std::move(looks));
}

const SAppLooks& CAppLooks::learn(const std::string& appClass, SAppLooks looks) {
    return m_known.emplace(appClass, std::move(looks)).first->second;
}

Memory::CSharedPointer<Zorbtoolkit::CPicture> CAppLooks::loadIcon(const std::string& appClass, std::string_view icon, int scale) {
    if (!m_theme) m_theme = std::make_unique<CIconTheme>(CIconTheme::SOptions{.theme = m_options.iconTheme});
    scale           = std::max(1, scale);
    const auto path = m_theme->find(icon, m_options.iconSize, scale);
    if (!path) {
        Log::log(LOG_DEBUG, "CAppLooks: no icon theme has {} (the icon of {})", icon, appClass);
        return nullptr;
    }
    auto image = Zorbtoolkit::CPicture::load(*path, m_options.iconSize * scale);
    if (!image) {
        Log::log(LOG_WARN, "CAppLooks: cannot show {}, the icon of {}: {}", *path, appClass, image.error());
        return nullptr;
    }
    return *image;
}
