// SPDX-License-Identifier: MIT
#include "config/Completions.hpp"
#include "config/Options.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace Config {
    namespace {
        // Inside single quotes only the quote itself needs care, in every one of the three shells.
        std::string singleQuoted(std::string_view text, std::string_view quoteEscape) {
            // `quoteEscape` is written in place of each quote. bash and zsh pass '\'' , which
            // closes the string, adds an escaped quote and opens it again, so it's becomes
            // 'it'\''s'. fish passes \' and gets 'it\'s'.
            std::string out = "'";
            for (const char c : text) {
                if (c == '\'')
                    out += quoteEscape;
                else
                    out += c;
            }
            return out + "'";
        }

        // Joins the options of one hint into the pattern of a bash `case` arm, such as -c|--config
        // for abbrev c and name config. Options of kind BOOL take no value and are left out. The
        // result is empty when no option matches, and callers must then drop the arm, since bash
        // accepts no arm without a pattern.
        std::string valueOptions(eValueHint hint) {
            std::string out;
            for (const auto& o : options()) {
                if (o.kind == eKind::BOOL || o.hint != hint) continue;
                if (!o.abbrev.empty()) out += fmt::format("{}-{}", out.empty() ? "" : "|", o.abbrev);
                out += fmt::format("{}--{}", out.empty() ? "" : "|", o.name);
            }
            return out;
        }

        // With bash-completion loaded, its helpers split --opt=value and complete and quote file names; without
        // it, the same by hand (readline makes the = a word of its own).
        std::string bash(std::string_view program) {
            const std::string fn  = fmt::format("_{}", program);
            // In this format string doubled braces stand for single ones in the script. The
            // fallback sees --opt=val as three words: with the cursor on val, `prev` is the = and
            // the option is two words back; with the cursor on the = itself, `prev` already is the
            // option and only `cur` must be emptied.
            std::string       out = fmt::format("# bash completion for {0}, made from its option table\n{1}() {{\n"
                                                      "    # shellcheck disable=SC2034 # words and cword are _init_completion's\n"
                                                      "    local cur prev words cword split=false\n"
                                                      "    if declare -F _init_completion >/dev/null; then\n"
                                                      "        _init_completion -s || return\n"
                                                      "    else\n"
                                                      "        cur=${{COMP_WORDS[COMP_CWORD]}} prev=${{COMP_WORDS[COMP_CWORD-1]}}\n"
                                                      "        if [[ $cur == = ]]; then\n"
                                                      "            cur='' split=true\n"
                                                      "        elif [[ $prev == = && $COMP_CWORD -ge 2 ]]; then\n"
                                                      "            prev=${{COMP_WORDS[COMP_CWORD-2]}} split=true\n"
                                                      "        fi\n"
                                                      "    fi\n"
                                                      "    case $prev in\n",
                                                program, fn);
            if (const auto files = valueOptions(eValueHint::FILE); !files.empty())
                out += fmt::format("        {})\n"
                                   "            if declare -F _filedir >/dev/null; then\n"
                                   "                _filedir\n"
                                   "            else\n"
                                   "                compopt -o filenames 2>/dev/null\n"
                                   "                mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n"
                                   "            fi\n"
                                   "            return ;;\n",
                                   files);
            // compgen -c offers command names for the word being typed; no helper of
            // bash-completion is needed here, so there is one form for both cases.
            if (const auto commands = valueOptions(eValueHint::COMMAND); !commands.empty())
                out += fmt::format("        {}) mapfile -t COMPREPLY < <(compgen -c -- \"$cur\"); return ;;\n", commands);
            std::string others;
            // These hints have nothing to offer. Their arm returns with no candidates, so that
            // option names are not suggested where a value belongs. Together with FILE and COMMAND
            // above they cover each hint in HINT_WORDS.
            for (const auto hint : {eValueHint::TEXT, eValueHint::NUMBER, eValueHint::NONE})
                if (const auto names = valueOptions(hint); !names.empty()) others += fmt::format("{}{}", others.empty() ? "" : "|", names);
            if (!others.empty()) out += fmt::format("        {}) return ;;\n", others);
            // Only long names are offered, separated by blanks as compgen -W expects; options
            // without a value belong here too.
            std::string all;
            for (const auto& o : options())
                all += fmt::format("{}--{}", all.empty() ? "" : " ", o.name);
            // `$split` holds the word true or false and is run as a command: after a = no option
            // name can follow, so the function ends there. The list is quoted to reach compgen as
            // one argument.
            out += fmt::format(
                "    esac\n    $split && return\n    mapfile -t COMPREPLY < <(compgen -W {} -- \"$cur\")\n}}\ncomplete -F {} {}\n",
                singleQuoted(all, "'\\''"), fn, program);
            return out;
        }

        // What each shell makes of an option's value: zsh's _arguments action, fish's flags.
        struct SHintWords {
            // The key that `hintWords` searches by; each hint has one row.
            eValueHint       hint;
            // Both are pasted directly behind what precedes them: the zsh text after the closing
            // bracket of the description, the fish text after the long name, hence its leading
            // blank.
            std::string_view zsh, fish;
        };
        // In zsh an action of a single blank asks for a value without offering matches. In fish -r
        // demands a value, -x demands one and offers no files, and -F brings files back although
        // the script turns them off for the whole command.
        constexpr std::array<SHintWords, 5> HINT_WORDS = {{
            {eValueHint::NONE, "", ""},
            {eValueHint::FILE, ":file:_files", " -r -F"},
            {eValueHint::COMMAND, ":command:_cmdstring", " -x -a '(__fish_complete_command)'"},
            {eValueHint::NUMBER, ":number: ", " -x"},
            {eValueHint::TEXT, ":text: ", " -x"},
        }};

        const SHintWords& hintWords(eValueHint hint) {
            // The result of the search is dereferenced untested, so a new hint needs its row in
            // HINT_WORDS before any option uses it.
            return *std::ranges::find(HINT_WORDS, hint, &SHintWords::hint);
        }

        // In an _arguments description brackets and backslashes are special.
        std::string zshDescription(std::string_view text) {
            std::string out;
            for (const char c : text) {
                // A bare ] would end the description early: "a [b]" is written as "a \[b\]".
                if (c == '[' || c == ']' || c == '\\') out += '\\';
                out += c;
            }
            return out;
        }

        std::string zsh(std::string_view program) {
            // With -s single-letter options may be stacked in one word. Each option below starts
            // by continuing the previous line with a backslash, so the last one needs no special
            // ending.
            std::string out = fmt::format("#compdef {0}\n# zsh completion for {0}, made from its option table\n_arguments -s", program);
            for (const auto& o : options()) {
                const std::string spec = fmt::format("[{}]{}", zshDescription(o.description), hintWords(o.hint).zsh);
                // A value follows in the next word or, after "=" or right after a short name, in the same one.
                const bool        value = o.kind != eKind::BOOL;
                const std::string lng   = fmt::format("--{}{}", o.name, value ? "=" : "");
                // With a short name the spec becomes '(-c --config)'{-c+,--config=}'[...]...'. The
                // braces stay outside the quotes so that zsh expands them into two specs, and the
                // list in parentheses stops offering either form once one of them is given.
                if (o.abbrev.empty())
                    out += fmt::format(" \\\n    {}", singleQuoted(lng + spec, "'\\''"));
                else
                    out += fmt::format(" \\\n    {}{{-{}{},{}}}{}", singleQuoted(fmt::format("(-{} --{})", o.abbrev, o.name), "'\\''"),
                                       o.abbrev, value ? "+" : "", lng, singleQuoted(spec, "'\\''"));
            }
            return out + "\n";
        }

        std::string fish(std::string_view program) {
            // The -f here turns file names off for the command as a whole; options that take a
            // file switch them on again through their hint.
            std::string out = fmt::format("# fish completion for {0}, made from its option table\ncomplete -c {0} -f\n", program);
            for (const auto& o : options()) {
                out += fmt::format("complete -c {}", program);
                if (!o.abbrev.empty()) out += fmt::format(" -s {}", o.abbrev);
                out += fmt::format(" -l {}", o.name);
                out += hintWords(o.hint).fish;
                // fish reads \' and \\ inside single quotes.
                std::string description;
                // Only backslashes are doubled here, before the quotes are escaped. The other way
                // round, the backslash put before a quote would be doubled too and the quote would
                // end the string.
                for (const char c : o.description) {
                    if (c == '\\') description += '\\';
                    description += c;
                }
                out += fmt::format(" -d {}\n", singleQuoted(description, "\\'"));
            }
            return out;
        }
    } // namespace

    // Shell names must match exactly. `program` goes unquoted into function names and commands of
    // the script, so it has to be a plain word.
    std::optional<std::string> completionScript(std::string_view shell, std::string_view program) {
        if (shell == "bash") return bash(program);
        if (shell == "zsh") return zsh(program);
        if (shell == "fish") return fish(program);
        return std::nullopt;
    }
} // namespace Config
