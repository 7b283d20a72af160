// The part's non-volatile state between runs (--state FILE): what a real part
// keeps across a power cycle besides its array, the status register's
// non-volatile bits (block protection, SRWD) and, on a part with a 4-byte
// address mode, the mode it powers up in. A small JSON object:
//
//   {"status_register": 28, "power_on_4byte": false}
//
// read before the run and written back after it, like --image. docs/json.md
// describes the members.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sim/ChipInfo.h"
#include "tools/flashsim/BoardOptions.h"

namespace flashsim {

struct PartState {
  uint8_t status_register = 0;  // bits 0 and 1 (busy, write enable) are never kept
  bool power_on_4byte = false;
  bool operator==(const PartState&) const = default;
};

// The part has an address mode to keep: it is larger than 16 MiB (0xB7 and
// 0xE9 switch it) or comes out of reset in 4-byte mode.
bool HasAddressMode(const sim::ChipInfo& chip);

// The state the options describe: the start of a run without a state file.
PartState StateFromOptions(const BoardOptions& options, const sim::ChipInfo& chip);

// Parses the file's text; throws UsageError naming --state and `path`.
PartState ParseStateFile(std::string_view text, const std::string& path);

// The file's text for `state` (one line).
std::string StateFileText(const PartState& state, const sim::ChipInfo& chip);

// Reads an existing state file (a regular file, a few bytes); throws
// UsageError.
PartState ReadStateFile(const std::string& path);

// Refuses --status or --4byte-mode given beside a state file that says
// otherwise: the file is the part's state, and either choice would lose one
// of the two silently.
void CheckOptionsAgainstState(const BoardOptions& options, const PartState& state,
                              const std::string& path);

}  // namespace flashsim
