// SPDX-License-Identifier: MIT
// These tests send real signals and may run as root, where a fault that signals 0, -1 or a wrapped
// pid would reach every process of the machine. So, where the system allows it, each test process
// first moves into a pid namespace of its own, with its own /proc: such a fault then only reaches
// the test's own processes, and the test still sees it fail.

#include "PidNamespace.hpp"
#include "desktop/LooksHelper.hpp"
#include "looks/LookupProcess.hpp"

#include <cstdio>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // The program's lookup helper is the program itself under another name; so is the tests'.
    if (argc >= 1 && CLookupProcess::calledAsHelper(argv[0])) return LooksHelper::run();
    testing::InitGoogleTest(&argc, argv);
    if (!StateTest::enterPidNamespace(true))
        fprintf(stderr, "note: no pid namespace allowed here; the tests run beside every other process\n");
    return RUN_ALL_TESTS();
}
