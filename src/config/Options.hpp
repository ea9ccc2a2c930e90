// SPDX-License-Identifier: MIT
#pragma once

// The program's options, in one table: the command line, the config file and the shell completions
// are all made from it.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <zorbutils/ArgumentParser.hpp>

namespace Config {
    enum class eKind : uint8_t { BOOL, INT, STRING };

    // What a value is, for completion: a file name, a command, a number, or free text.
    enum class eValueHint : uint8_t { NONE, TEXT, COMMAND, NUMBER, FILE };

    struct SOption {
        std::string_view name;
        std::string_view abbrev; // empty: no short name
        eKind            kind;
        std::string_view description;
        eValueHint       hint;
    };

    // Every option, in the order they are registered and listed by --help.
    std::span<const SOption> options();

    // Registers one option on the parser with its kind.
    std::expected<void, std::string> registerOption(Zorbutils::CLI::CArgumentParser& parser, const SOption& option);

    // The virtual terminals the kernel has.
    inline constexpr int32_t VT_MIN = 1;
    inline constexpr int32_t VT_MAX = 63;

    inline constexpr int32_t FORCE_AFTER_MIN = 1;
    inline constexpr int32_t FORCE_AFTER_MAX = 86400;
} // namespace Config
