// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

namespace Power {
    // What the machine does once the session has ended.
    enum class eAction : uint8_t { POWER_OFF, REBOOT };
}
