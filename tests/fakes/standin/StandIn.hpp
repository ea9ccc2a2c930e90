// SPDX-License-Identifier: MIT
#pragma once

#include "Scenario.hpp"

#include <string>
#include <sys/types.h>

namespace FakeKorvane {
    struct SStandInOptions {
        std::string runtimeDir; // XDG_RUNTIME_DIR; the instance lives in runtimeDir/zorb/<signature>
        std::string recordDir;  // empty: nothing is recorded and there is no control socket
        std::string appBinary;  // the helper app started for every scenario app
    };

    // Serves the scenario until an exit request, a signal or a scripted death; returns the exit status.
    int runStandIn(SScenario scenario, const SStandInOptions& options);

    // Reaps every orphan of the tree below it until the stand-in and all its apps are gone.
    int runSupervisor(pid_t standIn, const sigset_t& waitedSignals);
}
