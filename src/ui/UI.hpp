#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>
#include <zorbtoolkit/Zorbtoolkit.hpp>
#include <zorbutils/Memory.hpp>
#include <zorbutils/Signal.hpp>

class CMonitorState;

// The overlay controller: owns the toolkit backend's loop and one overlay per output.
class CUI {
public:
    // False at once when the toolkit backend cannot be created; true after the loop has ended.
    bool run();
    void registerOutput(const Zorbutils::Memory::CSharedPointer<Zorbtoolkit::IOutput>& output);
    // Closes every overlay and queues the exit step; finish false abandons the shutdown.
    void exit(bool finish);
    // Arms one progress tick 150 ms ahead.
    void setTimer();
    // What the "Force quit" button does: kill every app, then finish the shutdown.
    void forceQuit();
    // "Force quit in N s" for the time left until forceQuitAt.
    std::string countdownText() const;

    bool                       noExit = false;
    std::optional<std::string> postCmd;
    std::string                topLabel;
    // Unattended shutdown: force quit at this time unless the apps are gone or the user cancelled.
    std::optional<std::chrono::steady_clock::time_point> forceQuitAt;
    // The user's theme; the toolkit's own looks without one.
    std::optional<Zorbtoolkit::CPalette>                                  palette;
    std::string                                                           fontFamily;
    Zorbutils::Memory::CSharedPointer<Zorbtoolkit::IBackend>              backend;
    Zorbutils::Memory::CAtomicSharedPointer<Zorbtoolkit::CTimer>          timer;
    Zorbutils::Memory::CAtomicSharedPointer<Zorbtoolkit::CTimer>          countdownTimer;
    std::vector<Zorbutils::Memory::CSharedPointer<CMonitorState>>         overlays;
    Zorbutils::Memory::CSharedPointer<Zorbutils::Signal::CSignalListener> newOutputListener;

private:
    void finishExit(bool finish);
    // Shows the seconds left on every overlay and arms itself for the next whole second.
    void countdownTick();
    int  secondsToForceQuit() const;
};
