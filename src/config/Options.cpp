// SPDX-License-Identifier: MIT
#include "config/Options.hpp"

#include <array>

namespace Config {
    namespace {
        using enum eKind;
        using enum eValueHint;

        // Registered, and listed by the help, in this order: the eight base options first, word for word.
        constexpr std::array OPTIONS = {
            SOption{"dry-run", "", BOOL, "Do not exit apps, only show UI", NONE},
            SOption{"no-exit", "", BOOL, "Do not exit korvane once apps close", NONE},
            SOption{"top-label", "t", STRING, "Set the text appearing on top (set to \"Shutting down...\" by default)", TEXT},
            SOption{"post-cmd", "p", STRING, "Set a command ran after all apps and Korvane shut down", COMMAND},
            SOption{"verbose", "", BOOL, "Enable more logging", NONE},
            SOption{"no-fork", "", BOOL, "Do not fork/daemonize (run in foreground)", NONE},
            SOption{"vt", "", INT, "Switch to VT N after Korvane exits (fixes NVIDIA+SDDM black screen)", NUMBER},
            SOption{"help", "h", BOOL, "Show the help menu", NONE},
            SOption{"version", "", BOOL, "Show the version and exit", NONE},
            SOption{"config", "", STRING, "Read settings from this file instead of the default config file", FILE},
            SOption{"force-after", "", INT, "Force quit after this many seconds (1 to 86400)", NUMBER},
            SOption{"session-file", "", STRING, "Write what was open to this JSON file before closing anything", FILE},
            SOption{"power-off", "", BOOL, "Power off once the session has ended (logind is asked first)", NONE},
            SOption{"reboot", "", BOOL, "Reboot once the session has ended (logind is asked first)", NONE},
        };
    } // namespace

    // The span views the constexpr table above, which has static storage, so it stays valid for
    // the whole run and callers may keep it. Reordering the table changes what every walker of
    // this span sees.
    std::span<const SOption> options() {
        return OPTIONS;
    }

    // Picks the parser call by kind and hands its result straight back, so an error from the
    // parser reaches the caller. "vt", for example, is INT with an empty abbreviation and goes to
    // registerIntOption("vt", "", ...). No range is given to the parser here; the limits are
    // separate constants in the header.
    std::expected<void, std::string> registerOption(Zorbutils::CLI::CArgumentParser& parser, const SOption& option) {
        switch (option.kind) {
        case BOOL:
            return parser.registerBoolOption(option.name, option.abbrev, option.description);
        case INT:
            return parser.registerIntOption(option.name, option.abbrev, option.description);
        case STRING:
            return parser.registerStringOption(option.name, option.abbrev, option.description);
        }
        // Each enumerator returns inside the switch, so this is reached only by a kind holding
        // some other value. Without it such a value would run off the end of a function that must
        // return something.
        return std::unexpected("unknown option kind");
    }
} // namespace Config
