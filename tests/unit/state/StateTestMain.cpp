// These tests send real signals and may run as root, where a fault that signals 0, -1 or a wrapped
// pid would reach every process of the machine. So, where the system allows it, each test process
// first moves into a pid namespace of its own, with its own /proc: such a fault then only reaches
// the test's own processes, and the test still sees it fail.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
    // True in the namespace's first process; false, with nothing changed, where namespaces are not allowed.
    bool enterPidNamespace() {
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) return false;
        const pid_t child = fork();
        if (child < 0) return false;
        if (child == 0) {
            // A time-out kill of the process ctest started must not leave the tests running.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // Process ids read from /proc must be the ones kill(2) understands in here.
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
                perror("mounting /proc for the test namespace");
                _exit(1);
            }
            return true;
        }
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (!enterPidNamespace()) fprintf(stderr, "note: no pid namespace allowed here; the tests run beside every other process\n");
    return RUN_ALL_TESTS();
}
