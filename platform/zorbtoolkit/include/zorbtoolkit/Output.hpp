// SPDX-License-Identifier: MIT
#pragma once

#include <zorbutils/Math.hpp>
#include <zorbutils/Signal.hpp>

#include <cstdint>
#include <string>

namespace Zorbtoolkit {
    // One monitor as the compositor announces it. Announced (through IBackend::newOutput) only once its
    // name is known; `removed` fires once when the compositor withdraws it, before its objects go away.
    class IOutput {
    public:
        virtual ~IOutput() = default;

        virtual std::string name() const        = 0;
        virtual std::string description() const = 0;
        // Integer scale factor the compositor asks buffers on this output to be rendered at.
        virtual int32_t scale() const = 0;
        // Current mode in physical pixels, (0, 0) before the first mode event.
        virtual Zorbutils::Math::Vector2D modeSize() const = 0;

        Zorbutils::Signal::CSignalT<> removed;
    };
}
