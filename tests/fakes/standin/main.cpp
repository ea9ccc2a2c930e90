// SPDX-License-Identifier: MIT
// fake-korvane: a stand-in for the compositor, serving its IPC socket from a scenario file.
#include "StandIn.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <string_view>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {
    constexpr std::string_view USAGE = "usage: fake-korvane --scenario FILE [--record DIR] [--signature SIG] [--app PATH]\n"
                                       "Serves $XDG_RUNTIME_DIR/zorb/SIG/.socket.sock as the scenario says; see tests/fakes/README.md.\n";

    // The app binary is looked for beside this executable, whatever the working directory; if the
    // link cannot be read, the bare name is left.
    std::string defaultAppBinary() {
        std::error_code ec;
        const auto      self = std::filesystem::read_symlink("/proc/self/exe", ec);
        return ec ? std::string{"fake-app"} : (self.parent_path() / "fake-app").string();
    }
}

int main(int argc, char** argv) {
    // One socket per app: a scenario of more apps than the usual soft limit of 1024 needs the hard one.
    if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        // Raising the soft limit to the hard one needs no privilege. The result is ignored, so a
        // failure just leaves the old limit.
        setrlimit(RLIMIT_NOFILE, &files);
    }
    std::string                  scenarioPath, recordDir, signature;
    FakeKorvane::SStandInOptions options;
    // --app overrides FAKE_APP, which overrides the neighbouring binary. A FAKE_APP set to nothing
    // still counts as set.
    options.appBinary = getenv("FAKE_APP") ? getenv("FAKE_APP") : defaultAppBinary();
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            fmt::print("{}", USAGE);
            return 0;
        }
        // Past the help options each option takes a value, so a last argument such as a lone
        // "--record" ends with usage and status 2 before its name is looked at.
        if (i + 1 >= argc) {
            fmt::print(stderr, "{}", USAGE);
            return 2;
        }
        const std::string value = argv[++i];
        if (arg == "--scenario")
            scenarioPath = value;
        else if (arg == "--record")
            recordDir = value;
        else if (arg == "--signature")
            signature = value;
        else if (arg == "--app")
            options.appBinary = value;
        else {
            fmt::print(stderr, "fake-korvane: unknown option {}\n{}", arg, USAGE);
            return 2;
        }
    }
    if (scenarioPath.empty()) {
        fmt::print(stderr, "{}", USAGE);
        return 2;
    }
    auto scenario = FakeKorvane::loadScenario(scenarioPath);
    if (!scenario) {
        fmt::print(stderr, "fake-korvane: {}\n", scenario.error());
        return 2;
    }
    if (!signature.empty()) scenario->signature = signature;
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) {
        fmt::print(stderr, "fake-korvane: XDG_RUNTIME_DIR must be set\n");
        return 2;
    }
    options.runtimeDir = runtime;
    if (!recordDir.empty()) {
        std::error_code ec;
        options.recordDir = std::filesystem::absolute(recordDir, ec).string();
    }

    // This process only reaps: every detached app and every orphan below the stand-in is adopted
    // here, so no ended app lingers as a zombie that still answers kill(pid, 0).
    sigset_t waited, previous;
    sigemptyset(&waited);
    for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP})
        sigaddset(&waited, s);
    if (sigprocmask(SIG_BLOCK, &waited, &previous) != 0 || prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        fmt::print(stderr, "fake-korvane: supervisor set-up failed\n");
        return 2;
    }
    const pid_t standIn = fork();
    if (standIn < 0) {
        fmt::print(stderr, "fake-korvane: fork failed\n");
        return 2;
    }
    if (standIn == 0) {
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        return FakeKorvane::runStandIn(std::move(*scenario), options);
    }
    // Set after the fork, so only the parent is renamed. The name is 15 bytes, the most the kernel
    // keeps.
    prctl(PR_SET_NAME, "fake-supervisor");
    return FakeKorvane::runSupervisor(standIn, waited);
}
