#include <zorbutils/Signal.hpp>

#include <gtest/gtest.h>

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
    Memory::CSharedPointer<Signal::CSignalListener> second;
    int                                             calls = 0;
    auto                                            first = sig.listen([&] {
        ++calls;
        second.reset();                            // drop a listener mid-emission
        second = sig.listen([&] { calls += 10; }); // and add one: it runs from the next emission on
    });
    second                                                = sig.listen([&] { calls += 100; });
    sig.emit();
    EXPECT_EQ(calls, 101); // the dropped one was already collected for this round
    sig.emit();
    EXPECT_EQ(calls, 112);
}
