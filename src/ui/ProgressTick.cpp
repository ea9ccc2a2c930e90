// SPDX-License-Identifier: MIT
#include "ui/ProgressTick.hpp"
#include "core/Globals.hpp"
#include "core/Log.hpp"
#include "state/AppState.hpp"
#include "ui/UI.hpp"

uint16_t& ticksSinceReclose() {
    static uint16_t ticks = 0;
    return ticks;
}

void progressTick(Zorbutils::Memory::CAtomicSharedPointer<Zorbtoolkit::CTimer>, void*) {
    // The loop has ended (or is ending): nothing left to drive.
    if (!g_ui || !g_ui->backend || g_ui->exiting()) return;

    const auto state = getState();
    // While a power off's block inhibitors hold the end back, the overlay stays, showing them, and the
    // tick goes on until they are gone.
    if (state->apps.empty() || g_ui->finishWhenFree()) {
        g_ui->exit(true);
        if (g_ui->exiting()) return;
    }

    // A round starts every 31st tick, counted from the start of the one before, and goes on over as
    // many ticks as its budget needs; meanwhile the loop still draws and takes clicks and keys. While the
    // user is at the apps nobody is asked to close again: the count starts over when the list returns, and
    // what is left of a round is dropped.
    auto& ticks = ticksSinceReclose();
    if (g_ui->userAtTheApps()) {
        ticks = 0;
        if (state->reexitPending()) state->endReexit();
    } else if (ticks < RECLOSE_EVERY_TICKS)
        ++ticks;
    if (ticks >= RECLOSE_EVERY_TICKS && !state->reexitPending()) {
        Log::log(LOG_DEBUG, "Re-closing apps");
        ticks = 0;
        state->beginReexit();
    }
    if (state->reexitPending()) state->continueReexit(RECLOSE_PASS_BUDGET);

    // The overlays change where the view of the state as it is now differs from the one shown.
    (void)state->update();
    g_ui->refresh();

    // Built from the state as it is now, after the refresh.
    g_ui->reopenClosedOverlays();

    g_ui->timer = g_ui->backend->addTimer(PROGRESS_TICK_INTERVAL, progressTick, nullptr, false);
}
