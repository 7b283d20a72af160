// The command line a command runs on, what a command is, and the exit
// statuses: what every part of flashsim shares. The table of the commands
// themselves is in Commands.h.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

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
  bool unprotect = false;               // write: clear block protection first where it is set
  std::optional<std::string> layout;    // --layout FILE: flashrom's region lines
  std::vector<std::string> includes;    // --include NAME: the regions used (repeatable)
};

struct Environment {
  // Draw a progress bar for long commands on `err` (a terminal); never with
  // --json.
  bool progress_bar = false;
};

// The JSON output's layout version: raised when a field changes meaning or
// goes; new fields do not raise it.
inline constexpr int kJsonSchemaVersion = 1;

// A positional argument of a command, and the member of CommandLine it fills.
struct CommandArgument {
  const char* name;
  std::string CommandLine::*value;
  const char* description;
  bool required = true;  // false: may be left out (the ones after it too)
};

// One command: what the parser offers and what runs it.
struct Command {
  const char* name;
  const char* description;  // its line in the help
  std::initializer_list<CommandArgument> arguments = {};
  // The command-specific options it takes (of kCommandOptions).
  std::initializer_list<const char*> options = {};
  bool boots = true;          // false: no board, so no board options (list-chips)
  bool operates = true;       // runs an operation after the boot (every command but boot)
  bool changes_part = false;  // may change the part; the others only look at it
  bool reads_file = false;    // FILE is an input ("-": standard input)
  // Runs it, handed its own entry; returns the exit status.
  int (*run)(const Command& command, const CommandLine& line, std::ostream& out, std::ostream& err,
             const Environment& environment) = nullptr;

  [[nodiscard]] bool Uses(std::string_view option) const {
    return std::find(options.begin(), options.end(), option) != options.end();
  }
};

// The options only some commands take, in the order a refusal names them.
inline constexpr const char* kCommandOptions[] = {"--out",       "--memory", "--no-verify-all",
                                                  "--unprotect", "--layout", "--include"};

}  // namespace flashsim
