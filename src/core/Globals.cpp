// SPDX-License-Identifier: MIT
#include "core/Globals.hpp"
#include "core/Log.hpp"

// Defined together so that they are constructed in this order and destroyed in the reverse one.
Zorbutils::Memory::CSharedPointer<Zorbutils::CLI::CLogger> g_logger = Zorbutils::Memory::makeShared<Zorbutils::CLI::CLogger>();
Zorbutils::Memory::CSharedPointer<CUI>                     g_ui;
const std::vector<std::string>                             ignoredChildProcesses = {"Xwayland"};
