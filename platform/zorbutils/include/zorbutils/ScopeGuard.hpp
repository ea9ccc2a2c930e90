// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <utility>

namespace Zorbutils::Utils {
    // Calls its action when destroyed, on every way out of the scope.
    class CScopeGuard {
    public:
        explicit CScopeGuard(std::function<void()> action) : m_action(std::move(action)) {}
        ~CScopeGuard() {
            if (m_action) m_action();
        }

        CScopeGuard(const CScopeGuard&)            = delete;
        CScopeGuard& operator=(const CScopeGuard&) = delete;

    private:
        std::function<void()> m_action;
    };
}
