// SPDX-License-Identifier: MIT
#pragma once

#include <zorbtoolkit/Window.hpp>
#include <zorbutils/Memory.hpp>

#include <string>
#include <utility>

namespace ZorbTest {
    // A layer surface over the whole output on the topmost layer, as the program's overlay is; callers add
    // what else they need before commence().
    inline Zorbutils::Memory::CSharedPointer<Zorbtoolkit::CWindowBuilder>
    fullscreenWindowBuilder(Zorbutils::Memory::CSharedPointer<Zorbtoolkit::IOutput> output, std::string appClass = "e2e") {
        return Zorbtoolkit::CWindowBuilder::begin()
            ->type(2)
            ->prefferedOutput(std::move(output))
            ->anchor(15)
            ->layer(3)
            ->preferredSize({0, 0})
            ->exclusiveZone(-1)
            ->appClass(std::move(appClass));
    }
}
