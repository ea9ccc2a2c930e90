// SPDX-License-Identifier: MIT
// The completion scripts made at build time, as the shells see them.
#include "config/Options.hpp"

#include <array>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace {
    std::string readFile(const std::string& path) {
        std::ifstream     in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Standard output of a bash run, with the generated script sourced first.
    std::string bash(const std::string& body) {
        const std::string script = std::string("source ") + COMPLETIONS_DIR + "/bash/zorbshutdown\n" + body;
        FILE*             pipe   = popen(("bash --norc --noprofile -c '" + script + "'").c_str(), "r");
        EXPECT_NE(pipe, nullptr);
        if (!pipe) return {};
        std::string           out;
        std::array<char, 512> buffer{};
        while (const size_t n = fread(buffer.data(), 1, buffer.size(), pipe))
            out.append(buffer.data(), n);
        EXPECT_EQ(pclose(pipe), 0) << out;
        return out;
    }

    // What completing the last word of `line` offers.
    std::string complete(const std::string& line) {
        return bash("COMP_WORDS=(" + line + "); COMP_CWORD=$((${#COMP_WORDS[@]}-1)); _zorbshutdown; echo \"${COMPREPLY[*]}\"");
    }

    TEST(Completions, BashRegistersTheFunctionAndOffersEveryOption) {
        EXPECT_EQ(bash("complete -p zorbshutdown"), "complete -F _zorbshutdown zorbshutdown\n");
        std::string all;
        for (const auto& o : Config::options())
            all += (all.empty() ? "--" : " --") + std::string(o.name);
        EXPECT_EQ(complete("zorbshutdown \"\""), all + "\n");
        EXPECT_EQ(complete("zorbshutdown --dry-run --fo"), "--force-after\n");
        EXPECT_EQ(complete("zorbshutdown --n"), "--no-exit --no-fork\n");
        // A value is never completed as an option; a file is completed as a file.
        EXPECT_EQ(complete("zorbshutdown --vt \"\""), "\n");
        EXPECT_EQ(complete("zorbshutdown -t --"), "\n");
        EXPECT_EQ(complete(std::string("zorbshutdown --config ") + COMPLETIONS_DIR + "/bash/zorbsh"),
                  std::string(COMPLETIONS_DIR) + "/bash/zorbshutdown\n");
    }

    TEST(Completions, ZshAndFishNameEveryOptionOfTheTable) {
        const auto zsh  = readFile(std::string(COMPLETIONS_DIR) + "/zsh/_zorbshutdown");
        const auto fish = readFile(std::string(COMPLETIONS_DIR) + "/fish/zorbshutdown.fish");
        ASSERT_TRUE(zsh.starts_with("#compdef zorbshutdown\n"));
        for (const auto& o : Config::options()) {
            SCOPED_TRACE(std::string(o.name));
            const std::string name(o.name);
            EXPECT_NE(zsh.find(o.abbrev.empty() ? "'--" + name + "[" : ",--" + name + "}'["), std::string::npos);
            EXPECT_NE(fish.find(" -l " + name + " "), std::string::npos);
        }
        EXPECT_NE(fish.find("complete -c zorbshutdown -s t -l top-label -x -d 'Set the text appearing on top (set to \"Shutting down...\" "
                            "by default)'"),
                  std::string::npos);
        EXPECT_NE(fish.find("-l session-file -r -F"), std::string::npos);
    }
} // namespace
