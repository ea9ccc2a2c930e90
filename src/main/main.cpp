// SPDX-License-Identifier: MIT
#include "config/Config.hpp"
#include "config/Options.hpp"
#include "core/Assert.hpp"
#include "core/Globals.hpp"
#include "core/Log.hpp"
#include "core/StopSignals.hpp"
#include "desktop/LooksHelper.hpp"
#include "ipc/KorvaneIPC.hpp"
#include "looks/LookupProcess.hpp"
#include "power/Check.hpp"
#include "state/AppState.hpp"
#include "ui/Theme.hpp"
#include "ui/UI.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/ranges.h>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zorbutils/ArgumentParser.hpp>
#include <zorbutils/Process.hpp>

using namespace Zorbutils;

static constexpr std::string_view VERSION           = ZORBSHUTDOWN_VERSION;
static constexpr std::string_view DEFAULT_TOP_LABEL = "Shutting down...";

// A caller may read our standard output to its end (`x=$(zorbshutdown)`) and so wait for as long as a copy of
// it is open. Nothing is written there once detached; standard error stays for the log.
static void letGoOfStandardOutput() {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0)
        Log::log(LOG_WARN, "Can't let go of standard output (/dev/null: {}); a caller reading it waits until we end", strerror(errno));
    if (null >= 0) close(null);
}

// The result of detaching: keep going in this process, or leave main with a status.
static std::optional<int> detach(bool noFork) {
    if (noFork) {
        Log::log(LOG_DEBUG, "Skipping fork due to --no-fork option");
        signal(SIGHUP, SIG_IGN);
        return std::nullopt;
    }

    // Buffered output would otherwise be written once per process.
    std::fflush(nullptr);
    const pid_t first = fork();
    if (first < 0) return 1;
    if (first > 0) return 0;

    if (setsid() < 0) return 1;
    signal(SIGHUP, SIG_IGN);

    std::fflush(nullptr);
    const pid_t second = fork();
    if (second < 0) return 1;
    if (second > 0) return 0;

    // Commands we start later get the mask we were started with, not ours.
    OS::CProcess::setChildUmask(umask(0));
    letGoOfStandardOutput();
    return std::nullopt;
}

// Launchers may start us with standard streams closed. The next file opened would take the free number, and
// log lines meant for standard error would go into it: the display connection, a compositor socket.
static void reopenStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free number is this one, since those below are open. A directory opened for its path
        // only, should /dev/null be missing, fails every read and write just as harmlessly.
        int opened = open("/dev/null", O_RDWR);
        if (opened < 0) opened = open("/", O_PATH);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

// One pidfd per tracked process: a session of more processes than the usual soft limit of 1024 must
// not run out. The programs we start get the limit we were given.
static void raiseFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    const rlim_t given = limit.rlim_cur;
    limit.rlim_cur     = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        Log::log(LOG_DEBUG, "Can't raise the open file limit from {} to {}: {}", given, limit.rlim_max, strerror(errno));
        return;
    }
    OS::CProcess::setChildFileLimit(given);
}

// A signature that names no instance: which instances there are, so the user can tell a typo from a stale
// environment (a terminal left over from an earlier session).
static void reportUnknownInstance(std::string_view signature) {
    const auto dir = KorvaneIPC::getRuntimeDir();
    Log::log(LOG_ERR, "No running Korvane instance has the signature {} (KORVANE_INSTANCE_SIGNATURE): there is no {}/{}", signature, dir,
             signature);
    std::vector<std::string> running;
    for (const auto& instance : KorvaneIPC::getInstances())
        running.push_back(fmt::format("{}/{}", dir, instance.signature));
    if (running.empty())
        Log::log(LOG_ERR, "No Korvane instance runs in {}", dir);
    else
        Log::log(LOG_ERR, "Running Korvane instances: {}", fmt::join(running, ", "));
}

int main(int argc, char** argv) {
    // Started by ourselves to look up names and icons: its streams are the request and the replies.
    if (argc >= 1 && CLookupProcess::calledAsHelper(argv[0])) return LooksHelper::run();

    // Before anything opens a file.
    reopenStandardStreams();
    raiseFileLimit();

    // --force-after counts from here.
    const auto started = std::chrono::steady_clock::now();

    // A vanished compositor socket or a closed terminal must give EPIPE, not end the program.
    signal(SIGPIPE, SIG_IGN);
    // Nor may a log line stop it: run in the background of a terminal set to `stty tostop`, it would be
    // stopped at its first one, and a stopped program cannot be cancelled.
    signal(SIGTTOU, SIG_IGN);

    CLI::CArgumentParser parser(argc, argv);

    for (const auto& option : Config::options())
        ASSERT(Config::registerOption(parser, option));

    if (auto parsed = parser.parse(); !parsed) {
        Log::log(LOG_ERR, "Failed parsing arguments: {}", parsed.error());
        return 1;
    }

    if (parser.getBool("help").value_or(false)) {
        std::cout << parser.getDescription(fmt::format("zorbshutdown v{}", VERSION)) << "\n";
        return 0;
    }

    if (parser.getBool("version").value_or(false)) {
        std::cout << fmt::format("zorbshutdown v{}", VERSION) << "\n";
        return 0;
    }

    // Before anything is sent to the compositor, and before detaching, so the caller sees the error.
    const auto settings = Config::load(parser);
    if (!settings) {
        Log::log(LOG_ERR, settings.error());
        return 1;
    }

    if (parser.getBool("verbose").value_or(false)) g_logger->setLogLevel(LOG_TRACE);

    if (parser.getBool("dry-run").value_or(false)) getState()->dryRun = true;

    const char* signature = std::getenv("KORVANE_INSTANCE_SIGNATURE");
    if (!signature || !*signature) {
        Log::log(LOG_ERR, "Cannot run under a non-korvane environment");
        Log::log(LOG_ERR,
                 "KORVANE_INSTANCE_SIGNATURE is {}: start zorbshutdown from inside the Korvane session (a key binding, or a "
                 "terminal opened in it)",
                 signature ? "empty" : "not set");
        return 1;
    }

    if (!KorvaneIPC::instanceDirectoryExists(signature)) {
        reportUnknownInstance(signature);
        return 1;
    }

    // Before anything is closed, and before detaching, so the caller sees why nothing happens.
    if (settings->then)
        if (const auto ready = Power::checkBeforeClosing(*settings->then); !ready) {
            Log::log(LOG_ERR, ready.error());
            return 1;
        }

    // From here on SIGTERM and SIGINT wait for the overlay's loop, which treats them as Cancel; one sent during
    // start-up stays pending until then.
    StopSignals::block();

    if (auto status = detach(parser.getBool("no-fork").value_or(false))) return *status;

    // One program per compositor instance, dry runs included: a second one would ask every window
    // twice, stack a second overlay that Cancel does not end, and signal the first one's overlays.
    // Taken before anything is sent; held until we exit.
    const auto instanceLock = KorvaneIPC::lockInstance(signature);
    if (!instanceLock && instanceLock.error().held) {
        Log::log(LOG_WARN, "Another zorbshutdown is already running");
        // Not 0: with --no-fork a caller's `&& systemctl poweroff` would not wait for the one that runs.
        return 1;
    }
    if (!instanceLock)
        Log::log(LOG_WARN, "Can't take the instance lock on {}/{}: {}", KorvaneIPC::getRuntimeDir(), signature,
                 strerror(instanceLock.error().error));

    // The display before anything is sent: without an overlay the shutdown could be neither followed
    // nor cancelled, and a session half closed is worse than one left alone.
    auto backend = CUI::createBackend();
    if (!backend) {
        Log::log(LOG_ERR, "No overlay can be shown, so nothing was asked to close");
        return 1;
    }

    // Written before the first close request.
    getState()->sessionFile = settings->sessionFile;
    if (settings->closeBySignal) getState()->closeBySignal = *settings->closeBySignal;
    if (settings->closeWithJobs) getState()->closeWithJobs = *settings->closeWithJobs;
    // The overlay shows before the first close request goes; the controller sends them from its loop.
    getState()->firstRoundByLoop = true;
    if (!getState()->init()) {
        Log::log(LOG_ERR, "Failed to init state");
        return 1;
    }

    SUISettings ui{
        .noExit      = settings->noExit || getState()->dryRun,
        .postCmd     = settings->postCmd,
        .then        = settings->then,
        .topLabel    = settings->topLabel.value_or(std::string(DEFAULT_TOP_LABEL)),
        .forceQuitAt = std::nullopt,
        .palette     = themePalette(settings->theme),
        .font        = settings->theme.font.value_or(""),
        .icons       = settings->icons,
        .iconTheme   = settings->iconTheme.value_or(""),
    };
    if (settings->forceAfter) ui.forceQuitAt = started + std::chrono::seconds(*settings->forceAfter);
    g_ui                            = Memory::makeShared<CUI>(std::move(ui));
    const std::optional<int32_t> vt = settings->vt;

    g_ui->run(std::move(backend));

    // Without --no-fork nobody waits for this status; with it, a caller can tell a finished shutdown (0)
    // from a cancelled one (2) and from a failure (1).
    int        status = 0;
    const auto ending = g_ui->ending();
    if (!ending) {
        // Neither the user nor the countdown can act without the overlay: nothing more is done to anyone.
        Log::log(LOG_ERR,
                 "The display was lost{}: the shutdown stops unfinished, {} app(s) left as they are{} and the compositor not asked to exit",
                 settings->forceAfter ? " before the countdown's end" : "", getState()->apps.size(),
                 settings->forceAfter ? ", none force quit," : "");
        status = 1;
    } else if (*ending == ENDING_CANCEL)
        status = 2;

    // After the exit request and the post command; logind's refusal is the run's failure.
    if (settings->then && g_ui->exitRequested()) {
        if (const auto done = Power::carryOut(*settings->then); !done) {
            Log::log(LOG_ERR, done.error());
            status = 1;
        }
    }

    // A signal cancels the shutdown without leaving the session.
    if (vt && *vt > 0 && !getState()->dryRun && !g_ui->stopSignal()) {
        Log::log(LOG_DEBUG, "Switching to VT{}", *vt);
        OS::CProcess("/bin/sh", {"-c", fmt::format("sudo -n chvt {}", *vt)}).runAsync();
    }

    return status;
}
