// Fuzz target: flashsim's command line. The input is split into arguments at
// NUL and newline bytes; each goes through the parser and, when it parses, the
// board it describes is resolved as a run would (options checked together, the
// part looked up, the board configuration and the Setup variable made).
// Checked: no exception escapes; a refused command line gives exit status 2 and
// exactly one line on the error stream; help gives status 0 and text.
//
// Nothing is run and nothing is written. An input with an argument that
// contains '/' or names anything in the current folder is dropped, so a file
// option can only name a missing file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "tools/flashsim/BoardOptions.h"
#include "tools/flashsim/Flashsim.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "flashsim args fuzz: %s: %s\n", what, detail.c_str());
  std::abort();
}

size_t Lines(const std::string& text) {
  size_t lines = 0;
  for (char ch : text) lines += ch == '\n' ? 1 : 0;
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const std::string text = in.Rest();
  std::vector<std::string> args(1);
  for (char ch : text) {
    if (ch == '\0' || ch == '\n') {
      if (args.size() == 24) break;
      args.emplace_back();
    } else {
      args.back() += ch;
    }
  }
  if (args.size() == 1 && args[0].empty()) args.clear();
  // No argument may name anything on disk: file options then always name a
  // missing file, and nothing is read or written.
  for (const std::string& arg : args) {
    std::error_code error;
    if (arg.find('/') != std::string::npos || arg.find('\\') != std::string::npos ||
        std::filesystem::exists(arg, error) || error)
      return -1;  // not kept in the corpus
  }

  // One parser for the whole run, as building it costs a hundred parses; a
  // parse never depends on the one before (the flashsim tests hold it to that).
  static flashsim::CommandLineParser parser;
  flashsim::CommandLine line;
  std::ostringstream out;
  std::ostringstream err;
  int status = -1;
  if (!parser.Parse(args, line, out, err, status)) {
    if (status == 2 && (Lines(err.str()) != 1 || err.str().back() != '\n'))
      Fail("a refusal is not one line", err.str());
    if (status == 0 && out.str().empty()) Fail("help printed nothing", "");
    if (status != 0 && status != 2) Fail("unexpected exit status", std::to_string(status));
    return 0;
  }
  try {
    flashsim::ValidateBoardOptions(line.board);
    const sim::ChipInfo chip = flashsim::ResolveChip(line.board);
    const sim::BoardConfig config = flashsim::MakeBoardConfig(line.board, chip);
    (void)flashsim::MakeSetupVariable(line.board);
    if (config.chip.size == 0 || (config.chip.size & (config.chip.size - 1)) != 0)
      Fail("the board's part has no power-of-two size", chip.name);
  } catch (const flashsim::UsageError& error) {
    if (Lines(error.what()) != 0) Fail("a usage error is not one line", error.what());
  }
  return 0;
}
