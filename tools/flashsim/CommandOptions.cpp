// The command-specific options, bound to the command line they fill.
#include "tools/flashsim/CommandOptions.h"

namespace flashsim {

// Registers the options that only some commands take, each with a callback that writes one member
// of the CommandLine. The callbacks hold that CommandLine by reference, so it has to outlive the
// parsing of the app they are added to. An option that is not given runs no callback and leaves
// the member's default in place.
void AddMemoryFlag(CLI::App& command, CommandLine& line) {
  command.add_flag_callback(
      "--memory", [&line] { line.memory = true; },
      "ADDRESS is a CPU address (AddressIsMemory 1), not a flash offset");
}

// The flag is worded as a negative while the member is positive: verify_all starts true and this
// callback clears it.
void AddVerifyAllFlag(CLI::App& command, CommandLine& line) {
  command.add_flag_callback(
      "--no-verify-all", [&line] { line.verify_all = false; },
      "leave out the read-back of every changed block after the last one");
}

void AddUnprotectFlag(CLI::App& command, CommandLine& line) {
  command.add_flag_callback(
      "--unprotect", [&line] { line.unprotect = true; },
      "clear block protection through the device record first when the status register shows "
      "any");
}

void AddLayoutOptions(CLI::App& command, CommandLine& line) {
  command
      .add_option_function<std::string>(
          "--layout", [&line](const std::string& v) { line.layout = v; },
          "flashrom layout file: one region a line, START:END NAME (hex, END its last byte)")
      ->type_name("FILE");
  // allow_extra_args(false) keeps one --include to one value, so in `--include A B` the B is not
  // taken as a second region name.
  command
      .add_option_function<std::vector<std::string>>(
          "--include",
          [&line](const std::vector<std::string>& values) {
            // Adds to the names already held instead of replacing them.
            line.includes.insert(line.includes.end(), values.begin(), values.end());
          },
          "use only this region of --layout (repeatable); blocks outside stay untouched")
      ->type_name("NAME")
      ->allow_extra_args(false);
}

void AddOutOption(CLI::App& command, CommandLine& line) {
  command
      .add_option_function<std::string>(
          "--out", [&line](const std::string& v) { line.out_file = v; },
          "write the bytes to this file (- for standard output) instead of a hex dump")
      ->type_name("FILE");
}

}  // namespace flashsim
