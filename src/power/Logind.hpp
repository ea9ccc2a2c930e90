// SPDX-License-Identifier: MIT
#pragma once

// logind's Manager on the system bus, through sd-bus: the few calls a power off needs, each turned into plain
// data for PowerRules. No rule lives here.

#include "power/PowerRules.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct sd_bus;
struct sd_bus_slot;

namespace Power {
    // A failed exchange: logind's (or the bus's) error name and message, or, without a name, the system's
    // error text of a connection or a message that went wrong on our side.
    struct SBusError {
        std::string name;
        std::string message;

        std::string text() const;
    };

    class CLogind {
    public:
        using InhibitorsAnswer = std::expected<std::vector<SInhibitor>, SBusError>;

        // The system bus of DBUS_SYSTEM_BUS_ADDRESS, else the usual socket. Each call waits at most 5 s.
        static std::expected<std::unique_ptr<CLogind>, SBusError> connectSystem();
        // Where connectSystem connects, for messages.
        static std::string systemBusAddress();
        ~CLogind();
        CLogind(const CLogind&)            = delete;
        CLogind& operator=(const CLogind&) = delete;

        // CanPowerOff or CanReboot: "yes", "no", "challenge", "na".
        std::expected<std::string, SBusError> can(eAction action);
        // ListSessions, with each session's TTY (empty where that cannot be read).
        std::expected<std::vector<SSession>, SBusError>   sessions();
        std::expected<std::vector<SInhibitor>, SBusError> inhibitors();
        // PowerOff(false) or Reboot(false): logind asks for no password.
        std::expected<void, SBusError> act(eAction action);

        // Asks ListInhibitors without waiting; `done` runs from process() once the answer is in. False when
        // an answer is still awaited, or the call could not be sent.
        bool askInhibitors(std::function<void(InhibitorsAnswer)> done);
        bool awaitingInhibitors() const { return m_pending != nullptr; }
        // The connection's descriptor, readable when something arrived.
        int fd() const;
        // Handles whatever arrived (answers run their callbacks) and sends what is queued; false once the
        // connection is broken.
        bool process();

    private:
        explicit CLogind(sd_bus* bus) : m_bus(bus) {}
        // sd-bus's callbacks, which reach the members.
        friend struct SReplies;

        sd_bus*                               m_bus     = nullptr;
        sd_bus_slot*                          m_pending = nullptr;
        std::function<void(InhibitorsAnswer)> m_done;
    };
}
