// SPDX-License-Identifier: MIT
#pragma once

#include "config/Config.hpp"

#include <optional>
#include <zorbtoolkit/Zorbtoolkit.hpp>

// The toolkit palette for the user's theme: the default one with the colours the theme sets; nullopt when it
// sets no colour, so the toolkit keeps its own.
std::optional<Zorbtoolkit::CPalette> themePalette(const Config::STheme& theme);
