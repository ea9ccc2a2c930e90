// SPDX-License-Identifier: MIT
// The command line: the input is the argument list with NUL between arguments, parsed against the
// program's eight options. The first byte also picks the help text's wrapping width.

#include "FuzzCheck.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <zorbutils/ArgumentParser.hpp>

using Zorbutils::CLI::CArgumentParser;

namespace {
    // Splits the input into arguments, parses them, and checks the parser against itself rather
    // than against a second parser. A successful parse is written out again by canonical(), a
    // fresh parser must read that back to the same result, and the first parser must give it once
    // more when run again. The help text is checked whether or not parsing succeeded. OPTIONS
    // drives the registration, the read-back and the expected help alike, and registration comes
    // before parsing.
    enum eKind { BOOL, INT, STRING };
    struct SOptionSpec {
        std::string_view name, abbrev, description;
        eKind            kind;
    };
    constexpr SOptionSpec OPTIONS[] = {
        {"dry-run", "", "Do not exit apps, only show UI", BOOL},
        {"no-exit", "", "Do not exit korvane once apps close", BOOL},
        {"top-label", "t", "Set the text appearing on top (set to \"Shutting down...\" by default)", STRING},
        {"post-cmd", "p", "Set a command ran after all apps and Korvane shut down", STRING},
        {"verbose", "", "Enable more logging", BOOL},
        {"no-fork", "", "Do not fork/daemonize (run in foreground)", BOOL},
        {"vt", "", "Switch to VT N after Korvane exits (fixes NVIDIA+SDDM black screen)", INT},
        {"help", "h", "Show the help menu", BOOL},
    };

    void registerAll(CArgumentParser& parser) {
        for (const auto& option : OPTIONS) {
            const auto registered = option.kind == BOOL  ? parser.registerBoolOption(option.name, option.abbrev, option.description)
                                    : option.kind == INT ? parser.registerIntOption(option.name, option.abbrev, option.description)
                                                         : parser.registerStringOption(option.name, option.abbrev, option.description);
            // The names and abbreviations in OPTIONS are distinct, so a refused registration is a
            // failure whatever the input was.
            FUZZ_CHECK(registered.has_value());
        }
    }

    // What a successful parse produced, as the canonical "--name=value" arguments that say the same.
    std::vector<std::string> canonical(const CArgumentParser& parser) {
        // The program name takes the first slot, as in the list built from the input. Options
        // follow in table order, not input order, so two results compare as plain vectors.
        std::vector<std::string> args{"zorbshutdown"};
        for (const auto& option : OPTIONS) {
            // Asking for the wrong type never yields a value.
            FUZZ_CHECK(!(option.kind != BOOL && parser.getBool(option.name)));
            FUZZ_CHECK(!(option.kind != INT && parser.getInt(option.name)));
            FUZZ_CHECK(!(option.kind != STRING && parser.getString(option.name)));
            if (option.kind == BOOL && parser.getBool(option.name)) {
                // A flag is either absent or true: the canonical form has no way to write a stored
                // false.
                FUZZ_CHECK(*parser.getBool(option.name));
                args.push_back(fmt::format("--{}", option.name));
            } else if (option.kind == INT && parser.getInt(option.name))
                args.push_back(fmt::format("--{}={}", option.name, *parser.getInt(option.name)));
            else if (option.kind == STRING && parser.getString(option.name))
                args.push_back(fmt::format("--{}={}", option.name, *parser.getString(option.name)));
        }
        return args;
    }

    // Wrapping trades blanks for newlines, so the count of all other characters has to be the same
    // at every width.
    size_t nonBlanks(std::string_view text) {
        size_t count = 0;
        for (const char c : text)
            count += c != ' ' && c != '\n';
        return count;
    }

    // Wrapping may move words to new lines but never drops or invents a character.
    void checkDescription(const CArgumentParser& parser, std::optional<size_t> width) {
        constexpr std::string_view HEADER = "zorbshutdown usage: zorbshutdown [arg [...]].";
        const std::string          help   = parser.getDescription(HEADER, width);
        FUZZ_CHECK(help.starts_with(HEADER));
        size_t expected = nonBlanks(HEADER) + nonBlanks("Options:");
        for (const auto& option : OPTIONS) {
            FUZZ_CHECK(help.find(fmt::format("--{}", option.name)) != std::string::npos);
            // Beyond the description, an option adds its dashes and name, 3 characters if it has
            // an abbreviation and 5 if it takes a value. For "help" that is 15 + 2 + 4 + 3 + 0 =
            // 24.
            expected +=
                nonBlanks(option.description) + 2 + option.name.size() + (option.abbrev.empty() ? 0 : 3) + (option.kind == BOOL ? 0 : 5);
        }
        FUZZ_CHECK(nonBlanks(help) == expected);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view   input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args{"zorbshutdown"};
    // The bound is inclusive so that a trailing NUL yields a last, empty argument: "a\0" gives "a"
    // and "". With no NUL left, end is the input's size and start moves past it, which ends the
    // loop.
    for (size_t start = 0; start <= input.size();) {
        const size_t end = std::min(input.find('\0', start), input.size());
        args.emplace_back(input.substr(start, end - start));
        start = end + 1;
    }
    // The loop adds one empty argument even for empty input; dropping it leaves a command line
    // with no arguments at all.
    if (input.empty()) args.pop_back();

    CArgumentParser parser(args);
    registerAll(parser);
    const auto parsed = parser.parse();
    if (!parsed)
        FUZZ_CHECK(!parsed.error().empty());
    else {
        // Saying the same thing the canonical way gives the same answers.
        const auto      again = canonical(parser);
        CArgumentParser reparsed(again);
        registerAll(reparsed);
        FUZZ_CHECK(reparsed.parse().has_value());
        FUZZ_CHECK(canonical(reparsed) == again);

        // Parsing is repeatable on the same object.
        FUZZ_CHECK(parser.parse().has_value());
        // Values left over from the first parse must neither pile up nor turn the second one into
        // an error.
        FUZZ_CHECK(canonical(parser) == again);
    }
    FUZZ_CHECK(!parser.getBool("no-such-option") && !parser.getInt("no-such-option") && !parser.getString("no-such-option"));

    checkDescription(parser, std::nullopt);
    // Widths from 0 to 255 are reached this way, including ones narrower than a single option
    // name.
    checkDescription(parser, size > 0 ? std::optional<size_t>(data[0]) : std::nullopt);
    return 0;
}
