// SPDX-License-Identifier: MIT
#pragma once

#include <memory>

namespace Zorbutils::Memory {
    // Reference-counted owner; weak references do not keep the object alive.
    template <typename T> using CSharedPointer = std::shared_ptr<T>;
    template <typename T> using CWeakPointer   = std::weak_ptr<T>;
    // std::shared_ptr already counts atomically; the name documents intent at call sites.
    template <typename T> using CAtomicSharedPointer = std::shared_ptr<T>;

    template <typename T, typename... Args> CSharedPointer<T> makeShared(Args&&... args) {
        return std::make_shared<T>(std::forward<Args>(args)...);
    }
}
