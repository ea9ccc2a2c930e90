// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Config {
    // The completion script of `program` for "bash", "zsh" or "fish", made from the option table;
    // nullopt for another shell.
    std::optional<std::string> completionScript(std::string_view shell, std::string_view program);
} // namespace Config
