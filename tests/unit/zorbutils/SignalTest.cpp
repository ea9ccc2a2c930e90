// SPDX-License-Identifier: MIT
#include <zorbutils/Signal.hpp>

#include <gtest/gtest.h>
#include <memory>

using namespace Zorbutils;

TEST(Signal, ListenersLiveWhileTheirHandleIsHeld) {
    Signal::CSignalT<int> sig;
    int                   a = 0, s = 0;
    auto                  handle = sig.listen([&](int v) { a += v; });
    sig.listenStatic([&](int v) { s += v; });
    sig.emit(2);
    handle.reset();
    sig.emit(3);
    EXPECT_EQ(a, 2);
    EXPECT_EQ(s, 5);
    EXPECT_EQ(sig.listenerCount(), 1u);
}

TEST(Signal, HandlersMayChangeListenersDuringEmission) {
    Signal::CSignalT<>                              sig;
    Memory::CSharedPointer<Signal::CSignalListener> second, third;
    int                                             calls = 0;
    auto                                            first = sig.listen([&] {
        ++calls;
        if (!second) return;
        second.reset();                           // release a later listener of this round
        third = sig.listen([&] { calls += 10; }); // and add one: it runs from the next emission on
    });
    second                                                = sig.listen([&] { calls += 100; });
    sig.emit();
    EXPECT_EQ(calls, 1); // the released one is not called, though the round had already begun
    sig.emit();
    EXPECT_EQ(calls, 12);
}

TEST(Signal, ReleasingTheSignalMidEmissionCallsNoneOfItsLaterStaticListeners) {
    auto sig   = std::make_unique<Signal::CSignalT<>>();
    int  calls = 0;
    // Static listeners come first in a round; the first one ends the signal, as an output's removal
    // may end the object that owns it.
    sig->listenStatic([&] {
        ++calls;
        sig.reset();
    });
    sig->listenStatic([&] { calls += 10; });
    sig->emit();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(sig);
}
