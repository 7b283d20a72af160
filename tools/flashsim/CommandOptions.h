// The options only some commands take (kCommandOptions): each command's app
// parses all of them, so that one given to a command that does not use it is
// named as such, and shows only its own.
#pragma once

#include <CLI/CLI.hpp>

#include "tools/flashsim/CommandLine.h"

namespace flashsim {

void AddMemoryFlag(CLI::App& command, CommandLine& line);
void AddVerifyAllFlag(CLI::App& command, CommandLine& line);
void AddUnprotectFlag(CLI::App& command, CommandLine& line);
void AddLayoutOptions(CLI::App& command, CommandLine& line);
void AddOutOption(CLI::App& command, CommandLine& line);

}  // namespace flashsim
