// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>
#include <zorbutils/Memory.hpp>

class CUI;

// The overlay controller; empty until start-up makes it.
extern Zorbutils::Memory::CSharedPointer<CUI> g_ui;

// Command names of compositor children that are never tracked.
extern const std::vector<std::string> ignoredChildProcesses;
