// SPDX-License-Identifier: MIT
#pragma once

#include "power/PowerAction.hpp"

#include <expected>
#include <string>

namespace Power {
    // Asks logind, before anything is closed, whether the action would be carried out now. The error is the
    // whole message to show: the session must then be left as it is.
    std::expected<void, std::string> checkBeforeClosing(eAction action);
    // Once the compositor was asked to exit: asks logind to carry the action out, on a connection of its
    // own. The error is the whole message to log, with logind's error name and message.
    std::expected<void, std::string> carryOut(eAction action);
}
