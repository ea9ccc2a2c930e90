#include "ipc/KorvaneIPC.hpp"

#include <fmt/format.h>

namespace KorvaneIPC {

    std::string closeWindowRequest(std::string_view address, bool lua) {
        if (lua) return fmt::format("/dispatch kx.dsp.window.close({{ window = 'address:{}' }})", address);
        return fmt::format("/dispatch closewindow address:{}", address);
    }

    std::string_view exitRequest(bool lua) {
        return lua ? "/dispatch kx.dsp.exit()" : "/dispatch exit";
    }

    bool isDispatchOk(std::string_view reply) {
        return reply == "ok";
    }
} // namespace KorvaneIPC
