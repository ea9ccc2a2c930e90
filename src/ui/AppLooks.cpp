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

void CAppLooks::drawFor(int scale) {
    // Beyond the largest picture the toolkit makes, a larger scale changes nothing.
    scale = std::clamp(scale, 1, Zorbtoolkit::CPicture::MAX_PIXEL_SIZE / std::max(1, m_options.iconSize));
    if (scale <= m_scale) return;
    m_scale = scale;
    m_redraw.clear();
    for (const auto& [appClass, looks] : m_known)
        if (looks.icon) m_redraw.push_back(appClass);
}

bool CAppLooks::lookUpSome(std::chrono::nanoseconds budget) {
    const auto until   = std::chrono::steady_clock::now() + budget;
    bool       learned = false;
    // At least one per call, so that a slow disk still makes progress; new classes before sharper icons.
    while (!m_waiting.empty() || !m_redraw.empty()) {
        const bool        sharper  = m_waiting.empty();
        auto&             queue    = sharper ? m_redraw : m_waiting;
        const std::string appClass = std::move(queue.front());
        queue.pop_front();
        if (sharper)
            learned = redraw(appClass) || learned;
        else if (!m_known.contains(appClass)) {
            lookUp(appClass);
            learned = true;
        }
        if (std::chrono::steady_clock::now() >= until) break;
    }
    return learned;
}

bool CAppLooks::redraw(const std::string& appClass) {
    const auto  it    = m_known.find(appClass);
    const auto& entry = desktopEntries().find(appClass);
    if (it == m_known.end() || !entry) return false;
    // A file that no longer reads keeps the icon drawn before.
    auto icon = loadIcon(appClass, entry->icon);
    if (!icon) return false;
    it->second.icon = std::move(icon);
    return true;
}

const SAppLooks& CAppLooks::lookUp(const std::string& appClass) {
    if (const auto it = m_known.find(appClass); it != m_known.end()) return it->second;
    SAppLooks   looks;
    const auto& entry = desktopEntries().find(appClass);
    if (entry) {
        looks.name = entry->name;
        if (m_options.icons && !entry->icon.empty()) looks.icon = loadIcon(appClass, entry->icon);
    }
    return learn(appClass, std::move(looks));
}

const SAppLooks& CAppLooks::learn(const std::string& appClass, SAppLooks looks) {
    return m_known.emplace(appClass, std::move(looks)).first->second;
}

Memory::CSharedPointer<Zorbtoolkit::CPicture> CAppLooks::loadIcon(const std::string& appClass, std::string_view icon) {
    if (!m_theme) m_theme = std::make_unique<CIconTheme>(CIconTheme::SOptions{.theme = m_options.iconTheme});
    const auto path = m_theme->find(icon, m_options.iconSize, m_scale);
    if (!path) {
        Log::log(LOG_DEBUG, "CAppLooks: no icon theme has {} (the icon of {})", icon, appClass);
        return nullptr;
    }
    auto image = Zorbtoolkit::CPicture::load(*path, m_options.iconSize * m_scale);
    if (!image) {
        Log::log(LOG_WARN, "CAppLooks: cannot show {}, the icon of {}: {}", *path, appClass, image.error());
        return nullptr;
    }
    return *image;
}
