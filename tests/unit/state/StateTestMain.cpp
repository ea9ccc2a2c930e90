// SPDX-License-Identifier: MIT
// These tests send real signals and may run as root, where a fault that signals 0, -1 or a wrapped
// pid would reach every process of the machine. So, where the system allows it, each test process
// first moves into a pid namespace of its own, with its own /proc: such a fault then only reaches
// the test's own processes, and the test still sees it fail.

#include "PidNamespace.hpp"

#include <cstdio>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (!StateTest::enterPidNamespace(true))
        fprintf(stderr, "note: no pid namespace allowed here; the tests run beside every other process\n");
    return RUN_ALL_TESTS();
}
