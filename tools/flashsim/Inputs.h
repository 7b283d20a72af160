// What a device command takes in and will write out, checked before the board
// is built: the part, the Setup variable, --image and --state (locked, read),
// --layout, FILE, the
// output files and the ranges of the command line. A mistake costs no boot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/ChipInfo.h"
#include "tools/flashsim/CommandLine.h"
#include "tools/flashsim/FileLock.h"
#include "tools/flashsim/Layout.h"
#include "tools/flashsim/OutputFile.h"
#include "tools/flashsim/StateFile.h"

namespace flashsim {

struct Prepared {
  sim::ChipInfo chip;
  std::optional<std::vector<uint8_t>> setup_variable;
  std::optional<std::vector<uint8_t>> image;  // none: the part starts erased
  std::optional<OutputFile> image_out;
  bool image_loaded = false;  // the part starts with exactly the bytes --image holds
  std::optional<OutputFile> out_file;
  std::optional<OutputFile> wire_log;
  std::optional<OutputFile> vcd;
  std::optional<std::vector<uint8_t>> input;  // FILE "-": standard input, read whole
  std::optional<FileLock> image_lock;         // held until the run's outputs are written
  std::vector<std::string> warnings;          // for the run to give
  // --state: the part's state at power-on, the file it is written back to
  // (none for a command that only looks and a missing file) and its lock.
  std::optional<PartState> state;
  bool state_loaded = false;  // `state` is the file's (else the options')
  std::optional<OutputFile> state_out;
  std::optional<FileLock> state_lock;
  // --layout with --include: the regions the command is limited to, in
  // address order (empty: the whole part).
  std::vector<LayoutRegion> regions;
};

// Checks the options and the files of `line`, a command that boots, and reads
// --image and FILE "-". Throws UsageError.
Prepared Prepare(const Command& command, const CommandLine& line);

// Checks a FILE argument's size against the part before the board is built,
// so that a wrong file costs no boot (its bytes are read later, when the
// board's own copy of the part exists: one copy of each at a time). FILE "-"
// was read whole already.
void CheckFileSize(const Prepared& prepared, const std::string& path);

// FILE's bytes: standard input's, read already, or the file's.
std::vector<uint8_t> TakeInput(Prepared& prepared, const std::string& path);

// Address and length of a read, erase or program, checked against what the
// tool can hand the module: the range stays inside 4 GiB and within the part's
// size (a flash offset range inside the part).
struct Range {
  uint32_t address = 0;
  uint32_t length = 0;
};
Range CheckRange(const CommandLine& line, uint64_t length, const char* length_name,
                 uint32_t part_size);

}  // namespace flashsim
