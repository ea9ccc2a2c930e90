// SPDX-License-Identifier: MIT
// sway-run: runs one command inside a headless sway of its own, for the demo and the benchmark scripts.
// The session is the tests' CSwaySession, so scripts and tests start sway the same way.
//
//   sway-run [-o "OUTPUT CONFIG"]... [-n COUNT] -- COMMAND [ARGS...]
//
// -o adds an "output ..." line to the config (default: HEADLESS-1 at 1280x720); -n adds outputs until
// COUNT exist (headless sway starts with one; the others take their -o lines when created). COMMAND
// runs with WAYLAND_DISPLAY, SWAYSOCK, a private XDG_RUNTIME_DIR and ZORB_SWAY_DIR (the session's
// directory, sway.log inside) on top of our environment, keeps our terminal, and its exit status is
// ours; sway goes when it ends. Set ZORB_KEEP_SWAY_DIR to keep the directory.
#include "SwaySession.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>

using namespace ZorbTest;

namespace {
    constexpr int EXIT_USAGE = 2;
    constexpr int EXIT_SWAY  = 1;
    // As a shell says of a command it cannot run.
    constexpr int EXIT_NO_COMMAND = 127;

    struct SArguments {
        SSwayOptions             sway;
        size_t                   outputCount = 1;
        std::vector<std::string> command;
    };

    int usage(const char* why) {
        std::fprintf(stderr, "sway-run: %s\nusage: sway-run [-o \"OUTPUT CONFIG\"]... [-n COUNT] -- COMMAND [ARGS...]\n", why);
        return EXIT_USAGE;
    }

    std::optional<SArguments> parse(int argc, char** argv) {
        SArguments               args;
        std::vector<std::string> outputs;
        int                      i = 1;
        for (; i < argc; ++i) {
            const std::string_view arg = argv[i];
            if (arg == "--") break;
            if (i + 1 >= argc) return std::nullopt;
            const std::string_view value = argv[++i];
            if (arg == "-o")
                outputs.emplace_back(value);
            else if (arg == "-n") {
                const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), args.outputCount);
                if (ec != std::errc{} || end != value.data() + value.size() || args.outputCount < 1) return std::nullopt;
            } else
                return std::nullopt;
        }
        if (i + 1 >= argc) return std::nullopt;
        if (!outputs.empty()) args.sway.outputConfig = std::move(outputs);
        args.command.assign(argv + i + 1, argv + argc);
        return args;
    }

    // Waits for the command with the forwarded signals blocked, passing on those sent to us by a process;
    // SIGCHLD wakes us when it (or sway) ends. A terminal's Ctrl-C already reached the command (it shares
    // our process group); sending it again would interrupt the command's own clean-up.
    int waitForwarding(CChildProcess& command, const sigset_t& forwarded) {
        while (true) {
            if (const auto status = command.wait(std::chrono::milliseconds(0))) return *status;
            siginfo_t info{};
            const int sig = sigwaitinfo(&forwarded, &info);
            if (sig < 0 && errno == EINTR) continue;
            if (sig < 0) {
                std::fprintf(stderr, "sway-run: sigwaitinfo: %s\n", std::strerror(errno));
                return command.stop();
            }
            if (sig != SIGCHLD && info.si_code != SI_KERNEL) command.signal(sig);
        }
    }
}

int main(int argc, char** argv) {
    const auto args = parse(argc, argv);
    if (!args) return usage("bad arguments");

    // Blocked before anything starts, so none is lost; every child unblocks them for itself.
    sigset_t forwarded;
    sigemptyset(&forwarded);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD})
        sigaddset(&forwarded, sig);
    if (sigprocmask(SIG_BLOCK, &forwarded, nullptr) < 0) {
        std::fprintf(stderr, "sway-run: sigprocmask: %s\n", std::strerror(errno));
        return EXIT_SWAY;
    }

    auto session = CSwaySession::start(args->sway);
    if (!session) {
        std::fprintf(stderr, "sway-run: %s\n", session.error().c_str());
        return EXIT_SWAY;
    }
    while (true) {
        auto outputs = (*session)->outputs();
        if (!outputs) {
            std::fprintf(stderr, "sway-run: %s\n", outputs.error().c_str());
            return EXIT_SWAY;
        }
        if (outputs->size() >= args->outputCount) break;
        if (auto created = (*session)->createOutput(); !created) {
            std::fprintf(stderr, "sway-run: %s\n", created.error().c_str());
            return EXIT_SWAY;
        }
    }

    SSpawnOptions spawn;
    spawn.argv        = args->command;
    spawn.environment = (*session)->clientEnvironment({"ZORB_SWAY_DIR=" + (*session)->directory()});
    spawn.foreground  = true;
    auto command      = CChildProcess::spawn(spawn);
    if (!command) {
        std::fprintf(stderr, "sway-run: cannot start %s: %s\n", args->command[0].c_str(), command.error().c_str());
        return EXIT_NO_COMMAND;
    }
    return waitForwarding(**command, forwarded);
}
