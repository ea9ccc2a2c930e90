// SPDX-License-Identifier: MIT
#pragma once

// A private system bus with our stand-in logind on it (fake-logind.py): where it listens, what it was
// asked, and the inhibitors a test takes and releases.

#include <ChildProcess.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ZorbTest {
    struct SFakeLogindOptions {
        bool                     logind   = true;  // false: the bus alone
        std::string              can      = "yes"; // CanPowerOff's and CanReboot's answer
        std::string              refuse   = {};    // "NAME:MESSAGE": PowerOff and Reboot fail with this error
        std::vector<std::string> sessions = {};    // "ID:UID:USER:SEAT:TTY"
    };

    // One call logind received: CLOCK_MONOTONIC seconds, the method, its arguments as Python prints them.
    struct SLogindCall {
        double      time = 0;
        std::string method;
        std::string args;
    };

    class CFakeLogind {
    public:
        static std::expected<std::unique_ptr<CFakeLogind>, std::string> start(const SFakeLogindOptions& options = {});
        ~CFakeLogind();

        // For DBUS_SYSTEM_BUS_ADDRESS.
        const std::string& address() const { return m_address; }
        std::string        environment() const { return "DBUS_SYSTEM_BUS_ADDRESS=" + m_address; }

        // Takes an inhibitor as logind would list it; its id, or nothing.
        std::optional<int> inhibit(const std::string& what, const std::string& who, const std::string& why, const std::string& mode);
        bool               release(int id);
        // The bus daemon ends (every connection to it breaks) and a new one listens at the same address, logind
        // on it again with the same inhibitors.
        bool restartBus();

        std::vector<SLogindCall> calls() const;
        std::vector<SLogindCall> callsOf(const std::string& method) const;
        bool                     waitForCall(const std::string& method, std::chrono::milliseconds timeout, size_t count = 1) const;

    private:
        CFakeLogind() = default;
        std::optional<std::string> ask(const std::string& line);

        std::string                    m_dir;
        std::string                    m_address;
        std::unique_ptr<CChildProcess> m_process;
    };
}
