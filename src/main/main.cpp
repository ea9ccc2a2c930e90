#include "config/Config.hpp"
#include "config/Options.hpp"
#include "core/Assert.hpp"
#include "core/Globals.hpp"
#include "core/Log.hpp"
#include "state/AppState.hpp"
#include "ui/Theme.hpp"
#include "ui/UI.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <zorbutils/ArgumentParser.hpp>
#include <zorbutils/Process.hpp>

using namespace Zorbutils;

static constexpr std::string_view VERSION           = ZORBSHUTDOWN_VERSION;
static constexpr std::string_view DEFAULT_TOP_LABEL = "Shutting down...";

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
    return std::nullopt;
}

int main(int argc, char** argv) {
    // --force-after counts from here.
    const auto started = std::chrono::steady_clock::now();

    // A vanished compositor socket or a closed terminal must give EPIPE, not end the program.
    signal(SIGPIPE, SIG_IGN);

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
        g_logger->log(LOG_ERR, settings.error());
        return 1;
    }

    if (parser.getBool("verbose").value_or(false)) g_logger->setLogLevel(LOG_TRACE);

    if (parser.getBool("dry-run").value_or(false)) getState()->dryRun = true;

    const char* signature = std::getenv("KORVANE_INSTANCE_SIGNATURE");
    if (!signature || !*signature) {
        g_logger->log(LOG_ERR, "Cannot run under a non-korvane environment");
        return 1;
    }

    if (auto status = detach(parser.getBool("no-fork").value_or(false))) return *status;

    getState()->sessionFile = settings->sessionFile;
    if (!getState()->init()) {
        g_logger->log(LOG_ERR, "Failed to init state");
        return 1;
    }

    g_ui             = Memory::makeShared<CUI>();
    g_ui->noExit     = settings->noExit || getState()->dryRun;
    g_ui->topLabel   = settings->topLabel.value_or(std::string(DEFAULT_TOP_LABEL));
    g_ui->postCmd    = settings->postCmd;
    g_ui->palette    = themePalette(settings->theme);
    g_ui->fontFamily = settings->theme.font.value_or("");
    if (settings->forceAfter) g_ui->forceQuitAt = started + std::chrono::seconds(*settings->forceAfter);
    const std::optional<int32_t> vt = settings->vt;

    g_ui->run();

    if (vt && *vt > 0 && !getState()->dryRun) {
        Log::log(LOG_DEBUG, "Switching to VT{}", *vt);
        OS::CProcess("/bin/sh", {"-c", fmt::format("sudo -n chvt {}", *vt)}).runAsync();
    }

    return 0;
}
