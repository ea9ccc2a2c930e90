// SPDX-License-Identifier: MIT
// The completion scripts made at build time, run by the shells themselves: a command line, typed in a
// directory that holds "my file.conf", "my-dir/" and "other", and what each shell offers for its end.
#include "config/Options.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {
    using Offers = std::vector<std::string>;

    struct SRow {
        std::string line;
        Offers      expected;
    };

    Offers allLongOptions(std::string_view prefix = "") {
        Offers all;
        for (const auto& o : Config::options())
            all.push_back(std::string(prefix) + "--" + std::string(o.name));
        return all;
    }

    class Completions : public ::testing::Test {
    protected:
        void SetUp() override {
            char dir[] = "/tmp/completions.XXXXXX";
            ASSERT_NE(mkdtemp(dir), nullptr);
            m_dir = dir;
            std::ofstream(m_dir + "/my file.conf") << "";
            std::ofstream(m_dir + "/other") << "";
            ASSERT_EQ(mkdir((m_dir + "/my-dir").c_str(), 0700), 0);
        }
        void TearDown() override { ASSERT_EQ(std::system(("rm -rf " + m_dir).c_str()), 0); }

        // Standard output of `command` run by /bin/sh in the scratch directory, with LINE and SCRIPT in its
        // environment, one entry a line, sorted.
        Offers run(const std::string& command, const std::string& line, const std::string& script = "") {
            setenv("LINE", line.c_str(), 1);
            setenv("SCRIPT", script.c_str(), 1);
            FILE* pipe = popen(("cd '" + m_dir + "' && " + command).c_str(), "r");
            unsetenv("LINE");
            unsetenv("SCRIPT");
            EXPECT_NE(pipe, nullptr);
            if (!pipe) return {};
            std::string           out;
            std::array<char, 512> buffer{};
            while (const size_t n = fread(buffer.data(), 1, buffer.size(), pipe))
                out.append(buffer.data(), n);
            EXPECT_EQ(pclose(pipe), 0) << line << ": " << out;
            Offers             offers;
            std::string        entry;
            std::istringstream lines(out);
            while (std::getline(lines, entry))
                offers.push_back(entry);
            std::sort(offers.begin(), offers.end());
            return offers;
        }

        // COMPREPLY after the completion function ran on the words readline makes of LINE (blanks separate
        // words, "=" is a word of its own), with or without bash-completion loaded.
        Offers bash(const std::string& line, bool bashCompletion) {
            const std::string script = std::string(bashCompletion ? "source /usr/share/bash-completion/bash_completion; " : "") +
                                       "source " + COMPLETIONS_DIR +
                                       "/bash/zorbshutdown; "
                                       "read -ra COMP_WORDS <<<\"${LINE//=/ = }\"; [[ $LINE == *' ' ]] && COMP_WORDS+=(''); "
                                       "COMP_CWORD=$((${#COMP_WORDS[@]}-1)) COMP_LINE=$LINE COMP_POINT=${#LINE}; "
                                       "_zorbshutdown; for c in \"${COMPREPLY[@]}\"; do printf '%s\\n' \"$c\"; done";
            return run("bash --norc --noprofile -c \"$SCRIPT\"", line, script);
        }

        // The matches zsh's completion system adds, through a real interactive zsh on a pseudo-terminal.
        Offers zsh(const std::string& line) {
            return run(std::string("zsh -f ") + COMPLETE_ZSH + " " + COMPLETIONS_DIR + "/zsh \"$LINE\"", line);
        }

        // What `complete -C` prints, candidates only (`withDescriptions`: and their descriptions).
        Offers fish(const std::string& line, bool withDescriptions = false) {
            const std::string script = std::string("source ") + COMPLETIONS_DIR + "/fish/zorbshutdown.fish; complete -C \"$LINE\"";
            return run(std::string("fish --no-config -c \"$SCRIPT\"") + (withDescriptions ? "" : " | cut -f1"), line, script);
        }

        std::string m_dir;
    };

    TEST_F(Completions, Bash) {
        EXPECT_EQ(
            run("bash --norc --noprofile -c 'source " + std::string(COMPLETIONS_DIR) + "/bash/zorbshutdown; complete -p zorbshutdown'", ""),
            Offers{"complete -F _zorbshutdown zorbshutdown"});
        auto all = allLongOptions();
        std::sort(all.begin(), all.end());
        const std::vector<SRow> rows = {
            {"zorbshutdown ", all},
            {"zorbshutdown --dry-run --fo", {"--force-after"}},
            {"zorbshutdown --n", {"--no-exit", "--no-fork"}},
            // A value is never completed as an option.
            {"zorbshutdown --vt ", {}},
            {"zorbshutdown --vt=", {}},
            {"zorbshutdown -t --", {}},
            // File names whole, spaces included; after "=" too.
            {"zorbshutdown --config my", {"my file.conf", "my-dir"}},
            {"zorbshutdown --config=my", {"my file.conf", "my-dir"}},
            {"zorbshutdown --config=", {"my file.conf", "my-dir", "other"}},
            {"zorbshutdown -p true --session-file=o", {"other"}},
        };
        for (const bool bashCompletion : {true, false})
            for (const auto& row : rows)
                EXPECT_EQ(bash(row.line, bashCompletion), row.expected) << row.line << (bashCompletion ? "" : " (without bash-completion)");
        EXPECT_EQ(run("shellcheck -s bash " + std::string(COMPLETIONS_DIR) + "/bash/zorbshutdown && echo clean", ""), Offers{"clean"});
    }

    // zsh and fish over the same lines, each in its column: zsh inserts a file name quoted, as one word;
    // fish marks a directory.
    struct SShellRow {
        std::string           line;
        std::optional<Offers> zsh, fish; // none: not asked of that shell
    };

    class ShellCompletions : public Completions, public ::testing::WithParamInterface<std::string> {};

    TEST_P(ShellCompletions, OffersWhatTheLineAllows) {
        const bool zshShell = GetParam() == "zsh";
        auto       all      = allLongOptions();
        std::sort(all.begin(), all.end());
        const std::vector<SShellRow> rows = {
            {"zorbshutdown --", all, all},
            {"zorbshutdown --n", Offers{"--no-exit", "--no-fork"}, Offers{"--no-exit", "--no-fork"}},
            {"zorbshutdown --vt ", Offers{}, Offers{}},
            {"zorbshutdown --config my", Offers{"my-dir", "my\\ file.conf"}, Offers{"my file.conf", "my-dir/"}},
            {"zorbshutdown --config=my", Offers{"--config=my-dir", "--config=my\\ file.conf"},
             Offers{"--config=my file.conf", "--config=my-dir/"}},
            {"zorbshutdown --session-file=o", Offers{"--session-file=other"}, std::nullopt},
        };
        for (const auto& row : rows) {
            if (const auto& expected = zshShell ? row.zsh : row.fish) {
                EXPECT_EQ(zshShell ? zsh(row.line) : fish(row.line), *expected) << row.line;
            }
        }
        if (zshShell) return;
        // Descriptions with quotes come through whole.
        EXPECT_EQ(fish("zorbshutdown --top", true),
                  Offers{"--top-label\tSet the text appearing on top (set to \"Shutting down...\" by default)"});
    }

    INSTANTIATE_TEST_SUITE_P(, ShellCompletions, ::testing::Values("zsh", "fish"), [](const auto& info) { return info.param; });
} // namespace
