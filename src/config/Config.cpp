// SPDX-License-Identifier: MIT
#include "config/Config.hpp"
#include "config/Options.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <map>
#include <pwd.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <zorbutils/ScopeGuard.hpp>

using namespace Zorbutils;

namespace Config {
    namespace {
        // A config file is a few lines; anything larger is a mistake (or /dev/zero).
        constexpr size_t MAX_FILE_BYTES = 64 * 1024;

        // Strips spaces and tabs only; `parseConfig` takes care of line ends itself. The result is
        // a view into the caller's text and lives no longer than that.
        std::string_view trim(std::string_view text) {
            const auto blank = [](char c) { return c == ' ' || c == '\t'; };
            while (!text.empty() && blank(text.front()))
                text.remove_prefix(1);
            while (!text.empty() && blank(text.back()))
                text.remove_suffix(1);
            return text;
        }

        // A value in double quotes keeps its blanks; inside, \" and \\ stand for " and \.
        std::expected<std::string, std::string> unquote(std::string_view value) {
            // Without an opening quote the value is taken as it stands, backslashes and later
            // quotes included.
            if (!value.starts_with('"')) return std::string(value);
            // The size test catches a lone ", which both starts and ends with a quote and would
            // make the length below wrap around.
            if (value.size() < 2 || !value.ends_with('"')) return std::unexpected("a quoted value needs its closing \"");
            value = value.substr(1, value.size() - 2);
            std::string out;
            for (size_t i = 0; i < value.size(); ++i) {
                // Reached by values such as "a" "b", which begin and end with a quote but hold
                // more of them between.
                if (value[i] == '"') return std::unexpected("a \" inside a quoted value must be written \\\"");
                if (value[i] != '\\') {
                    out += value[i];
                    continue;
                }
                // A backslash as the last character means that the final quote was itself escaped,
                // as in "abc\", so the value was never closed.
                if (i + 1 == value.size() || (value[i + 1] != '"' && value[i + 1] != '\\'))
                    return std::unexpected("only \\\" and \\\\ may follow a \\ in a quoted value");
                // Steps over the escaped character as well, so it is not looked at again: "a\"b"
                // gives a"b.
                out += value[++i];
            }
            return out;
        }

        // The words are compared exactly, so True, on and 1 are errors rather than false.
        std::expected<bool, std::string> parseBool(std::string_view value) {
            if (value == "true" || value == "yes") return true;
            if (value == "false" || value == "no") return false;
            return std::unexpected(fmt::format("expected true or false, got \"{}\"", value));
        }

        std::expected<int32_t, std::string> parseInt(std::string_view value, int32_t low, int32_t high) {
            int32_t     n     = 0;
            const char* begin = value.data();
            const char* end   = begin + value.size();
            // from_chars takes no leading plus, so one is skipped by hand. "+-5" keeps its plus
            // and fails, where skipping it would read -5; a lone "+" fails as well.
            if (begin != end && *begin == '+' && end - begin > 1 && begin[1] != '-') ++begin;
            const auto [ptr, ec] = std::from_chars(begin, end, n);
            // Both bounds are allowed values. `ptr != end` refuses trailing text such as "7x", and
            // a number too large for int32_t arrives as an error in `ec`.
            if (value.empty() || ec != std::errc{} || ptr != end || n < low || n > high)
                return std::unexpected(fmt::format("expected a whole number from {} to {}, got \"{}\"", low, high, value));
            return n;
        }

        // `two` must hold two characters, as the length test in `parseColor` ensures. Both digits
        // must be consumed: "4g" parses as 4 but stops after one character and is refused. Upper
        // and lower case are both read.
        std::optional<uint8_t> hexByte(std::string_view two) {
            uint8_t byte         = 0;
            const auto [ptr, ec] = std::from_chars(two.data(), two.data() + 2, byte, 16);
            if (ec != std::errc{} || ptr != two.data() + 2) return std::nullopt;
            return byte;
        }

        std::expected<SColor, std::string> parseColor(std::string_view value) {
            const auto bad = [&] { return std::unexpected(fmt::format("expected a colour #RRGGBB or #RRGGBBAA, got \"{}\"", value)); };
            if (!value.starts_with('#') || (value.size() != 7 && value.size() != 9)) return bad();
            // Alpha starts out opaque and is replaced only by the eight-digit form.
            uint8_t bytes[4] = {0, 0, 0, 0xFF};
            // `i` counts digits after the #, two per byte. Seven characters give i = 0, 2, 4 and
            // nine add 6, so "#1E1E2E80" becomes 30, 30, 46, 128.
            for (size_t i = 0; i + 1 < value.size(); i += 2) {
                const auto byte = hexByte(value.substr(1 + i, 2));
                if (!byte) return bad();
                bytes[i / 2] = *byte;
            }
            return SColor{bytes[0], bytes[1], bytes[2], bytes[3]};
        }

        // `~/` at the start of a path is the home directory, as a shell would have it.
        std::expected<std::string, std::string> expandHome(std::string path) {
            // Other forms, a bare ~ or ~name/ among them, are returned unchanged.
            if (!path.starts_with("~/")) return path;
            const char* home = std::getenv("HOME");
            // An empty HOME counts as unset, since it would turn ~/x into /x; the user database is
            // asked instead.
            if (!home || !*home) {
                const passwd* user = getpwuid(getuid());
                home               = user ? user->pw_dir : nullptr;
            }
            if (!home || !*home) return std::unexpected(fmt::format("cannot tell the home directory for \"{}\"", path));
            // Drops only the tilde and keeps the slash: ~/x with HOME=/home/me gives /home/me/x.
            return fmt::format("{}{}", home, std::string_view(path).substr(1));
        }

        // The readers of the table: a value from the file's text, and the same value from the command line where
        // the key is also an option (nullopt: not given there). The command line's errors name the option.
        struct SBool {
            static std::expected<bool, std::string>                text(std::string_view value) { return parseBool(value); }
            static std::expected<std::optional<bool>, std::string> option(const CLI::CArgumentParser& p, std::string_view name) {
                // A flag can only switch a setting on. A flag that is false or absent yields
                // nullopt, so a true from the file is kept.
                if (p.getBool(name).value_or(false)) return true;
                return std::nullopt;
            }
        };

        struct SText {
            static std::expected<std::string, std::string>                text(std::string_view value) { return std::string(value); }
            static std::expected<std::optional<std::string>, std::string> option(const CLI::CArgumentParser& p, std::string_view name) {
                // Tests whether there is a value, not whether it is empty, so an empty string on
                // the command line replaces the text from the file.
                if (const auto value = p.getString(name)) return std::string(*value);
                return std::nullopt;
            }
        };

        struct SNonEmpty {
            static std::expected<std::string, std::string> text(std::string_view value) {
                if (value.empty()) return std::unexpected("the value must not be empty");
                return std::string(value);
            }
        };

        struct SPath {
            static std::expected<std::string, std::string> text(std::string_view value) {
                if (value.empty()) return std::unexpected("the value must not be empty");
                return expandHome(std::string(value));
            }
            static std::expected<std::optional<std::string>, std::string> option(const CLI::CArgumentParser& p, std::string_view name) {
                const auto value = p.getString(name);
                if (!value) return std::nullopt;
                // Checked here as well as in `text`, because here the message can name the option.
                if (value->empty()) return std::unexpected(fmt::format("option --{} needs a file name", name));
                // A shell may hand over --session-file=~/x with the tilde untouched, so it is
                // expanded here as in the file.
                return expandHome(std::string(*value));
            }
        };

        template <int32_t LOW, int32_t HIGH> struct SIntIn {
            static std::expected<int32_t, std::string>                text(std::string_view value) { return parseInt(value, LOW, HIGH); }
            static std::expected<std::optional<int32_t>, std::string> option(const CLI::CArgumentParser& p, std::string_view name) {
                const auto value = p.getInt(name);
                if (!value) return std::nullopt;
                // The parser has already made a number of it; what remains is the same inclusive
                // range that `text` enforces.
                if (*value < LOW || *value > HIGH)
                    return std::unexpected(fmt::format("option --{} needs a number from {} to {}, got {}", name, LOW, HIGH, *value));
                return *value;
            }
        };

        // Executable names, comma-separated; blanks around them and empty items go, so "" is none at all.
        struct SNameList {
            static std::expected<std::vector<std::string>, std::string> text(std::string_view value) {
                std::vector<std::string> names;
                while (!value.empty()) {
                    const auto comma = value.find(',');
                    // Without a comma `find` gives npos and substr takes all that is left. "foo,
                    // ,bar" gives foo and bar, in that order; repeated names are kept.
                    const auto name  = trim(value.substr(0, comma));
                    value            = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
                    if (name.empty()) continue;
                    // A slash anywhere fails the whole value instead of dropping the one name.
                    if (name.find('/') != std::string_view::npos)
                        return std::unexpected(fmt::format("\"{}\" is a path; name the executable's file alone", name));
                    names.emplace_back(name);
                }
                return names;
            }
        };

        // `then = power-off | reboot`; on the command line --power-off or --reboot, never both.
        struct SThen {
            static std::expected<Power::eAction, std::string> text(std::string_view value) {
                if (value == "power-off") return Power::eAction::POWER_OFF;
                if (value == "reboot") return Power::eAction::REBOOT;
                return std::unexpected(fmt::format("expected power-off or reboot, got \"{}\"", value));
            }
            // The key's name goes unused, since the choice is spread over two flags. With neither
            // given, the file's choice stands.
            static std::expected<std::optional<Power::eAction>, std::string> option(const CLI::CArgumentParser& p, std::string_view) {
                const bool off = p.getBool("power-off").value_or(false), reboot = p.getBool("reboot").value_or(false);
                if (off && reboot) return std::unexpected("options --power-off and --reboot exclude each other");
                if (off) return Power::eAction::POWER_OFF;
                if (reboot) return Power::eAction::REBOOT;
                return std::nullopt;
            }
        };

        struct SColorValue {
            static std::expected<SColor, std::string> text(std::string_view value) { return parseColor(value); }
        };

        // Declared without a body, so that only pointers to data members, matched below, can be
        // used; anything else fails to compile.
        template <typename> struct SMemberOf;
        template <typename C, typename T> struct SMemberOf<T C::*> {
            using Class = C;
            using Type  = T;
        };

        // The field a member pointer names, of the settings or of their theme.
        template <auto MEMBER> typename SMemberOf<decltype(MEMBER)>::Type& field(SSettings& s) {
            // The choice has to be made at compile time: a member of STheme cannot be applied to
            // SSettings, so the branch not taken must never be instantiated.
            if constexpr (std::is_same_v<typename SMemberOf<decltype(MEMBER)>::Class, STheme>)
                return s.theme.*MEMBER;
            else
                return s.*MEMBER;
        }

        using FromText   = std::expected<void, std::string> (*)(SSettings&, std::string_view);
        using FromOption = std::expected<void, std::string> (*)(SSettings&, const CLI::CArgumentParser&, std::string_view);

        // One row of KEYS. Reader and field are template arguments of plain functions, so rows of
        // different types share one struct and the table can be constexpr.
        struct SKey {
            std::string_view name; // in the file, and on the command line when `fromOption` is set (`then` reads two options)
            FromText         fromText;
            FromOption       fromOption;
        };

        // The field is written only after the reader has succeeded; a bad value leaves it as it
        // was.
        template <typename READER, auto MEMBER> std::expected<void, std::string> storeText(SSettings& s, std::string_view text) {
            auto value = READER::text(text);
            if (!value) return std::unexpected(value.error());
            field<MEMBER>(s) = std::move(*value);
            return {};
        }

        template <typename READER, auto MEMBER>
        std::expected<void, std::string> storeOption(SSettings& s, const CLI::CArgumentParser& p, std::string_view name) {
            // Two layers come back: the outer one tells of an error, the inner one whether the
            // option was given. An option not given leaves the field alone, which lets the file's
            // value or the default stand.
            auto value = READER::option(p, name);
            if (!value) return std::unexpected(value.error());
            if (*value) field<MEMBER>(s) = std::move(**value);
            return {};
        }

        // A key of the file that is also an option of the command line.
        template <typename READER, auto MEMBER> constexpr SKey option(std::string_view name) {
            return {name, &storeText<READER, MEMBER>, &storeOption<READER, MEMBER>};
        }

        // A key of the file only.
        template <typename READER, auto MEMBER> constexpr SKey fileOnly(std::string_view name) {
            // The null pointer makes `applyArguments` pass over the key. The reader then needs no
            // `option` function, and SNonEmpty, SNameList and SColorValue have none.
            return {name, &storeText<READER, MEMBER>, nullptr};
        }

        // Every key of the config file: its name, how its value is read, and the field it fills.
        constexpr std::array KEYS = {
            option<SBool, &SSettings::noExit>("no-exit"),
            option<SText, &SSettings::topLabel>("top-label"),
            option<SText, &SSettings::postCmd>("post-cmd"),
            option<SIntIn<VT_MIN, VT_MAX>, &SSettings::vt>("vt"),
            option<SIntIn<FORCE_AFTER_MIN, FORCE_AFTER_MAX>, &SSettings::forceAfter>("force-after"),
            option<SPath, &SSettings::sessionFile>("session-file"),
            option<SThen, &SSettings::then>("then"),
            fileOnly<SNameList, &SSettings::closeBySignal>("close-by-signal"),
            fileOnly<SNameList, &SSettings::closeWithJobs>("close-with-jobs"),
            fileOnly<SBool, &SSettings::icons>("icons"),
            fileOnly<SNonEmpty, &SSettings::iconTheme>("icon-theme"),
            fileOnly<SNonEmpty, &STheme::font>("font"),
            fileOnly<SColorValue, &STheme::background>("background"),
            fileOnly<SColorValue, &STheme::text>("text"),
            fileOnly<SColorValue, &STheme::frame>("frame"),
            fileOnly<SColorValue, &STheme::button>("button"),
            fileOnly<SColorValue, &STheme::buttonHover>("button-hover"),
        };

        // Names must match exactly. The pointer leads into the constant table, so it stays valid;
        // null means that there is no such key.
        const SKey* findKey(std::string_view name) {
            for (const auto& key : KEYS)
                if (key.name == name) return &key;
            return nullptr;
        }
    } // namespace

    // Starts from the defaults of SSettings and stops at the first error, returning no half-read
    // settings. `path` serves only the messages, which read path:line: what.
    std::expected<SSettings, std::string> parseConfig(std::string_view text, std::string_view path) {
        SSettings                                  settings;
        std::map<std::string, size_t, std::less<>> seen; // key -> line it was first given on
        // Some editors start a UTF-8 file with a byte-order mark.
        if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
        size_t number = 0;
        while (!text.empty()) {
            // Counted before anything can skip the line, so blank lines and comments count too and
            // the first line is 1.
            ++number;
            const auto       end  = text.find('\n');
            std::string_view line = text.substr(0, end);
            text                  = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
            const auto fail       = [&](std::string_view what) { return std::unexpected(fmt::format("{}:{}: {}", path, number, what)); };

            // For files with CRLF line ends. It must come before `trim`, which stops at a carriage
            // return and would leave the blanks before it.
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (line.find('\0') != std::string_view::npos) return fail("the line holds a NUL byte");
            line = trim(line);
            // Only a # that begins the line starts a comment. Later ones belong to the value, as
            // in text = #FFFFFF.
            if (line.empty() || line.starts_with('#')) continue;

            // The first = divides the line, so a value may contain more of them: post-cmd = A=1
            // run has the value A=1 run.
            const auto eq = line.find('=');
            if (eq == std::string_view::npos) return fail(fmt::format("expected \"key = value\", got \"{}\"", line));
            const auto key = trim(line.substr(0, eq));
            if (key.empty()) return fail("the key is missing before \"=\"");
            // Trimmed first and unquoted second, so blanks inside the quotes survive.
            auto value = unquote(trim(line.substr(eq + 1)));
            if (!value) return fail(fmt::format("{}: {}", key, value.error()));
            // A repeated key is an error instead of the last one winning. The lookup takes the
            // view directly, thanks to the map's std::less<>.
            if (const auto first = seen.find(key); first != seen.end())
                return fail(fmt::format("\"{}\" was already set on line {}", key, first->second));
            const SKey* known = findKey(key);
            if (!known) return fail(fmt::format("unknown key \"{}\"", key));
            if (auto stored = known->fromText(settings, *value); !stored) return fail(fmt::format("{}: {}", key, stored.error()));
            // Recorded only once the value is stored. The key is copied, as `key` is just a view
            // into the text.
            seen.emplace(std::string(key), number);
        }
        return settings;
    }

    std::string defaultConfigPath() {
        const auto exists = [](const std::string& path) {
            // Any failure other than ENOENT, such as EACCES on a directory above, counts as
            // present and ends the search here.
            struct stat st {};
            // Something there that cannot be read is still the file meant: its error is shown, not skipped.
            return lstat(path.c_str(), &st) == 0 || errno != ENOENT;
        };
        // Relative directories are ignored, as the XDG base directory rules say.
        const char* xdg  = std::getenv("XDG_CONFIG_HOME");
        const char* home = std::getenv("HOME");
        std::string user;
        // A relative XDG_CONFIG_HOME is treated like an unset one, so the search falls back to
        // HOME. With neither usable, `user` stays empty and only the system directories are tried.
        if (xdg && xdg[0] == '/')
            user = fmt::format("{}/zorbshutdown/config", xdg);
        else if (home && *home)
            user = fmt::format("{}/.config/zorbshutdown/config", home);
        if (!user.empty() && exists(user)) return user;

        const char*      dirs = std::getenv("XDG_CONFIG_DIRS");
        // An empty variable means the same as an unset one. The directories are tried from left to
        // right, and the first with a config wins.
        std::string_view list = dirs && *dirs ? dirs : "/etc/xdg";
        while (!list.empty()) {
            const auto colon = list.find(':');
            const auto dir   = list.substr(0, colon);
            list             = colon == std::string_view::npos ? std::string_view{} : list.substr(colon + 1);
            // Also passes over the empty items that doubled colons leave.
            if (!dir.starts_with('/')) continue;
            if (auto path = fmt::format("{}/zorbshutdown/config", dir); exists(path)) return path;
        }
        // The last resort is returned without looking whether it exists; `load` reads it with
        // `mustExist` false, so its absence just means the defaults.
        return "/etc/zorbshutdown/config";
    }

    // `mustExist` decides what a missing file means: an error for a path the user named, the
    // default settings for one found by the search.
    std::expected<SSettings, std::string> readConfigFile(const std::string& path, bool mustExist) {
        const auto fail = [&](std::string_view what) { return std::unexpected(fmt::format("{}: {}", path, what)); };
        // Non-blocking, so that a FIFO named by mistake cannot hang the start.
        int fd = -1;
        do
            fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            // Only absence is forgiven. A file that is there but cannot be opened fails in either
            // case.
            if (errno == ENOENT && !mustExist) return SSettings{};
            return fail(strerror(errno));
        }
        // Closes the descriptor on every return below, errors included.
        Zorbutils::Utils::CScopeGuard closeFd([fd] { close(fd); });

        // A regular file, or /dev/null for no settings at all; a FIFO or a device would read as whatever
        // happens to be in it.
        struct stat st {};
        if (fstat(fd, &st) != 0) return fail(strerror(errno));
        if (S_ISDIR(st.st_mode)) return fail(strerror(EISDIR));
        if (!S_ISREG(st.st_mode)) {
            struct stat null {};
            // Compared by device and inode instead of by name, so a link that leads to /dev/null
            // is recognised too.
            if (stat("/dev/null", &null) == 0 && st.st_dev == null.st_dev && st.st_ino == null.st_ino) return SSettings{};
            return fail("not a regular file");
        }
        // Refuses a big file before reading any of it; exactly 65536 bytes still pass.
        if (static_cast<uint64_t>(st.st_size) > MAX_FILE_BYTES) return fail(fmt::format("larger than {} bytes", MAX_FILE_BYTES));

        std::string text;
        char        buffer[4096];
        for (;;) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            // A signal interrupted the read before any data came, so it is simply repeated.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(strerror(errno));
            if (n == 0) break;
            text.append(buffer, static_cast<size_t>(n));
            // The file may grow while we read it.
            if (text.size() > MAX_FILE_BYTES) return fail(fmt::format("larger than {} bytes", MAX_FILE_BYTES));
        }
        return parseConfig(text, path);
    }

    // Overwrites only what the command line gives, so it has to run after the file is read. It
    // stops at the first error, when keys earlier in the table may already be stored.
    std::expected<void, std::string> applyArguments(SSettings& settings, const CLI::CArgumentParser& parser) {
        for (const auto& key : KEYS)
            if (key.fromOption)
                if (auto stored = key.fromOption(settings, parser, key.name); !stored) return stored;
        return {};
    }

    std::expected<SSettings, std::string> load(const CLI::CArgumentParser& parser) {
        const auto named    = parser.getString("config");
        // Naming a file with --config replaces the whole search and makes that file mandatory.
        auto       settings = readConfigFile(named ? std::string(*named) : defaultConfigPath(), named.has_value());
        // The inner message already begins with the path, and with the line number where a line is
        // at fault.
        if (!settings) return std::unexpected(fmt::format("Failed reading config {}", settings.error()));
        if (auto applied = applyArguments(*settings, parser); !applied)
            return std::unexpected(fmt::format("Failed parsing arguments: {}", applied.error()));
        return settings;
    }
} // namespace Config
