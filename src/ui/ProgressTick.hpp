// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <zorbtoolkit/Backend.hpp>
#include <zorbutils/Memory.hpp>

// One step of the wait, as the backend's timer calls it: the controller's progress, with the tick's count.
void progressTick(Zorbutils::Memory::CAtomicSharedPointer<Zorbtoolkit::CTimer> self, void* data);

// The runs that found apps since the last re-close; one count for the process, as the tick is one.
uint16_t& ticksSinceReclose();
