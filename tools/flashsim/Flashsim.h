// flashsim's front end: parses a command line and runs the command on a fresh
// simulated board. The executable's main is a thin wrapper around RunFlashsim,
// so tests can run the whole tool in-process.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tools/flashsim/Commands.h"

namespace flashsim {

// flashsim's command-line parser, built once and used for any number of
// command lines (building it costs far more than a parse). A parse depends on
// its arguments and the `line` it is given only, never on an earlier parse.
class CommandLineParser {
 public:
  CommandLineParser();
  ~CommandLineParser();
  CommandLineParser(const CommandLineParser&) = delete;
  CommandLineParser& operator=(const CommandLineParser&) = delete;

  // As ParseCommandLine below.
  bool Parse(const std::vector<std::string>& args, CommandLine& line, std::ostream& out,
             std::ostream& err, int& exit_status);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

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
