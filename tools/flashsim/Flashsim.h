// flashsim's front end: parses a command line and runs the command on a fresh
// simulated board. The executable's main is a thin wrapper around RunFlashsim,
// so tests can run the whole tool in-process.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "tools/flashsim/Commands.h"

namespace flashsim {

// Parses `args` (without the program name). On a parse error writes one line to
// `err` and returns false with `exit_status` 2; for --help writes the help to
// `out` and returns false with `exit_status` 0.
bool ParseCommandLine(const std::vector<std::string>& args, CommandLine& line, std::ostream& out,
                      std::ostream& err, int& exit_status);

// Parses and runs; returns the process exit status (0 success, 1 operation
// failed, 2 bad usage).
int RunFlashsim(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                const Environment& environment = {});

}  // namespace flashsim
