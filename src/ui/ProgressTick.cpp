// SPDX-License-Identifier: MIT
#include "ui/ProgressTick.hpp"
#include "core/Globals.hpp"
#include "ui/UI.hpp"

// Carries a timer's tick to the controller, lending it by reference a count that outlives each
// one-shot timer.
uint16_t& ticksSinceReclose() {
    static uint16_t ticks = 0;
    return ticks;
}

// Without a controller the ticking stops, since progress() arms the next timer.
void progressTick(Zorbutils::Memory::CAtomicSharedPointer<Zorbtoolkit::CTimer>, void*) {
    if (g_ui) g_ui->progress(ticksSinceReclose());
}
