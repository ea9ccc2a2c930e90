// SPDX-License-Identifier: MIT
#pragma once

// The user's settings: the config file (`key = value` lines) under the command line, which wins.

#include "power/PowerAction.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <zorbutils/ArgumentParser.hpp>

namespace Config {
    // A colour as written in the file, #RRGGBB (opaque) or #RRGGBBAA.
    struct SColor {
        uint8_t r = 0, g = 0, b = 0, a = 0xFF;

        bool operator==(const SColor&) const = default;
    };

    // What the file may change of the overlay's looks; anything unset keeps the toolkit's default.
    struct STheme {
        std::optional<std::string> font; // a Pango font description: a family, perhaps a size
        std::optional<SColor>      background, text, frame, button, buttonHover;

        bool operator==(const STheme&) const = default;
    };

    // The options that the config file can also give, plus the theme.
    struct SSettings {
        bool                       noExit = false;
        std::optional<std::string> topLabel, postCmd, sessionFile;
        std::optional<int32_t>     vt, forceAfter;
        // What the machine does once the session has ended: `then` in the file, --power-off or --reboot.
        std::optional<Power::eAction> then;
        // Executables whose processes end by one SIGTERM instead of their windows' close requests;
        // unset keeps the program's own list.
        std::optional<std::vector<std::string>> closeBySignal;
        // Programs whose jobs do not hold their terminal open; unset keeps the program's own list.
        std::optional<std::vector<std::string>> closeWithJobs;
        // The rows' icons (names come from the desktop entries either way), and the icon theme to take them
        // from; unset: the user's.
        bool                       icons = true;
        std::optional<std::string> iconTheme;
        STheme                     theme;

        bool operator==(const SSettings&) const = default;
    };

    // Reads the lines of a config file. An error names the line: "<path>:<line>: <what>".
    std::expected<SSettings, std::string> parseConfig(std::string_view text, std::string_view path);

    // The file that is read when --config is not given, the first that exists of: $XDG_CONFIG_HOME/zorbshutdown/config
    // (by default ~/.config/...), zorbshutdown/config in each of $XDG_CONFIG_DIRS (by default /etc/xdg), and
    // /etc/zorbshutdown/config, which is the answer when none exists.
    std::string defaultConfigPath();

    // Reads and parses a file. A missing file gives the defaults unless `mustExist`, and so does /dev/null; a file
    // that cannot be read, is not a regular file (a directory, a FIFO) or is too large to be a config file is an error.
    std::expected<SSettings, std::string> readConfigFile(const std::string& path, bool mustExist);

    // The options the config file can give, where the parser has them, replace the file's values.
    // An out-of-range --vt or --force-after, an empty --session-file, or --power-off with --reboot, is an error.
    std::expected<void, std::string> applyArguments(SSettings& settings, const Zorbutils::CLI::CArgumentParser& parser);

    // The settings of this run: the file --config names (which must exist), else the default file, under
    // the command line. The error is the whole message to log.
    std::expected<SSettings, std::string> load(const Zorbutils::CLI::CArgumentParser& parser);
} // namespace Config
