// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Zorbutils::CLI {
    // Accepted syntax: --name, --name=value, --name value; -n value, -nvalue; "--" ends options.
    // Booleans take no value. Every error is a short text naming the offending argument.
    class CArgumentParser {
    public:
        // The first element counts as the program name, as in argv; parse() starts at the second.
        explicit CArgumentParser(std::vector<std::string> args);
        CArgumentParser(int argc, const char* const* argv);

        // An empty abbrev registers an option without a short form; any other must be a single
        // byte.
        std::expected<void, std::string> registerBoolOption(std::string_view name, std::string_view abbrev, std::string_view description);
        std::expected<void, std::string> registerIntOption(std::string_view name, std::string_view abbrev, std::string_view description);
        std::expected<void, std::string> registerStringOption(std::string_view name, std::string_view abbrev, std::string_view description);

        // Drops the values of an earlier call first, then stops at the first error; options read
        // before that error keep their values.
        std::expected<void, std::string> parse();

        // Each getter gives nullopt alike for an unknown name, an option of another kind and one
        // not given, so a flag reads as true or nullopt, never false.
        std::optional<bool>             getBool(std::string_view name) const;
        std::optional<int32_t>          getInt(std::string_view name) const;
        // The view points into the stored option, so a later parse() or registration may leave it
        // dangling.
        std::optional<std::string_view> getString(std::string_view name) const;

        // Header line, then one line per option in registration order. Descriptions wrap at maxWidth when given.
        std::string getDescription(std::string_view header, std::optional<size_t> maxWidth = std::nullopt) const;

    private:
        enum class eKind : uint8_t { BOOL, INT, STRING };

        // The value stays monostate until parse() meets the option, then holds the alternative
        // that matches its kind.
        struct SOption {
            std::string                                              name;
            std::string                                              abbrev;
            std::string                                              description;
            eKind                                                    kind;
            std::variant<std::monostate, bool, int32_t, std::string> value;
        };

        std::expected<void, std::string> registerOption(std::string_view name, std::string_view abbrev, std::string_view description,
                                                        eKind kind);
        // The pointer goes into m_options and may dangle after the next registration.
        SOption*                         findLong(std::string_view name);
        SOption*                         findShort(std::string_view abbrev);
        const SOption*                   find(std::string_view name) const;
        std::expected<void, std::string> assign(SOption& opt, std::string_view shownName, std::optional<std::string_view> value);

        std::vector<std::string> m_args;
        std::vector<SOption>     m_options;
    };
}
