// SPDX-License-Identifier: MIT
// Build-time generator: writes the completion script of one shell, so the scripts follow the option table.
#include "config/Completions.hpp"

#include <cstdio>
#include <fstream>
#include <string_view>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s bash|zsh|fish OUTPUT\n", argc > 0 ? argv[0] : "zorbshutdown-completions");
        return 2;
    }
    const auto script = Config::completionScript(argv[1], "zorbshutdown");
    if (!script) {
        std::fprintf(stderr, "unknown shell \"%s\"\n", argv[1]);
        return 2;
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << *script;
    out.close();
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
