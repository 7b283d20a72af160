// flashsim's commands: the table of them that the parser and the dispatch
// both read, and the dispatch itself.
//
// Every device command boots the module first, then calls one of the device
// record's operations the way a caller of the record would, and reports the
// operation alone: its wire log, cache maintenance and modelled time.
#pragma once

#include <ostream>
#include <span>
#include <string_view>

#include "tools/flashsim/CommandLine.h"

namespace flashsim {

// Every command, in the order the help lists them.
std::span<const Command> Commands();
// The command of that name, or null.
const Command* FindCommand(std::string_view name);

// Runs the command; returns the exit status. UsageError is caught here and
// reported as one line on `err` with kExitUsage.
int RunCommand(const CommandLine& line, std::ostream& out, std::ostream& err,
               const Environment& environment);

}  // namespace flashsim
