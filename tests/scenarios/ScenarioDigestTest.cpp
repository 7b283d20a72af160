// Fixed scenarios of the module on the simulated board, each reduced to the
// figures a firmware engineer compares between two builds: the wire log with
// its timestamps, the port log, the pause, counter-read, MSR-read and CPUID
// counts, the cache maintenance, the modelled time and the part's contents.
// The figures recorded in ScenarioDigests.txt are what the module and the board
// gave when they were taken; any change to the board's speed must leave every
// one of them as it is.
//
// The in-process scenarios link the plain libraries; the flashsim ones run the
// built flashsim binary, whose link-time-optimised copies take their own paths
// through the board's hot primitives.
//
// Regenerate the recorded figures (after a deliberate change of behaviour) with
//   cmake --build --preset default --target update-scenario-digests
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "FlashPeim.h"
#include "engine/HostBoard.h"
#include "sim/ChipInfo.h"
#include "tools/FlashsimProcess.h"

namespace {

// Runs a table of named scenarios, in process or through the flashsim binary, and reduces each run
// to a map from figure name to text. Each table's names become test parameters; a test looks its
// scenario up, runs it and hands the figures to Compare, which checks them against the recorded
// file. When updating, Compare asserts nothing and stores the figures in Measured(), and
// DigestFile writes that map out after the last test. In-process operations reach the module
// through gDetectedDevice, so the module entry has to run before them.
constexpr uint32_t kMiB = 1024 * 1024;
constexpr const char* kUpdateVariable = "FLASHPEIM_WRITE_SCENARIO_DIGESTS";

// FNV-1a, 64 bits: stable across hosts and builds.
class Digest {
 public:
  // Takes the bytes without their count, so a caller hashing fields of varying length adds each
  // length first.
  void Add(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
      hash_ ^= bytes[i];
      hash_ *= 0x100000001B3ull;
    }
  }
  // Shifts fix the byte order at low byte first, so the host's endianness has no effect. Narrower
  // integers and flags widen to the same eight bytes: 0x9F goes in as 9F followed by seven zeros.
  void Add(uint64_t value) {
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    Add(bytes, sizeof bytes);
  }
  // The length goes in first so that boundaries count: "ab" then "c" differs from "a" then "bc",
  // though the characters are the same.
  void Add(const std::string& text) {
    Add(text.size());
    Add(text.data(), text.size());
  }
  // Zero-padded to 16 digits, which with the terminator fit the 20-byte buffer.
  [[nodiscard]] std::string Hex() const {
    char text[20];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash_));
    return text;
  }

 private:
  // A digest that was given nothing prints this start value, so an empty port log is recorded as
  // cbf29ce484222325 and not as a blank.
  uint64_t hash_ = 0xCBF29CE484222325ull;
};

using Figures = std::map<std::string, std::string>;

// Everything the board saw from its construction on.
Figures BoardFigures(sim::Board& board, const std::string& result) {
  // The keys must hold no spaces, because LoadRecorded splits the scenario and figure names at
  // white space. Values may hold them, as "result" does.
  Figures f;
  f["result"] = result;
  Digest wire;
  for (const sim::SpiTransaction& t : board.wire_log()) {
    wire.Add(t.opcode);
    wire.Add(t.address_bytes);
    // A command without an address still adds a value here, so every transaction feeds the same
    // sequence of fields.
    wire.Add(t.address.value_or(0xFFFFFFFFFFull));
    // Without the two lengths, bytes moving from the end of tx to the start of rx would leave the
    // digest unchanged.
    wire.Add(t.tx.size());
    wire.Add(t.tx.data(), t.tx.size());
    wire.Add(t.rx.size());
    wire.Add(t.rx.data(), t.rx.size());
    wire.Add(t.start_ns);
    wire.Add(t.end_ns);
  }
  f["wire_log"] = wire.Hex();
  f["transactions"] = std::to_string(board.wire_log().size());
  Digest io;
  for (const sim::PortAccess& a : board.io_log()) {
    io.Add(a.port);
    io.Add(a.write);
    io.Add(a.value);
    io.Add(a.time_ns);
  }
  f["io_log"] = io.Hex();
  f["pauses"] = std::to_string(board.pauses());
  f["tsc_reads"] = std::to_string(board.tsc_reads());
  f["msr_reads"] = std::to_string(board.msr_read_count());
  f["cpuids"] = std::to_string(board.cpuid_count());
  f["cache_line_flushes"] = std::to_string(board.cache_stats().line_flushes);
  f["cache_whole_flushes"] = std::to_string(board.cache_stats().whole_flushes);
  f["cache_fences"] = std::to_string(board.cache_stats().fences);
  f["cache_line_fills"] = std::to_string(board.cache_stats().line_fills);
  f["modeled_ns"] = std::to_string(board.clock().now_ns());
  Digest contents;
  contents.Add(board.flash().contents().data(), board.flash().contents().size());
  f["contents"] = contents.Hex();
  f["status_register"] = std::to_string(board.flash().status());
  return f;
}

std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
  // The C++ standard fixes the sequence of mt19937 but not that of the distributions, so taking
  // the low byte of each output gives the same data with any standard library. Equal seeds and
  // sizes give equal bytes.
  std::mt19937 generator(seed);
  std::vector<uint8_t> bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(generator());
  return bytes;
}

std::string Hex32(uint64_t value) {
  // Upper case without padding: 0x10000 becomes "10000". The full 64 bits are printed, so a status
  // with its top bit set keeps all 16 digits.
  char text[20];
  std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
  return text;
}

const sim::ChipInfo& Chip(const char* name) {
  const sim::ChipInfo* chip = sim::FindChip(name);
  if (chip == nullptr) {
    // ASSERT_* can't be used in a function that returns a value, so an unknown name records a
    // failure and the scenario goes on with the default chip.
    ADD_FAILURE() << name << " is not in the catalogue";
    return sim::DefaultChip();
  }
  return *chip;
}

// What the module identified, as one word of the result.
std::string Identified() {
  if (gDetectedDevice == nullptr) return "none";
  // Building a std::string from a null pointer is undefined, hence the substitute text. An erase
  // block of 0x10000 and a granule of 0x100 end the word with "/10000/100".
  return std::string(gDetectedDevice->PartName ? gDetectedDevice->PartName : "(null)") + "/" +
         Hex32(gDetectedDevice->EraseBlockSize) + "/" + Hex32(gDetectedDevice->ProgramGranule);
}

// One in-process scenario: a board, the boot, then the operations, whose
// results are appended to `result`.
struct BoardScenario {
  // Empty means a default board. Being a function, it builds nothing until the scenario runs.
  std::function<sim::BoardConfig()> config;
  // Runs on the finished board but ahead of the module entry, so the data and controller states it
  // sets are in place while the module identifies the part.
  std::function<void(sim::Board&)> before_boot;
  // Each operation appends a word that starts with a space, so the order of the calls is part of
  // the recorded text.
  std::function<void(sim::Board&, std::string& result)> operations;
};

Figures RunBoardScenario(const BoardScenario& s) {
  engine::HostBoard board(s.config ? s.config() : sim::BoardConfig{});
  if (s.before_boot) s.before_boot(board);
  const EFI_STATUS entry = board.RunModuleEntry();
  std::string result = "entry " + Hex32(entry) + " " + Identified();
  // The operation helpers dereference gDetectedDevice unchecked. With no part detected they are
  // skipped, and the figures of the failed boot are still returned, with "none" in the result.
  if (s.operations && gDetectedDevice != nullptr) s.operations(board, result);
  return BoardFigures(board, result);
}

sim::BoardConfig WithChip(const char* name) {
  sim::BoardConfig config;
  config.chip = Chip(name);
  return config;
}

void Read(std::string& result, uint32_t address, uint32_t length, uint8_t is_memory) {
  std::vector<uint8_t> buffer(length);
  UINT32 n = length;
  gDetectedDevice->ReadFlash(address, buffer.data(), &n, is_memory);
  // The whole buffer is hashed, whatever count comes back in n. It starts zeroed, so bytes the
  // module leaves unwritten count as zeros.
  Digest d;
  d.Add(buffer.data(), buffer.size());
  result += " read " + Hex32(n) + ":" + d.Hex();
}

void Erase(std::string& result, uint32_t address, uint32_t size) {
  // The returned status is recorded, not asserted: a scenario where the erase fails is as valid as
  // one where it succeeds, as long as the outcome stays the same.
  result += " erase " + Hex32(gDetectedDevice->EraseRange(address, size, 0));
}

void Program(std::string& result, uint32_t address, std::vector<uint8_t> data) {
  UINT32 n = static_cast<UINT32>(data.size());
  const BOOLEAN ok = gDetectedDevice->ProgramFlash(address, data.data(), &n, 0);
  // Comparing with FALSE turns any non-zero BOOLEAN into 1. The count is printed as it stands
  // after the call.
  result += " program " + std::to_string(ok != FALSE) + "/" + Hex32(n);
}

void Unprotect(std::string& result) {
  result += " unprotect " + Hex32(gDetectedDevice->ClearBlockProtection());
}

void Fill(sim::Board& board, uint32_t offset, uint32_t length, uint32_t seed) {
  // Writes into the part's storage directly, so it adds no transactions and no modelled time.
  // There is no bounds check: offset plus length must stay within the part.
  const std::vector<uint8_t> bytes = RandomBytes(length, seed);
  std::copy(bytes.begin(), bytes.end(), board.flash().contents().begin() + offset);
}

// A 16 MiB part with data here and there, the erase-program-verify cycle of
// an update on it.
void UpdateCycle(sim::Board& board, std::string& result, uint32_t at) {
  Fill(board, at, 0x10000, 7);
  Erase(result, at, 0x10000);
  // Programs at+0x100 to at+0x10FF, while the read below covers at to at+0x1FFF. The digest
  // therefore also takes in 0x100 bytes before the data and 0xF00 after it, where old data left by
  // the erase or a stray write would show.
  Program(result, at + 0x100, RandomBytes(0x1000, 8));
  Read(result, at, 0x2000, 0);
}

std::map<std::string, BoardScenario> BoardScenarios() {
  // The keys become test names, so they may hold only letters, digits and underscores. They also
  // key the recorded file: a new or renamed scenario fails until the figures are regenerated.
  std::map<std::string, BoardScenario> s;
  // Identification of every family and of the generic table's makers.
  for (const char* chip :
       {"W25Q128JV", "GD25Q128C", "MX25L12835F", "MT25QL256", "S25FL128P", "IS25LP128",
        "EN25QH128", "SST25VF016B", "SST26VF064B", "SST25LF040A", "AT25DF041A", "AT25SF641",
        "F25L008A", "A25L16PU", "W25Q256JV", "S25FS512S"}) {
    // The lambda keeps only the pointer, which stays valid because it points to a string literal.
    s[std::string("boot_") + chip] = {[chip] { return WithChip(chip); }, nullptr, nullptr};
  }
  s["boot_unknown_part"] = {[] {
                              sim::BoardConfig c;
                              c.chip = sim::GenericChip({0x12, 0x34, 0x56}, {0xFF, 0xFF, 0xFF}, 0,
                                                        4 * kMiB);
                              return c;
                            },
                            nullptr, nullptr};
  s["read_window_16mib"] = {
      nullptr, [](sim::Board& b) { Fill(b, 0x120000, 0x20000, 1); },
      [](sim::Board&, std::string& r) {
        Read(r, 0x123456, 0x1000, 0);
        // The last argument changes how the address is taken: the read above gives an offset into
        // the part, this one a physical address in the ROM window. Its low 24 bits, 0x130001, fall
        // within the filled range 0x120000 to 0x13FFFF.
        Read(r, 0xFF130001, 0x801, 1);
      }};
  s["read_spi_32mib_upper"] = {
      [] { return WithChip("W25Q256JV"); },
      [](sim::Board& b) { Fill(b, 0x1800000, 0x10000, 2); },
      [](sim::Board&, std::string& r) {
        // This address needs more than 24 bits. The next read ends at 0x100002F, with 16 bytes
        // below the 16 MiB line and 48 above it.
        Read(r, 0x1800010, 0x1000, 0);
        Read(r, 0xFFFFF0, 0x40, 0);  // across the 16 MiB line
      }};
  s["read_32mib_4byte_power_on"] = {
      [] {
        sim::BoardConfig c = WithChip("W25Q256JV");
        c.power_on_4byte = true;
        return c;
      },
      [](sim::Board& b) { Fill(b, 0x1FF0000, 0x10000, 3); },
      [](sim::Board&, std::string& r) {
        Read(r, 0x1FF0000, 0x400, 0);
        Read(r, 0x10000, 0x400, 0);
      }};
  s["erase_64k_16mib"] = {nullptr, [](sim::Board& b) { Fill(b, 0x10000, 0x10000, 4); },
                          [](sim::Board&, std::string& r) { Erase(r, 0x10000, 0x10000); }};
  s["erase_fallback_64k_to_4k"] = {
      nullptr,
      [](sim::Board& b) {
        Fill(b, 0x10000, 0x10000, 5);
        Fill(b, 0x30000, 0x10000, 6);
      },
      [](sim::Board& b, std::string& r) {
        // Armed after the boot and only once, so both erases run against the same count and the
        // figures also hold how the second behaves after the first.
        b.flash().faults().ignore_erases = 1;
        Erase(r, 0x10000, 0x10000);
        Erase(r, 0x30000, 0x10000);
      }};
  s["erase_4k_never_verifies"] = {nullptr, [](sim::Board& b) { Fill(b, 0x1000, 0x2000, 9); },
                                  [](sim::Board& b, std::string& r) {
                                    b.flash().faults().ignore_erases = -1;
                                    Erase(r, 0x1000, 0x2000);
                                  }};
  s["erase_32mib_upper"] = {[] { return WithChip("W25Q256JV"); },
                            [](sim::Board& b) { Fill(b, 0x1F00000, 0x20000, 10); },
                            [](sim::Board&, std::string& r) { Erase(r, 0x1F00000, 0x20000); }};
  s["program_4k_16mib"] = {nullptr, nullptr, [](sim::Board&, std::string& r) {
                             Program(r, 0x20000, RandomBytes(0x1000, 11));
                             // With 256-byte pages this splits into 0x10 bytes up to 0x30100, a
                             // full page, and 0x20 bytes from 0x30200.
                             Program(r, 0x300F0, RandomBytes(0x130, 12));  // across a page
                           }};
  s["program_never_verifies"] = {nullptr, nullptr, [](sim::Board& b, std::string& r) {
                                   b.flash().faults().ignore_programs = -1;
                                   Program(r, 0x40000, RandomBytes(0x80, 13));
                                 }};
  s["program_32mib_upper"] = {[] { return WithChip("W25Q256JV"); }, nullptr,
                              [](sim::Board&, std::string& r) {
                                Program(r, 0x1F00000, RandomBytes(0x400, 14));
                              }};
  s["program_sst_bytes"] = {[] { return WithChip("SST25VF016B"); }, nullptr,
                            [](sim::Board&, std::string& r) {
                              Program(r, 0x1000, RandomBytes(0x100, 15));
                            }};
  s["update_cycle_16mib"] = {nullptr, nullptr, [](sim::Board& b, std::string& r) {
                               UpdateCycle(b, r, 0x500000);
                             }};
  s["unprotect_winbond"] = {[] {
                              sim::BoardConfig c;
                              c.power_on_status = 0x1C;
                              return c;
                            },
                            [](sim::Board& b) { Fill(b, 0xFF0000, 0x1000, 16); },
                            [](sim::Board&, std::string& r) {
                              // The same erase runs before and after the unprotect, so the result
                              // holds its outcome under the power-on status and again once
                              // protection was cleared.
                              Erase(r, 0xFF0000, 0x1000);
                              Unprotect(r);
                              Erase(r, 0xFF0000, 0x1000);
                            }};
  s["unprotect_sst"] = {[] {
                          sim::BoardConfig c = WithChip("SST25VF016B");
                          c.power_on_status = 0x1C;
                          return c;
                        },
                        nullptr, [](sim::Board&, std::string& r) { Unprotect(r); }};
  s["unprotect_atmel"] = {[] {
                            sim::BoardConfig c = WithChip("AT25DF041A");
                            c.power_on_status = 0x0C;
                            return c;
                          },
                          nullptr, [](sim::Board&, std::string& r) { Unprotect(r); }};
  // The stall at other core frequencies: no enabled P-state (the module's
  // 256 Hz, zero-tick stalls; the board's counter at 1 GHz), 2.4 GHz and
  // 333 MHz (a counter rate that is no power-of-two fraction of 1 GHz).
  const std::array<std::pair<const char*, uint64_t>, 4> pstates = {{
      {"no_enabled_pstate", 0},
      {"pstate_2400mhz", (1ull << 63) | (10ull << 8) | 120},
      {"pstate_333mhz", (1ull << 63) | (60ull << 8) | 100},
      {"pstate_divisor_zero", (1ull << 63) | 100},
  }};
  // The core frequency is 200 MHz times the low byte, divided by the field at bit 8: 200 x 120 /
  // 10 gives 2400 MHz and 200 x 100 / 60 gives 333.3 MHz. Bit 63 marks a state as enabled.
  for (const auto& [name, msr] : pstates) {
    // The lambda holds its own copy, as it runs after the local table is gone.
    const uint64_t value = msr;
    s[std::string("update_cycle_") + name] = {[value] {
                                                 sim::BoardConfig c;
                                                 // Clearing the table first leaves slot 3 as the only
                                                 // state that can be enabled, so a frequency is found
                                                 // only by looking past the three before it.
                                                 c.pstate_msrs = {};
                                                 c.pstate_msrs[3] = value;
                                                 return c;
                                               },
                                               nullptr, [](sim::Board& b, std::string& r) {
                                                 UpdateCycle(b, r, 0x20000);
                                               }};
  }
  // Set before the boot and with no operations, so these figures cover the module entry alone.
  s["controller_stuck_busy"] = {
      nullptr, [](sim::Board& b) { b.set_controller_stuck_busy(true); }, nullptr};
  s["controller_never_completes"] = {
      nullptr, [](sim::Board& b) { b.set_controller_never_completes(true); }, nullptr};
  // A part that never leaves busy: every ready wait runs to its limit.
  s["part_stuck_busy_program"] = {nullptr, nullptr, [](sim::Board& b, std::string& r) {
                                    // Set after the boot, so identification is over before the
                                    // part stops answering as ready.
                                    b.flash().faults().stuck_busy = true;
                                    Program(r, 0x1000, RandomBytes(0x40, 17));
                                  }};
  // An erase that outlasts the command engine's ready wait.
  s["part_slow_erase"] = {[] {
                            sim::BoardConfig c;
                            // That is 0.3 s of modelled time for each 4 KiB sector, and the range
                            // erased spans two.
                            c.chip.t_erase_4k_ns = 300'000'000;
                            return c;
                          },
                          [](sim::Board& b) { Fill(b, 0x1000, 0x2000, 18); },
                          [](sim::Board&, std::string& r) { Erase(r, 0x1000, 0x2000); }};
  s["no_clflush"] = {[] {
                       sim::BoardConfig c;
                       // Clears bit 19 of CPUID leaf 1 EDX, which announces CLFLUSH, so the module
                       // sees a processor without line flushes.
                       c.cpuid1_edx = 0;
                       return c;
                     },
                     nullptr,
                     [](sim::Board& b, std::string& r) { UpdateCycle(b, r, 0x60000); }};
  return s;
}

// flashsim as a script runs it: the link-time-optimised module and board.
struct ToolScenario {
  std::vector<std::string> args;       // after the file arguments are placed
  std::string part_chip;               // the --chip and the size of the part image
  uint32_t part_seed = 0;              // 0: an erased part
  // With 0 no new image is written, so a scenario that passes NEW needs a non-zero seed.
  uint32_t new_seed = 0;               // write: the new image
};

Figures RunToolScenario(const ToolScenario& s) {
  // Must outlive the last read of the part image, which lies in this directory.
  flashsim_test::ScratchDir scratch;
  const uint32_t size = Chip(s.part_chip.c_str()).size;
  const std::string part = scratch.path("part.bin");
  const std::string next = scratch.path("new.bin");
  flashsim_test::WriteBytes(part, s.part_seed == 0 ? std::vector<uint8_t>(size, 0xFF)
                                                   : RandomBytes(size, s.part_seed));
  if (s.new_seed != 0) flashsim_test::WriteBytes(next, RandomBytes(size, s.new_seed));
  std::vector<std::string> args;
  // Only an argument that is exactly NEW is replaced, since the path is not known until the
  // scratch directory exists.
  for (const std::string& arg : s.args) args.push_back(arg == "NEW" ? next : arg);
  for (const char* arg : {"--json", "--image"}) args.emplace_back(arg);
  args.push_back(part);
  args.insert(args.end(), {"--chip", s.part_chip});
  const flashsim_test::ProcessResult run = flashsim_test::RunFlashsim(args);
  Figures f;
  // Recorded and not asserted, like the statuses of the in-process scenarios.
  f["exit_status"] = std::to_string(run.exit_status);
  const nlohmann::json j = run.json();
  // What the module did and what it cost, as the report gives it; other fields
  // (the tool's own bookkeeping) are not the module's behaviour.
  static const char* const kBehaviour[] = {
      "result", "entry_status", "part_name", "flash_id", "flash_size", "active_command_set",
      "cmos_7a", "spi", "io", "opcode_counts", "modeled_ns", "pauses", "msr_reads", "tsc_reads",
      "cpuids", "cache_line_flushes", "cache_whole_flushes", "fences", "cache_line_fills", "boot",
      "data", "status_register_after"};
  for (const auto& [key, value] : j.items()) {
    // A listed field that is absent from the report is not added here; Compare then reports it as
    // no longer measured.
    if (std::find(std::begin(kBehaviour), std::end(kBehaviour), key) == std::end(kBehaviour))
      continue;
    // Plain scalars stay readable, so a changed count shows both numbers. Strings, arrays and
    // objects become digests of their dump, in which nlohmann::json sorts object keys, so their
    // order in the report has no effect.
    if (value.is_number() || value.is_boolean() || value.is_null()) {
      f[key] = value.dump();
    } else {
      Digest d;
      d.Add(value.dump());
      f[key] = d.Hex();
    }
  }
  Digest contents;
  // The part image is read back from the path given as --image, after the process has ended.
  const std::vector<uint8_t> after = flashsim_test::ReadBytes(part);
  contents.Add(after.data(), after.size());
  f["part_after"] = contents.Hex();
  return f;
}

std::map<std::string, ToolScenario> ToolScenarios() {
  std::map<std::string, ToolScenario> s;
  s["flashsim_boot_32mib"] = {{"boot"}, "W25Q256JV"};
  // 0x1FFF000 + 0x1000 is 0x2000000, so the read ends exactly at the end of the 32 MiB part.
  s["flashsim_read_32mib_upper"] = {{"read", "0x1FFF000", "0x1000"}, "W25Q256JV", 21};
  s["flashsim_write_1mib_random_to_random"] = {
      {"write", "NEW", "--no-wire-log"}, "W25Q80BW", 22, 23};
  s["flashsim_write_1mib_erased_to_random"] = {{"write", "NEW", "--no-wire-log"}, "W25Q80BW", 0, 24};
  // Equal seeds make the part and the new image identical, so these are the figures of a write
  // with nothing to change.
  s["flashsim_write_1mib_unchanged"] = {{"write", "NEW", "--no-wire-log"}, "W25Q80BW", 25, 25};
  s["flashsim_erase_32mib_upper"] = {{"erase", "0x1FE0000", "0x20000"}, "W25Q256JV", 26};
  s["flashsim_unprotect"] = {{"unprotect", "--status", "0x1C"}, "W25Q128JV"};
  return s;
}

std::string RecordedPath() { return FLASHPEIM_SCENARIO_DIGESTS; }

// scenario -> figure -> value, as recorded.
std::map<std::string, Figures> LoadRecorded() {
  std::map<std::string, Figures> recorded;
  // A file that can't be opened gives an empty map, and Compare then fails each scenario as having
  // no recorded figures.
  std::ifstream in(RecordedPath());
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string scenario;
    std::string figure;
    std::string value;
    fields >> scenario >> figure;
    // The value is the rest of the line, since a result such as "entry 0 ..." contains spaces.
    // std::ws drops the separator, which would otherwise become part of the value.
    std::getline(fields >> std::ws, value);
    recorded[scenario][figure] = value;
  }
  return recorded;
}

bool Updating() {
  const char* value = std::getenv(kUpdateVariable);
  return value != nullptr && std::string(value) == "1";
}

// Figures measured in this process, written out at the end when updating.
std::map<std::string, Figures>& Measured() {
  // A function-local static is built on first use, so tests and the environment share one map
  // whatever the order of initialisation.
  static std::map<std::string, Figures> measured;
  return measured;
}

class DigestFile : public testing::Environment {
 public:
  void TearDown() override {
    if (!Updating()) return;
    // The old file is replaced by what this process measured. An updating run must therefore cover
    // all scenarios in one process: a filtered run would leave the others out of the file.
    std::ofstream out(RecordedPath(), std::ios::trunc);
    out << "# Figures of the fixed scenarios of tests/scenarios/ScenarioDigestTest.cpp:\n"
           "# scenario, figure, value. Regenerate with\n"
           "#   cmake --build --preset default --target update-scenario-digests\n";
    // Both maps iterate in sorted order, so the file's layout does not depend on the order in
    // which tests ran.
    for (const auto& [scenario, figures] : Measured())
      for (const auto& [figure, value] : figures) out << scenario << " " << figure << " " << value << "\n";
    std::printf("wrote %zu scenarios to %s\n", Measured().size(), RecordedPath().c_str());
  }
};

// The initialiser does the work: the environment has to be registered before the tests start, and
// GoogleTest takes ownership of it.
[[maybe_unused]] testing::Environment* const kDigestFile =
    testing::AddGlobalTestEnvironment(new DigestFile);

void Compare(const std::string& scenario, const Figures& measured) {
  if (Updating()) {
    Measured()[scenario] = measured;
    return;
  }
  // Loaded once per process, on the first comparison.
  static const std::map<std::string, Figures> recorded = LoadRecorded();
  const auto it = recorded.find(scenario);
  ASSERT_NE(it, recorded.end()) << "scenario " << scenario << " has no recorded figures in "
                                << RecordedPath()
                                << " (cmake --build --preset default --target "
                                   "update-scenario-digests)";
  // The two loops check both directions: this one finds changed and unrecorded figures, the one
  // below finds recorded figures that have vanished. Neither stops at the first difference, so one
  // run lists them all.
  for (const auto& [figure, value] : measured) {
    const auto want = it->second.find(figure);
    if (want == it->second.end()) {
      ADD_FAILURE() << "scenario " << scenario << ": figure " << figure << " = " << value
                    << " was not recorded";
      continue;
    }
    EXPECT_EQ(value, want->second)
        << "scenario " << scenario << ": figure " << figure << " is " << value
        << ", recorded " << want->second;
  }
  for (const auto& [figure, value] : it->second) {
    EXPECT_TRUE(measured.contains(figure))
        << "scenario " << scenario << ": recorded figure " << figure << " is no longer measured";
  }
}

class BoardScenarioTest : public testing::TestWithParam<std::string> {};

TEST_P(BoardScenarioTest, Run_RecordedScenario_FiguresUnchanged) {
  // Built once for the whole suite. The test names come from the same function, so at() finds each
  // of them.
  static const std::map<std::string, BoardScenario> scenarios = BoardScenarios();
  Compare(GetParam(), RunBoardScenario(scenarios.at(GetParam())));
}

// The auto parameter makes this a template that serves both scenario tables.
std::vector<std::string> Names(const auto& scenarios) {
  std::vector<std::string> names;
  for (const auto& [name, scenario] : scenarios) names.push_back(name);
  return names;
}

// Evaluated while the program starts, before any test runs; it lists the names without building a
// board.
INSTANTIATE_TEST_SUITE_P(Scenarios, BoardScenarioTest, testing::ValuesIn(Names(BoardScenarios())),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

class ToolScenarioTest : public testing::TestWithParam<std::string> {};

TEST_P(ToolScenarioTest, Run_RecordedScenario_FiguresUnchanged) {
  static const std::map<std::string, ToolScenario> scenarios = ToolScenarios();
  Compare(GetParam(), RunToolScenario(scenarios.at(GetParam())));
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ToolScenarioTest, testing::ValuesIn(Names(ToolScenarios())),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

// Every recorded scenario is still run: none is dropped without the file
// saying so.
TEST(ScenarioDigestTest, Recorded_EveryScenario_StillRun) {
  // While updating, the file still holds the previous names, and a scenario removed on purpose
  // would fail here.
  if (Updating()) GTEST_SKIP() << "writing the figures";
  const std::vector<std::string> board = Names(BoardScenarios());
  const std::vector<std::string> tool = Names(ToolScenarios());
  // Compare can't notice this case, because a scenario that left the tables has no test to call
  // it.
  for (const auto& [scenario, figures] : LoadRecorded()) {
    EXPECT_TRUE(std::find(board.begin(), board.end(), scenario) != board.end() ||
                std::find(tool.begin(), tool.end(), scenario) != tool.end())
        << "recorded scenario " << scenario << " is no longer run";
  }
}

}  // namespace
