// Command-line parsing for flashsim.
//
// Board options are accepted both before the command and after it, among the
// command's own arguments ("flashsim erase 0x10000 0x10000 --image a.bin"), so
// every subcommand carries them too, bound to the same BoardOptions. A
// subcommand's help lists only its own arguments: the board options are
// hidden there and `flashsim --help` lists them once.
//
// Every command that boots the module uses every board option. An option a
// command does not use (--out for erase, --chip for list-chips, a fault armed
// after the boot for boot) is an error for it, not silently ignored.
#include "tools/flashsim/Flashsim.h"

#include <CLI/CLI.hpp>
#include <map>

#include "tools/flashsim/CommandOptions.h"
#ifdef FLASHSIM_WITH_PE32
#include "emu/CodeFreeStores.h"
#endif

namespace flashsim {
namespace {

constexpr const char* kFooter = R"(Command arguments:
  boot                         boot the module and show what it did
  list-chips                   list the parts of the simulated catalogue
  read [ADDRESS [LENGTH]] [--out FILE] [--memory]
                               ReadFlash; hex dump, or the bytes into FILE (no LENGTH:
                               to the end of the part; no ADDRESS: the whole part)
  erase ADDRESS SIZE [--memory]
                               EraseRange
  program ADDRESS FILE [--memory]
                               ProgramFlash, chunk after chunk
  unprotect                    ClearBlockProtection
  write FILE [--no-verify-all] [--unprotect]
                               update the whole part to FILE through the device record,
                               then read back every block it changed
  verify FILE                  compare the part with FILE (exit 1 when they differ)
read, write and verify take --layout FILE --include NAME (repeatable): only those
regions are read, written or compared.
FILE - is standard input; --out -, --vcd - and --wire-log - are standard output
(one of them at a time; with --json only under --quiet).
Every command but list-chips takes the board options, before or after its own
arguments; list-chips takes --json only. `flashsim COMMAND --help` shows a
command's own arguments.
Numbers are decimal or 0x-hex, with an optional K, KiB (x1024), M or MiB (x1048576).
Exit status: 0 success, 1 the operation failed, 2 bad usage.)";

void AddBoardOptions(CLI::App& app, BoardOptions& o, bool hidden) {
  app.add_option_function<std::string>(
         "--pe32", [&o](const std::string& v) { o.pe32 = v; },
         "run the module from this firmware image (FlashPeim.efi, or the PE32 section of "
         "FlashPeim.ffs) in the x86 emulator instead of the host build; the .map beside it is "
         "needed by every command but boot")
      ->type_name("FILE");
  app.add_option_function<std::string>(
         "--window-regs",
         [&o](const std::string& v) {
           auto [start, end] = ParseWindowRegsOrThrow(v);
           o.window_start = start;
           o.window_end = end;
         },
         "ROM window registers 0x6C:0x6E of 0:20.3, hex (default FF00:FFFF)")
      ->type_name("START:END");
  app.add_option_function<std::string>(
         "--chip", [&o](const std::string& v) { o.chip = v; },
         "catalogue part on the board (default the 16 MiB Winbond 25Q part)")
      ->type_name("NAME");
  app.add_option_function<std::string>(
         "--jedec-id",
         [&o](const std::string& v) {
           std::vector<uint8_t> b = ParseHexBytesOrThrow("--jedec-id", v, {3});
           o.jedec_id = std::array<uint8_t, 3>{b[0], b[1], b[2]};
         },
         "generic part answering 0x9F with these bytes, first byte first (XXYYZZ)")
      ->type_name("XXYYZZ");
  app.add_option_function<std::string>(
         "--id90",
         [&o](const std::string& v) {
           std::vector<uint8_t> b = ParseHexBytesOrThrow("--id90", v, {2, 3});
           std::array<uint8_t, 3> bytes{0xFF, 0xFF, 0xFF};
           std::copy(b.begin(), b.end(), bytes.begin());
           o.id90 = std::make_pair(bytes, static_cast<uint8_t>(b.size()));
         },
         "bytes the generic part answers to 0x90, XXYY[ZZ] (default FFFFFF)")
      ->type_name("XXYY[ZZ]");
  app.add_option_function<std::string>(
         "--size",
         [&o](const std::string& v) {
           o.size = static_cast<uint32_t>(ParseNumberOrThrow("--size", v, 0xFFFFFFFF));
         },
         "generic part's array size in bytes (default 16 MiB)")
      ->type_name("BYTES");
  app.add_option_function<std::string>(
         "--cmos",
         [&o](const std::string& v) {
           o.cmos_7a = static_cast<uint8_t>(ParseNumberOrThrow("--cmos", v, 0xFF));
         },
         "CMOS byte 0x7A before start-up (default 0x00)")
      ->type_name("0xNN");
  app.add_flag_callback(
      "--no-trigger", [&o] { o.trigger = false; },
      "do not install the Setup trigger PPI after the entry returns");
  app.add_option_function<std::string>(
         "--setup-file", [&o](const std::string& v) { o.setup_file = v; },
         "the \"Setup\" variable's data is this file (default 1134 bytes, bytes 237 and 238 = 1)")
      ->type_name("FILE");
  app.add_option_function<std::vector<std::string>>(
         "--setup-byte",
         [&o](const std::vector<std::string>& values) {
           for (const std::string& v : values) o.setup_bytes.push_back(ParseSetupByteOrThrow(v));
         },
         "set a byte of the \"Setup\" variable, OFFSET=VALUE (repeatable)")
      ->type_name("OFFSET=VALUE")
      ->allow_extra_args(false);  // one value per --setup-byte, never the command's arguments
  app.add_flag_callback(
      "--no-setup-variable", [&o] { o.setup_variable = false; },
      "no \"Setup\" variable in the store");
  app.add_flag_callback(
      "--no-variable-ppi", [&o] { o.variable_ppi = false; }, "leave out the variable PPI");
  app.add_flag_callback(
      "--no-pcd-ppi", [&o] { o.pcd_ppi = false; }, "leave out the PCD PPI");
  app.add_option_function<std::string>(
         "--image", [&o](const std::string& v) { o.image = v; },
         "the part's contents, a regular file: read before the run, written back after "
         "(created erased by erase, program, unprotect and write; boot, read and verify leave a "
         "missing one uncreated)")
      ->type_name("FILE");
  app.add_option_function<std::string>(
         "--lock-timeout",
         [&o](const std::string& v) {
           o.lock_timeout_ms =
               static_cast<long>(ParseNumberOrThrow("--lock-timeout", v, 86400)) * 1000;
         },
         "seconds to wait while another run holds --image or --state (default 30; 0 fails at once)")
      ->type_name("SECONDS");
  app.add_option_function<std::string>(
         "--status",
         [&o](const std::string& v) {
           o.power_on_status = static_cast<uint8_t>(ParseNumberOrThrow("--status", v, 0xFF));
           o.status_given = true;
         },
         "status register at power-on (default 0x00)")
      ->type_name("0xNN");
  app.add_option_function<std::string>(
         "--state", [&o](const std::string& v) { o.state = v; },
         "the part's non-volatile state (status register, power-on address mode), a JSON file "
         "read before the run and written back after it as --image is; a missing one starts "
         "from --status and --4byte-mode, which an existing one must agree with")
      ->type_name("FILE");
  app.add_flag_callback(
      "--4byte-mode", [&o] { o.four_byte_mode = true; }, "the part powers up in 4-byte mode");
  app.add_flag_callback(
      "--no-clflush", [&o] { o.clflush = false; }, "clear the CPUID cache-line-flush bit");
  AddPStateOptions(app, o);
  app.add_flag_callback(
      "--json", [&o] { o.json = true; }, "print one JSON object (an array for list-chips)");
  app.add_flag_callback(
      "--quiet", [&o] { o.quiet = true; },
      "print errors only: no report (text or JSON), no warnings, no progress bar");
  app.add_option_function<std::vector<std::string>>(
         "--fault",
         [&o](const std::vector<std::string>& values) {
           for (const std::string& v : values) ParseFaultOrThrow(v, o.faults);
         },
         "a fault of the board, armed after the boot (repeatable; flashsim --help lists them)")
      ->type_name("NAME[=VALUE]")
      ->allow_extra_args(false);
  app.add_flag_callback(
      "--no-wire-log", [&o] { o.wire_log = false; },
      "keep SPI counts per opcode only (the JSON then has no \"spi\" list)");
  app.add_option_function<std::string>(
         "--wire-log", [&o](const std::string& v) { o.wire_log_file = v; },
         "also write every SPI transaction of the run to FILE (- for standard output), one "
         "JSON object a line")
      ->type_name("FILE");
  app.add_option_function<std::string>(
         "--vcd", [&o](const std::string& v) { o.vcd = v; },
         "write the run's SPI bus to FILE (- for standard output) as a Value Change Dump "
         "(cs_n, sck, mosi, miso; sigrok, GTKWave)")
      ->type_name("FILE");
  if (hidden)
    for (CLI::Option* option : app.get_options())
      if (option->get_name() != "--help") option->group("");
}

// Options of the main command line that list-chips, which boots nothing, uses.
bool ListChipsUses(const std::string& option) { return option == "--json" || option == "--help"; }

// The first argument that is no option or option value: what the user meant
// as the command.
std::string FirstWord(const std::vector<std::string>& words) {
  for (const std::string& word : words)
    if (!word.empty() && word[0] != '-') return word;
  return {};
}

// A value option given twice keeps its last value, as a script that appends
// an override expects.
void TakeLastValue(CLI::App& app) {
  for (CLI::Option* option : app.get_options()) {
    if (option->get_expected_min() == 1 && option->get_expected_max() == 1 &&
        option->get_type_size() == 1)
      option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }
}

// --version: what it prints, in one place.
void AddVersionFlag(CLI::App& app) {
  // A callback: naming the emulator's store path opens unicorn, which only
  // --version should pay for.
  app.set_version_flag("--version", [] {
    return std::string("flashsim ") + FLASHSIM_VERSION + " (JSON schema_version " +
           std::to_string(kJsonSchemaVersion) +
#ifdef FLASHSIM_WITH_PE32
           ", emulator store path " + emu::StorePathInUse() +
#endif
           ")";
  });
}

// The command names, for a refusal: "boot, list-chips, ...".
std::string CommandNames() {
  std::string names;
  for (const Command& command : Commands()) {
    if (!names.empty()) names += ", ";
    names += command.name;
  }
  return names;
}

std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

// The app and the command line its options and callbacks write into. The app
// binds to `line` once; each parse starts `line` from the caller's and hands
// it back at the end.
struct CommandLineParser::State {
  CommandLine line;
  std::map<std::string, std::string> help;  // by command ("" for the tool's own)
  CLI::App app{
      "flashsim: boots the flash module on a simulated board and drives its device "
      "record",
      "flashsim"};

  State() { Build(app, line); }
  static void Build(CLI::App& app, CommandLine& line);
};

void CommandLineParser::State::Build(CLI::App& app, CommandLine& line) {
  app.footer(std::string(kFooter) + "\n\n" + FaultHelp());
  app.require_subcommand(1);
  AddVersionFlag(app);
  AddBoardOptions(app, line.board, false);
  TakeLastValue(app);

  for (const Command& info : Commands()) {
    CLI::App* command = app.add_subcommand(info.name, info.description);
    const std::string name = info.name;
    command->callback([&line, name] { line.command = name; });
    command->footer(!info.boots
                        ? name + " takes --json only.\n"
                        : "Board options (--chip, --image, --json, --status, ...) go before or "
                          "after the arguments; flashsim --help lists them.\n");
    AddBoardOptions(*command, line.board, true);
    for (const CommandArgument& argument : info.arguments)
      command->add_option(argument.name, line.*argument.value, argument.description)
          ->required(argument.required);
    // Every command parses the command-specific options, so that one given
    // to a command that does not use it is named as such (checked below);
    // only the commands that use them show them.
    AddOutOption(*command, line);
    AddMemoryFlag(*command, line);
    AddVerifyAllFlag(*command, line);
    AddUnprotectFlag(*command, line);
    AddLayoutOptions(*command, line);
    for (const char* option : kCommandOptions)
      if (!info.Uses(option)) command->get_option(option)->group("");
    TakeLastValue(*command);
  }
}

CommandLineParser::CommandLineParser() : state_(std::make_unique<State>()) {}
CommandLineParser::~CommandLineParser() = default;

bool CommandLineParser::Parse(const std::vector<std::string>& args, CommandLine& line,
                              std::ostream& out, std::ostream& err, int& exit_status) {
  // Nothing of an earlier parse stays: the app forgets every option's results
  // and the subcommand it chose, and the bound command line starts from the
  // caller's, whatever the outcome.
  struct HandBack {
    State& state;
    CommandLine& line;
    ~HandBack() { line = std::move(state.line); }
  } hand_back{*state_, line};
  state_->line = line;
  CLI::App& app = state_->app;
  const CommandLine& parsed = state_->line;
  app.clear();
  std::vector<const char*> argv{"flashsim"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
    CLI::App* command = app.get_subcommands().front();
    const Command& chosen = *FindCommand(parsed.command);
    for (const char* option : kCommandOptions)
      if (!chosen.Uses(option) && command->get_option(option)->count() > 0)
        throw UsageError(std::string(option) + " is not used by " + parsed.command);
    if (chosen.boots && !chosen.operates) CheckFaultsForBoot(parsed.board.faults);
    if (!chosen.boots) {
      for (CLI::App* scope : {&app, command})
        for (const CLI::Option* option : scope->get_options())
          if (option->count() > 0 && !option->get_lnames().empty() &&
              !ListChipsUses("--" + option->get_lnames().front()))
            throw UsageError("--" + option->get_lnames().front() + " is not used by " +
                             parsed.command + ", which boots no board");
    }
  } catch (const CLI::CallForVersion& e) {
    exit_status = app.exit(e, out, err);
    return false;
  } catch (const CLI::RequiredError& e) {
    // Without a command, a word that is none is named.
    const std::string word = app.get_subcommands().empty() ? FirstWord(app.remaining()) : "";
    if (!word.empty())
      err << "flashsim: unknown command '" << word << "' (commands: " << CommandNames() << ")\n";
    else
      err << "flashsim: " << OneLine(e.what()) << " (see flashsim --help)\n";
    exit_status = kExitUsage;
    return false;
  } catch (const CLI::CallForHelp& e) {
    // What app.exit prints, the help of the command chosen (or the tool's),
    // formatted once per parser: it never changes, and formatting it costs
    // several parses.
    const std::vector<CLI::App*> chosen = app.get_subcommands();
    const std::string key = chosen.empty() ? std::string() : chosen.front()->get_name();
    auto [help, first] = state_->help.try_emplace(key);
    if (first) help->second = app.help();
    out << help->second;
    exit_status = e.get_exit_code();
    return false;
  } catch (const CLI::CallForAllHelp& e) {
    exit_status = app.exit(e, out, err);
    return false;
  } catch (const CLI::ParseError& e) {
    err << "flashsim: " << OneLine(e.what()) << " (see flashsim --help)\n";
    exit_status = kExitUsage;
    return false;
  } catch (const UsageError& e) {
    err << "flashsim: " << OneLine(e.what()) << "\n";
    exit_status = kExitUsage;
    return false;
  }
  return true;
}

bool ParseCommandLine(const std::vector<std::string>& args, CommandLine& line, std::ostream& out,
                      std::ostream& err, int& exit_status) {
  return CommandLineParser().Parse(args, line, out, err, exit_status);
}

int RunFlashsim(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                const Environment& environment) {
  CommandLine line;
  int exit_status = kExitOk;
  if (ParseCommandLine(args, line, out, err, exit_status))
    exit_status = RunCommand(line, out, err, environment);
  // Standard output keeps the first error of any write to it; its last flush
  // is when a full disk or a closed reader shows. What went there is then
  // incomplete, and the run has failed.
  out.flush();
  if (!out) {
    err << "flashsim: cannot write to standard output; what it received is incomplete\n";
    return kExitFailed;
  }
  return exit_status;
}

}  // namespace flashsim
