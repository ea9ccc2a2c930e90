// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <zorbtoolkit/Zorbtoolkit.hpp>
#include <zorbutils/Memory.hpp>

inline constexpr auto PROGRESS_TICK_INTERVAL = std::chrono::milliseconds(150);
inline constexpr int  RECLOSE_EVERY_TICKS    = 31;
// How long one tick's share of a re-close round may keep the loop waiting on the compositor.
inline constexpr auto RECLOSE_PASS_BUDGET = std::chrono::milliseconds(50);

// One step of the wait: finish when nothing is left, else refresh, now and then re-close, re-arm.
void progressTick(Zorbutils::Memory::CAtomicSharedPointer<Zorbtoolkit::CTimer> self, void* data);

// The runs that found apps since the last re-close; one count for the process, as the tick is one.
uint16_t& ticksSinceReclose();
