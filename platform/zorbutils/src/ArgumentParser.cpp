// SPDX-License-Identifier: MIT
#include <zorbutils/ArgumentParser.hpp>

#include <charconv>
#include <fmt/format.h>

namespace Zorbutils::CLI {
    // Turns a program's argument list into typed option values, driven by a table of options
    // registered beforehand. Registration fills the table and refuses names the parser could not
    // tell apart; parse() then walks the arguments, looks each one up by long or short name and
    // has assign() convert and store its value in the table entry. The getters and the help text
    // read the same table, so options must be registered before parse(), and values are there only
    // after it. Errors come back as text in std::expected.
    CArgumentParser::CArgumentParser(std::vector<std::string> args) : m_args(std::move(args)) {}

    CArgumentParser::CArgumentParser(int argc, const char* const* argv) {
        // Stops at a null entry even before argc is reached, and takes a null argv as an empty
        // list.
        for (int i = 0; i < argc && argv && argv[i]; ++i)
            m_args.emplace_back(argv[i]);
    }

    std::expected<void, std::string> CArgumentParser::registerBoolOption(std::string_view name, std::string_view abbrev,
                                                                         std::string_view description) {
        return registerOption(name, abbrev, description, eKind::BOOL);
    }

    std::expected<void, std::string> CArgumentParser::registerIntOption(std::string_view name, std::string_view abbrev,
                                                                        std::string_view description) {
        return registerOption(name, abbrev, description, eKind::INT);
    }

    std::expected<void, std::string> CArgumentParser::registerStringOption(std::string_view name, std::string_view abbrev,
                                                                           std::string_view description) {
        return registerOption(name, abbrev, description, eKind::STRING);
    }

    // The one place where options enter the table; all checks come before the push, so a refused
    // option leaves the table as it was.
    std::expected<void, std::string> CArgumentParser::registerOption(std::string_view name, std::string_view abbrev,
                                                                     std::string_view description, eKind kind) {
        // parse() cuts a long argument at its first '=', so a name holding one could never be
        // matched.
        if (name.empty() || name.starts_with('-') || name.find('=') != std::string_view::npos)
            return std::unexpected(fmt::format("invalid option name \"{}\"", name));
        // A short name of "-" would be written "--", which parse() reads as the end of the
        // options.
        if (abbrev.size() > 1 || abbrev == "-")
            return std::unexpected(fmt::format("invalid short name \"{}\" for option --{}", abbrev, name));
        if (findLong(name)) return std::unexpected(fmt::format("option --{} registered twice", name));
        // An empty short name means none, so several options may have it without counting as
        // duplicates.
        if (!abbrev.empty() && findShort(abbrev)) return std::unexpected(fmt::format("short name -{} registered twice", abbrev));
        m_options.push_back(SOption{std::string(name), std::string(abbrev), std::string(description), kind, {}});
        return {};
    }

    CArgumentParser::SOption* CArgumentParser::findLong(std::string_view name) {
        for (auto& o : m_options)
            if (o.name == name) return &o;
        return nullptr;
    }

    CArgumentParser::SOption* CArgumentParser::findShort(std::string_view abbrev) {
        for (auto& o : m_options)
            if (!o.abbrev.empty() && o.abbrev == abbrev) return &o;
        return nullptr;
    }

    const CArgumentParser::SOption* CArgumentParser::find(std::string_view name) const {
        for (const auto& o : m_options)
            if (o.name == name) return &o;
        return nullptr;
    }

    // Converts by the option's kind and stores only on success. A missing value (nullopt) differs
    // from an empty one: "--name=" stores an empty string for a string option, but is refused for
    // a number.
    std::expected<void, std::string> CArgumentParser::assign(SOption& opt, std::string_view shownName,
                                                             std::optional<std::string_view> value) {
        switch (opt.kind) {
        case eKind::BOOL:
            if (value) return std::unexpected(fmt::format("option {} takes no value", shownName));
            opt.value = true;
            return {};
        case eKind::STRING:
            if (!value) return std::unexpected(fmt::format("option {} needs a value", shownName));
            opt.value = std::string(*value);
            return {};
        case eKind::INT: {
            if (!value) return std::unexpected(fmt::format("option {} needs a value", shownName));
            int32_t     n     = 0;
            const char* begin = value->data();
            const char* end   = begin + value->size();
            // from_chars rejects "+" but we accept it, as people write "+3" for a positive number.
            if (begin != end && *begin == '+' && end - begin > 1 && begin[1] != '-') ++begin;
            // Three checks together demand a whole int32_t: "12x" stops before the end,
            // "3000000000" is out of range, and empty text has no digits. "+-3" fails too, since
            // its plus is not skipped above.
            auto [ptr, ec] = std::from_chars(begin, end, n);
            if (value->empty() || ec != std::errc{} || ptr != end)
                return std::unexpected(fmt::format("option {} needs a whole number, got \"{}\"", shownName, *value));
            opt.value = n;
            return {};
        }
        }
        return {};
    }

    // Each turn handles one option and, where it takes a separate value, the argument after it.
    // The string views point into m_args, which does not change during the loop.
    std::expected<void, std::string> CArgumentParser::parse() {
        // Clearing allows a repeated parse(); without it, values left from the last call would be
        // reported as given twice.
        for (auto& o : m_options)
            o.value = std::monostate{};

        for (size_t i = 1; i < m_args.size(); ++i) {
            const std::string_view arg = m_args[i];

            if (arg == "--") {
                // There are no positional arguments, so "--" is accepted only as the last
                // argument.
                if (i + 1 < m_args.size()) return std::unexpected(fmt::format("unexpected argument \"{}\"", m_args[i + 1]));
                break;
            }

            SOption*                        opt = nullptr;
            std::string                     shown;
            std::optional<std::string_view> inlineValue;

            if (arg.starts_with("--")) {
                std::string_view body = arg.substr(2);
                // Only the first '=' separates: "--define=a=b" gives the name "define" and the
                // value "a=b".
                if (auto eq = body.find('='); eq != std::string_view::npos) {
                    inlineValue = body.substr(eq + 1);
                    body        = body.substr(0, eq);
                }
                shown = fmt::format("--{}", body);
                opt   = findLong(body);
            } else if (arg.size() >= 2 && arg[0] == '-') {
                shown = fmt::format("-{}", arg.substr(1, 1));
                opt   = findShort(arg.substr(1, 1));
                // All that follows the short letter is its value, so flags cannot be bundled: with
                // a flag v, "-vx" fails in assign() as a flag given a value. An '=' is kept too:
                // "-n=5" yields "=5".
                if (arg.size() > 2) inlineValue = arg.substr(2);
            } else
                return std::unexpected(fmt::format("unexpected argument \"{}\"", arg));

            // A long option is named without its value, a short one as typed, since "-xfoo" may be
            // a mistyped long name.
            if (!opt) return std::unexpected(fmt::format("unknown option {}", arg.starts_with("--") ? shown : std::string(arg)));
            // A value already set in this run marks a repeat, even if both values are equal.
            if (!std::holds_alternative<std::monostate>(opt->value)) return std::unexpected(fmt::format("option {} given twice", shown));

            std::optional<std::string_view> value = inlineValue;
            if (!value && opt->kind != eKind::BOOL) {
                if (i + 1 >= m_args.size()) return std::unexpected(fmt::format("option {} needs a value", shown));
                // The next argument is taken whatever it looks like, which lets "--offset -3"
                // work; it also means "--name --other" stores "--other" as the value. The
                // increment keeps it from being read as an option.
                value = m_args[++i];
            }

            if (auto r = assign(*opt, shown, value); !r) return r;
        }
        return {};
    }

    std::optional<bool> CArgumentParser::getBool(std::string_view name) const {
        const auto* o = find(name);
        if (!o || !std::holds_alternative<bool>(o->value)) return std::nullopt;
        return std::get<bool>(o->value);
    }

    std::optional<int32_t> CArgumentParser::getInt(std::string_view name) const {
        const auto* o = find(name);
        if (!o || !std::holds_alternative<int32_t>(o->value)) return std::nullopt;
        return std::get<int32_t>(o->value);
    }

    // Gives a view rather than a copy; an option given with an empty value yields an empty view,
    // not nullopt.
    std::optional<std::string_view> CArgumentParser::getString(std::string_view name) const {
        const auto* o = find(name);
        if (!o || !std::holds_alternative<std::string>(o->value)) return std::nullopt;
        return std::string_view(std::get<std::string>(o->value));
    }

    // Splits text into lines of at most width characters, breaking at blanks where possible.
    static std::vector<std::string_view> wrap(std::string_view text, std::optional<size_t> width) {
        std::vector<std::string_view> lines;
        // Even empty text yields one line, so the caller may use front() unchecked.
        if (!width || *width == 0 || text.size() <= *width) {
            lines.push_back(text);
            return lines;
        }
        while (text.size() > *width) {
            // The search includes index width, as a blank there still leaves a full line: "one two
            // three" at width 7 gives "one two" and "three".
            size_t cut = text.rfind(' ', *width);
            // With no blank to break at, or only one at the very front, the word is split at the
            // width, so each turn removes at least one character.
            if (cut == std::string_view::npos || cut == 0) cut = *width;
            lines.push_back(text.substr(0, cut));
            text = text.substr(cut);
            while (text.starts_with(' '))
                text.remove_prefix(1);
        }
        if (!text.empty()) lines.push_back(text);
        return lines;
    }

    // Works in two passes: the first builds the option column and finds its widest entry, the
    // second pads to that width and adds the wrapped descriptions.
    std::string CArgumentParser::getDescription(std::string_view header, std::optional<size_t> maxWidth) const {
        std::vector<std::string> left;
        size_t                   column = 0;
        for (const auto& o : m_options) {
            const char* meta = o.kind == eKind::BOOL ? "" : (o.kind == eKind::INT ? " <int>" : " <str>");
            // Four blanks stand in for "-x, ", so long names line up with or without a short one.
            left.push_back(o.abbrev.empty() ? fmt::format("    --{}{}", o.name, meta) : fmt::format("-{}, --{}{}", o.abbrev, o.name, meta));
            column = std::max(column, left.back().size());
        }

        std::string out      = fmt::format("{}\nOptions:", header);
        // With maxWidth 40 and a column of 14, descriptions get 40 - 14 - 6 = 20 characters. The
        // comparison comes first because the unsigned subtraction would wrap around.
        const auto descWidth = maxWidth && *maxWidth > column + 6 ? std::optional<size_t>(*maxWidth - column - 6) : std::optional<size_t>{};
        for (size_t i = 0; i < m_options.size(); ++i) {
            // A maxWidth too small for the column falls back to a width of 1, while no maxWidth at
            // all leaves descriptions unwrapped.
            const auto lines = wrap(m_options[i].description, maxWidth ? descWidth.value_or(1) : descWidth);
            out += fmt::format("\n  {:<{}}  {}", left[i], column, lines.front());
            for (size_t l = 1; l < lines.size(); ++l)
                out += fmt::format("\n  {:<{}}  {}", "", column, lines[l]);
        }
        return out;
    }
}
