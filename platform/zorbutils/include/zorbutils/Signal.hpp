// SPDX-License-Identifier: MIT
#pragma once

#include "Memory.hpp"

#include <functional>
#include <vector>

namespace Zorbutils::Signal {
    // Handle returned by listen(); the handler stays registered while the handle is held.
    class CSignalListener {
    public:
        virtual ~CSignalListener() = default;
    };

    template <typename... Args> class CSignalT {
    public:
        using Handler = std::function<void(Args...)>;

        [[nodiscard]] Memory::CSharedPointer<CSignalListener> listen(Handler handler) {
            auto listener = Memory::makeShared<SListener>(std::move(handler));
            m_listeners.emplace_back(listener);
            return listener;
        }

        // The handler lives as long as the signal.
        void listenStatic(Handler handler) { m_static.emplace_back(Memory::makeShared<SListener>(std::move(handler))); }

        // Handlers may add or drop listeners, or release the signal's owner, while it is emitted. The
        // round's listeners are fixed when it starts but held weakly, each locked just before its call:
        // one released by an earlier handler (or with the signal, for the static ones) is not called.
        void emit(Args... args) {
            std::erase_if(m_listeners, [](const auto& weak) { return weak.expired(); });
            std::vector<Memory::CWeakPointer<SListener>> round;
            round.reserve(m_static.size() + m_listeners.size());
            round.insert(round.end(), m_static.begin(), m_static.end());
            round.insert(round.end(), m_listeners.begin(), m_listeners.end());
            for (const auto& weak : round)
                if (const auto listener = weak.lock()) listener->handler(args...);
        }

        size_t listenerCount() const {
            size_t n = m_static.size();
            for (const auto& weak : m_listeners)
                n += weak.expired() ? 0 : 1;
            return n;
        }

    private:
        struct SListener : CSignalListener {
            explicit SListener(Handler h) : handler(std::move(h)) {}
            Handler handler;
        };

        std::vector<Memory::CWeakPointer<SListener>>   m_listeners;
        std::vector<Memory::CSharedPointer<SListener>> m_static;
    };
}
