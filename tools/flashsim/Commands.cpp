// The command table and the dispatch of a parsed command line.
#include "tools/flashsim/Commands.h"

#include "engine/Engine.h"
#include "tools/flashsim/CommandRuns.h"

namespace flashsim {
namespace {

// Binds each command name to its run function in one constant table and turns the errors that end
// a run into exit statuses. The entries tie their positional arguments to CommandLine members by
// pointer, so one description serves whoever fills or explains them. RunCommand looks the name up
// with FindCommand and hands the entry itself to its run function along with the parsed line.
// Erase and program share this address argument; read spells out its own because its address has a
// default.
constexpr CommandArgument kAddress{"ADDRESS", &CommandLine::address,
                                   "flash offset, or CPU address with --memory"};

// A field an entry leaves out takes its default from Command, so entries state only where they
// differ. The designators must keep the order in which Command declares its fields, or the table
// does not compile.
const Command kCommands[] = {
    {.name = "boot",
     .description = "boot the module and show what it did",
     .operates = false,
     .run = RunBoot},
    {.name = "list-chips",
     .description = "list the catalogue of simulated parts",
     .boots = false,
     .operates = false,
     .run = RunListChips},
    {.name = "read",
     .description = "ReadFlash ADDRESS LENGTH: hex dump, or the bytes into --out FILE",
     .arguments = {{"ADDRESS", &CommandLine::address,
                    "flash offset, or CPU address with --memory (default 0: the whole part)",
                    false},
                   {"LENGTH", &CommandLine::length,
                    "bytes to read (default: to the end of the part)", false}},
     .options = {"--out", "--memory", "--layout", "--include"},
     .run = RunRead},
    {.name = "erase",
     .description = "EraseRange ADDRESS SIZE",
     .arguments = {kAddress, {"SIZE", &CommandLine::length, "bytes to erase"}},
     .options = {"--memory"},
     .changes_part = true,
     .run = RunErase},
    {.name = "program",
     .description = "ProgramFlash ADDRESS FILE, chunk after chunk until done or a call fails",
     .arguments = {kAddress, {"FILE", &CommandLine::file, "data to program"}},
     .options = {"--memory"},
     .changes_part = true,
     .reads_file = true,
     .run = RunProgram},
    {.name = "unprotect",
     .description = "ClearBlockProtection",
     .changes_part = true,
     .run = RunUnprotect},
    {.name = "write",
     .description = "update the whole part to FILE: per erase block skip, erase, program, verify",
     .arguments = {{"FILE", &CommandLine::file, "the new contents of the whole part"}},
     .options = {"--no-verify-all", "--unprotect", "--layout", "--include"},
     .changes_part = true,
     .reads_file = true,
     .run = RunWrite},
    {.name = "verify",
     .description = "compare the part with FILE: the first differing offset and the count",
     .arguments = {{"FILE", &CommandLine::file, "what the whole part should hold"}},
     .options = {"--layout", "--include"},
     .reads_file = true,
     .run = RunVerify},
};

}  // namespace

// The span covers a static table, so it and pointers to its entries stay valid for the whole run.
std::span<const Command> Commands() { return kCommands; }

// The match is exact and case-sensitive. The result points into the table, so the caller does not
// own it.
const Command* FindCommand(std::string_view name) {
  for (const Command& command : kCommands)
    if (name == command.name) return &command;
  return nullptr;
}

int RunCommand(const CommandLine& line, std::ostream& out, std::ostream& err,
               const Environment& environment) {
  // The lookup and the whole run are covered, so a UsageError thrown deep inside a command still
  // ends as one line. What was already written to `out` stays there, and other exception types
  // pass on to the caller.
  try {
    if (const Command* command = FindCommand(line.command))
      return command->run(*command, line, out, err, environment);
    err << "flashsim: unknown command '" << line.command << "'\n";
    return kExitUsage;
  } catch (const UsageError& error) {
    err << "flashsim: " << error.what() << "\n";
    return kExitUsage;
  } catch (const engine::EngineFault& fault) {
    err << "flashsim: the module was stopped: " << fault.what() << "\n";
    // A fault stops the module during the run, which says nothing about the command line, hence
    // the failure status and not the usage one.
    return kExitFailed;
  }
}

}  // namespace flashsim
