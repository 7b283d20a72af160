// The run function of each command in the table (Commands.cpp): each takes
// the parsed command line, runs the command and returns its exit status.
#pragma once

#include <ostream>

#include "tools/flashsim/Commands.h"

namespace flashsim {

int RunBoot(const CommandLine& line, std::ostream& out, std::ostream& err,
            const Environment& environment);
int RunListChips(const CommandLine& line, std::ostream& out, std::ostream& err,
                 const Environment& environment);
int RunRead(const CommandLine& line, std::ostream& out, std::ostream& err,
            const Environment& environment);
int RunErase(const CommandLine& line, std::ostream& out, std::ostream& err,
             const Environment& environment);
int RunProgram(const CommandLine& line, std::ostream& out, std::ostream& err,
               const Environment& environment);
int RunUnprotect(const CommandLine& line, std::ostream& out, std::ostream& err,
                 const Environment& environment);
int RunWrite(const CommandLine& line, std::ostream& out, std::ostream& err,
             const Environment& environment);
int RunVerify(const CommandLine& line, std::ostream& out, std::ostream& err,
              const Environment& environment);

}  // namespace flashsim
