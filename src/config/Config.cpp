// SPDX-License-Identifier: MIT
#include "config/Config.hpp"
#include "config/Options.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <zorbutils/ScopeGuard.hpp>

namespace Config {
    namespace {
        // A config file is a few lines; anything larger is a mistake (or /dev/zero).
        constexpr size_t MAX_FILE_BYTES = 64 * 1024;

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
            if (!value.starts_with('"')) return std::string(value);
            if (value.size() < 2 || !value.ends_with('"')) return std::unexpected("a quoted value needs its closing \"");
            value = value.substr(1, value.size() - 2);
            std::string out;
            for (size_t i = 0; i < value.size(); ++i) {
                if (value[i] == '"') return std::unexpected("a \" inside a quoted value must be written \\\"");
                if (value[i] != '\\') {
                    out += value[i];
                    continue;
                }
                if (i + 1 == value.size() || (value[i + 1] != '"' && value[i + 1] != '\\'))
                    return std::unexpected("only \\\" and \\\\ may follow a \\ in a quoted value");
                out += value[++i];
            }
            return out;
        }

        std::expected<bool, std::string> parseBool(std::string_view value) {
            if (value == "true" || value == "yes") return true;
            if (value == "false" || value == "no") return false;
            return std::unexpected(fmt::format("expected true or false, got \"{}\"", value));
        }

        std::expected<int32_t, std::string> parseInt(std::string_view value, int32_t low, int32_t high) {
            int32_t     n     = 0;
            const char* begin = value.data();
            const char* end   = begin + value.size();
            if (begin != end && *begin == '+' && end - begin > 1 && begin[1] != '-') ++begin;
            const auto [ptr, ec] = std::from_chars(begin, end, n);
            if (value.empty() || ec != std::errc{} || ptr != end || n < low || n > high)
                return std::unexpected(low == INT32_MIN
                                           ? fmt::format("expected a whole number, got \"{}\"", value)
                                           : fmt::format("expected a whole number from {} to {}, got \"{}\"", low, high, value));
            return n;
        }

        std::optional<uint8_t> hexByte(std::string_view two) {
            uint8_t byte         = 0;
            const auto [ptr, ec] = std::from_chars(two.data(), two.data() + 2, byte, 16);
            if (ec != std::errc{} || ptr != two.data() + 2) return std::nullopt;
            return byte;
        }

        std::expected<SColor, std::string> parseColor(std::string_view value) {
            const auto bad = [&] { return std::unexpected(fmt::format("expected a colour #RRGGBB or #RRGGBBAA, got \"{}\"", value)); };
            if (!value.starts_with('#') || (value.size() != 7 && value.size() != 9)) return bad();
            uint8_t bytes[4] = {0, 0, 0, 0xFF};
            for (size_t i = 0; i + 1 < value.size(); i += 2) {
                const auto byte = hexByte(value.substr(1 + i, 2));
                if (!byte) return bad();
                bytes[i / 2] = *byte;
            }
            return SColor{bytes[0], bytes[1], bytes[2], bytes[3]};
        }

        std::expected<std::string, std::string> nonEmpty(std::string value) {
            if (value.empty()) return std::unexpected("the value must not be empty");
            return value;
        }

        // Stores one value under its key; the error says what is wrong with the value.
        std::expected<void, std::string> assign(SSettings& s, std::string_view key, const std::string& value) {
            const auto into = [](auto& field, auto parsed) -> std::expected<void, std::string> {
                if (!parsed) return std::unexpected(parsed.error());
                field = *parsed;
                return {};
            };
            if (key == "no-exit") return into(s.noExit, parseBool(value));
            if (key == "top-label") return into(s.topLabel, std::expected<std::string, std::string>(value));
            if (key == "post-cmd") return into(s.postCmd, std::expected<std::string, std::string>(value));
            if (key == "vt") return into(s.vt, parseInt(value, INT32_MIN, INT32_MAX));
            if (key == "force-after") return into(s.forceAfter, parseInt(value, FORCE_AFTER_MIN, FORCE_AFTER_MAX));
            if (key == "session-file") return into(s.sessionFile, nonEmpty(value));
            if (key == "font") return into(s.theme.font, nonEmpty(value));
            if (key == "background") return into(s.theme.background, parseColor(value));
            if (key == "text") return into(s.theme.text, parseColor(value));
            if (key == "frame") return into(s.theme.frame, parseColor(value));
            if (key == "button") return into(s.theme.button, parseColor(value));
            if (key == "button-hover") return into(s.theme.buttonHover, parseColor(value));
            return std::unexpected(fmt::format("unknown key \"{}\"", key));
        }
    } // namespace

    std::expected<SSettings, std::string> parseConfig(std::string_view text, std::string_view path) {
        SSettings                                  settings;
        std::map<std::string, size_t, std::less<>> seen; // key -> line it was first given on
        size_t                                     number = 0;
        while (!text.empty()) {
            ++number;
            const auto       end  = text.find('\n');
            std::string_view line = text.substr(0, end);
            text                  = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
            const auto fail       = [&](std::string_view what) { return std::unexpected(fmt::format("{}:{}: {}", path, number, what)); };

            if (line.ends_with('\r')) line.remove_suffix(1);
            if (line.find('\0') != std::string_view::npos) return fail("the line holds a NUL byte");
            line = trim(line);
            if (line.empty() || line.starts_with('#')) continue;

            const auto eq = line.find('=');
            if (eq == std::string_view::npos) return fail(fmt::format("expected \"key = value\", got \"{}\"", line));
            const auto key = trim(line.substr(0, eq));
            if (key.empty()) return fail("the key is missing before \"=\"");
            auto value = unquote(trim(line.substr(eq + 1)));
            if (!value) return fail(fmt::format("{}: {}", key, value.error()));
            if (const auto first = seen.find(key); first != seen.end())
                return fail(fmt::format("\"{}\" was already set on line {}", key, first->second));
            if (auto stored = assign(settings, key, *value); !stored)
                return fail(stored.error().starts_with("unknown key") ? stored.error() : fmt::format("{}: {}", key, stored.error()));
            seen.emplace(std::string(key), number);
        }
        return settings;
    }

    std::string defaultConfigPath() {
        const char* xdg  = std::getenv("XDG_CONFIG_HOME");
        const char* home = std::getenv("HOME");
        std::string user;
        // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules say.
        if (xdg && xdg[0] == '/')
            user = fmt::format("{}/zorbshutdown/config", xdg);
        else if (home && *home)
            user = fmt::format("{}/.config/zorbshutdown/config", home);
        struct stat st {};
        if (!user.empty() && (lstat(user.c_str(), &st) == 0 || errno != ENOENT)) return user;
        return "/etc/zorbshutdown/config";
    }

    std::expected<SSettings, std::string> readConfigFile(const std::string& path, bool mustExist) {
        const auto fail = [&](std::string_view what) { return std::unexpected(fmt::format("{}: {}", path, what)); };
        // Non-blocking, so that a FIFO named by mistake cannot hang the start.
        int fd = -1;
        do
            fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            if (errno == ENOENT && !mustExist) return SSettings{};
            return fail(strerror(errno));
        }
        Zorbutils::Utils::CScopeGuard closeFd([fd] { close(fd); });

        // Not only regular files: --config /dev/null is the usual way to say "none".
        struct stat st {};
        if (fstat(fd, &st) != 0) return fail(strerror(errno));
        if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > MAX_FILE_BYTES)
            return fail(fmt::format("larger than {} bytes", MAX_FILE_BYTES));

        std::string text;
        char        buffer[4096];
        for (;;) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(strerror(errno));
            if (n == 0) break;
            text.append(buffer, static_cast<size_t>(n));
            // The file may grow while we read it.
            if (text.size() > MAX_FILE_BYTES) return fail(fmt::format("larger than {} bytes", MAX_FILE_BYTES));
        }
        return parseConfig(text, path);
    }

    std::expected<void, std::string> applyArguments(SSettings& settings, const Zorbutils::CLI::CArgumentParser& parser) {
        if (parser.getBool("no-exit").value_or(false)) settings.noExit = true;
        if (const auto label = parser.getString("top-label")) settings.topLabel = std::string(*label);
        if (const auto cmd = parser.getString("post-cmd")) settings.postCmd = std::string(*cmd);
        if (const auto vt = parser.getInt("vt")) settings.vt = *vt;
        if (const auto file = parser.getString("session-file")) {
            if (file->empty()) return std::unexpected("option --session-file needs a file name");
            settings.sessionFile = std::string(*file);
        }
        if (const auto seconds = parser.getInt("force-after")) {
            if (*seconds < FORCE_AFTER_MIN || *seconds > FORCE_AFTER_MAX)
                return std::unexpected(
                    fmt::format("option --force-after needs a number from {} to {}, got {}", FORCE_AFTER_MIN, FORCE_AFTER_MAX, *seconds));
            settings.forceAfter = *seconds;
        }
        return {};
    }

    std::expected<SSettings, std::string> load(const Zorbutils::CLI::CArgumentParser& parser) {
        const auto named    = parser.getString("config");
        auto       settings = readConfigFile(named ? std::string(*named) : defaultConfigPath(), named.has_value());
        if (!settings) return std::unexpected(fmt::format("Failed reading config {}", settings.error()));
        if (auto applied = applyArguments(*settings, parser); !applied)
            return std::unexpected(fmt::format("Failed parsing arguments: {}", applied.error()));
        return settings;
    }
} // namespace Config
