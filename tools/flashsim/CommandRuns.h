// The run function of each command in the table (Commands.cpp): each takes
// the parsed command line, runs the command and returns its exit status.
#pragma once

#include <ostream>

#include "tools/flashsim/CommandLine.h"

namespace flashsim {

int RunBoot(const Command& command, const CommandLine& line, std::ostream& out, std::ostream& err,
            const Environment& environment);
int RunListChips(const Command& command, const CommandLine& line, std::ostream& out,
                 std::ostream& err, const Environment& environment);
int RunRead(const Command& command, const CommandLine& line, std::ostream& out, std::ostream& err,
            const Environment& environment);
int RunErase(const Command& command, const CommandLine& line, std::ostream& out, std::ostream& err,
             const Environment& environment);
int RunProgram(const Command& command, const CommandLine& line, std::ostream& out,
               std::ostream& err, const Environment& environment);
int RunUnprotect(const Command& command, const CommandLine& line, std::ostream& out,
                 std::ostream& err, const Environment& environment);
int RunWrite(const Command& command, const CommandLine& line, std::ostream& out, std::ostream& err,
             const Environment& environment);
int RunVerify(const Command& command, const CommandLine& line, std::ostream& out, std::ostream& err,
              const Environment& environment);

}  // namespace flashsim
