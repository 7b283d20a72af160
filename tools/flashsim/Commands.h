// flashsim's commands, run on a parsed command line.
//
// Every device command boots the module first, then calls one of the device
// record's operations the way a caller of the record would, and reports the
// operation alone: its wire log, cache maintenance and modelled time.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "tools/flashsim/BoardOptions.h"

namespace flashsim {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the operation (or the run) failed
inline constexpr int kExitUsage = 2;   // bad option, value or input

struct CommandLine {
  std::string command;  // boot, list-chips, read, erase, program, unprotect, write, verify
  BoardOptions board;
  std::string address;                  // read, erase, program
  std::string length;                   // read LENGTH, erase SIZE
  std::string file;                     // program FILE, write FILE, verify FILE
  std::optional<std::string> out_file;  // read --out
  bool memory = false;                  // --memory: ADDRESS is a CPU address
  bool verify_all = true;               // write: read every changed block back at the end
};

struct Environment {
  // Draw a progress bar for long commands on `err` (a terminal); never with
  // --json.
  bool progress_bar = false;
};

// The JSON output's layout version: raised when a field changes meaning or
// goes; new fields do not raise it.
inline constexpr int kJsonSchemaVersion = 1;

// Runs the command; returns the exit status. UsageError is caught here and
// reported as one line on `err` with kExitUsage.
int RunCommand(const CommandLine& line, std::ostream& out, std::ostream& err,
               const Environment& environment);

}  // namespace flashsim
