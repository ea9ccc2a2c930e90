#pragma once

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

    bool                                                                  noExit = false;
    std::optional<std::string>                                            postCmd;
    std::string                                                           topLabel;
    Zorbutils::Memory::CSharedPointer<Zorbtoolkit::IBackend>              backend;
    Zorbutils::Memory::CAtomicSharedPointer<Zorbtoolkit::CTimer>          timer;
    std::vector<Zorbutils::Memory::CSharedPointer<CMonitorState>>         overlays;
    Zorbutils::Memory::CSharedPointer<Zorbutils::Signal::CSignalListener> newOutputListener;
    // SIGTERM or SIGINT when one cancelled the shutdown, 0 otherwise.
    int stopSignal = 0;

private:
    void finishExit(bool finish);
    void onStopSignal(int fd);

    bool m_exitQueued = false;
};
