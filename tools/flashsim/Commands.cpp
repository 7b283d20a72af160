// flashsim's commands: boot, list-chips, and the operations of the device
// record (read, erase, program, unprotect, and the updater's write).
#include "tools/flashsim/Commands.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <numeric>

#include "FlashPeim.h"
#include "tools/flashsim/Report.h"
#include "tools/flashsim/Session.h"
#include "tools/flashsim/WritePlan.h"

namespace flashsim {
namespace {

constexpr uint64_t k4GiB = 1ull << 32;
constexpr uint32_t kGroupedEraseSize = 0x10000;
constexpr uint32_t kSmallEraseBlock = 0x1000;
constexpr uint32_t kProgramPiece = 64;  // the module's largest program chunk

std::string HexNumber(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

// What one operation did on the board, apart from the boot.
struct Capture {
  const std::vector<sim::SpiTransaction>* spi = nullptr;  // the board's log, not a copy
  std::vector<sim::PortAccess> io;
  std::map<uint8_t, uint64_t> opcode_counts;
  sim::CacheStats cache;
  uint64_t modeled_ns = 0;
  uint64_t pauses = 0;
  uint64_t msr_reads = 0;
  bool power_lost = false;  // the operation never returned: a power-loss fault hit
  std::vector<std::string> faults;  // armed for the operation, as --fault takes them
};

// Runs one operation with the board's faults armed. A power loss stops the
// operation where it was; the part keeps what it had done.
Capture Run(sim::Board& board, bool wire_log_detail, const std::function<void()>& operation) {
  board.clear_logs();
  board.set_wire_log_detail(wire_log_detail);
  const uint64_t start_ns = board.clock().now_ns();
  board.ArmFaults();
  Capture capture;
  capture.faults = sim::DescribeFaults(board.armed_faults());
  try {
    operation();
  } catch (const sim::PowerLoss&) {
    capture.power_lost = true;
  }
  capture.modeled_ns = board.clock().now_ns() - start_ns;
  capture.spi = &board.wire_log();
  capture.io = board.io_log();
  capture.opcode_counts = board.opcode_counts();
  capture.cache = board.cache_stats();
  capture.pauses = board.pauses();
  capture.msr_reads = board.msr_read_count();
  board.set_wire_log_detail(true);
  return capture;
}

// The operation's JSON apart from its wire log, which Finish streams after it.
Json OperationJson(const BootRecord& boot, const std::string& command, const Capture& capture,
                   bool with_wire_log) {
  Json j = BootFieldsToJson(boot);
  j["command"] = command;
  j["result"] = nullptr;
  j["io"] = IoToJson(capture.io);
  j["opcode_counts"] = OpcodeCountsToJson(capture.opcode_counts);
  j["cache_flushes"] = capture.cache.line_flushes + capture.cache.whole_flushes;
  j["cache_line_flushes"] = capture.cache.line_flushes;
  j["cache_whole_flushes"] = capture.cache.whole_flushes;
  j["fences"] = capture.cache.fences;
  j["modeled_ns"] = capture.modeled_ns;
  j["pauses"] = capture.pauses;
  j["msr_reads"] = capture.msr_reads;
  j["faults"] = capture.faults;
  Json boot_logs;
  if (with_wire_log) boot_logs["spi"] = SpiToJson(boot.spi);
  boot_logs["io"] = IoToJson(boot.io);
  boot_logs["modeled_ns"] = boot.modeled_ns;
  j["boot"] = std::move(boot_logs);
  return j;
}

void PrintBootSummary(std::ostream& out, const BootRecord& boot) {
  out << "boot: entry " << DescribeStatus(boot.entry_status) << ", window base "
      << HexNumber(boot.rom_base) << " size " << HexNumber(boot.rom_size) << ", ";
  if (boot.identified)
    out << boot.part_name.value_or("(no name)") << ", " << boot.flash_size << " bytes, granule "
        << boot.program_granule << ", erase block " << boot.erase_block_size << "\n";
  else
    out << "no part identified\n";
}

void PrintOperation(std::ostream& out, const Capture& capture) {
  out << "SPI transactions (" << capture.spi->size() << "):\n";
  PrintTransactions(out, *capture.spi, capture.opcode_counts, 100);
  out << "cache flushes " << capture.cache.line_flushes + capture.cache.whole_flushes << ", fences "
      << capture.cache.fences << "\n";
  out << "modelled time " << capture.modeled_ns << " ns (" << DescribeDuration(capture.modeled_ns)
      << ")\n";
}

// Address and length of a read, erase or program, checked against what the
// tool can hand the module: the range stays inside 4 GiB and within the part's
// size (a flash offset range inside the part).
struct Range {
  uint32_t address = 0;
  uint32_t length = 0;
};

Range CheckRange(const CommandLine& line, uint64_t length, const char* length_name,
                 uint32_t part_size) {
  const uint64_t address = ParseNumberOrThrow("ADDRESS", line.address, 0xFFFFFFFF);
  if (address + length > k4GiB)
    throw UsageError("ADDRESS " + HexNumber(address) + " + " + length_name + " " +
                     HexNumber(length) + " goes beyond 4 GiB");
  if (length > part_size)
    throw UsageError(std::string(length_name) + " " + HexNumber(length) +
                     " is larger than the part (" + HexNumber(part_size) + " bytes)");
  if (!line.memory && address + length > part_size)
    throw UsageError("flash offsets " + HexNumber(address) + " to " + HexNumber(address + length) +
                     " go beyond the part (" + HexNumber(part_size) +
                     " bytes); use --memory for a CPU address");
  return {static_cast<uint32_t>(address), static_cast<uint32_t>(length)};
}

struct ProgramOutcome {
  bool ok = true;
  uint32_t calls = 0;
  uint32_t done = 0;
  uint32_t failed_at = 0;
};

// Programs `length` bytes the way the record's callers must: one chunk per
// call, advancing address and buffer by how much *Length went down, until all
// is done or a call fails.
ProgramOutcome ProgramLoop(SPI_FLASH_DEVICE& device, uint32_t address, uint8_t* data,
                           uint32_t length, uint8_t is_memory) {
  ProgramOutcome outcome;
  uint32_t remaining = length;
  while (remaining > 0) {
    const uint32_t before = remaining;
    ++outcome.calls;
    const BOOLEAN ok = device.ProgramFlash(address, data, &remaining, is_memory);
    // A call that reports success without lowering *Length (or raises it)
    // would never finish: count it as a failure.
    if (!ok || remaining >= before) {
      outcome.ok = false;
      outcome.failed_at = address;
      remaining = before;
      break;
    }
    const uint32_t advanced = before - remaining;
    address += advanced;
    data += advanced;
  }
  outcome.done = length - remaining;
  return outcome;
}

class ProgressBar {
 public:
  ProgressBar(std::ostream* out, const char* label, uint64_t total)
      : out_(out), label_(label), total_(total) {}
  void Update(uint64_t done) {
    if (out_ == nullptr || total_ == 0) return;
    const int percent = static_cast<int>(done * 100 / total_);
    if (percent == last_percent_) return;
    last_percent_ = percent;
    constexpr int kWidth = 40;
    const int filled = percent * kWidth / 100;
    *out_ << "\r" << label_ << " [" << std::string(filled, '#') << std::string(kWidth - filled, '.')
          << "] " << percent << "%" << std::flush;
  }
  void Finish() {
    if (out_ != nullptr && last_percent_ >= 0) *out_ << "\n" << std::flush;
  }

 private:
  std::ostream* out_;
  const char* label_;
  uint64_t total_;
  int last_percent_ = -1;
};

// The inputs every device command needs before the board is built.
struct Prepared {
  sim::ChipInfo chip;
  std::optional<std::vector<uint8_t>> setup_variable;
  std::optional<std::vector<uint8_t>> image;  // none: the part starts erased
};

Prepared Prepare(const CommandLine& line) {
  ValidateBoardOptions(line.board);
  Prepared prepared;
  prepared.chip = ResolveChip(line.board);
  prepared.setup_variable = MakeSetupVariable(line.board);
  if (line.board.image) {
    std::error_code ec;
    if (std::filesystem::exists(*line.board.image, ec)) {
      prepared.image = ReadFileOrThrow("--image", *line.board.image);
      if (prepared.image->size() != prepared.chip.size)
        throw UsageError("--image: '" + *line.board.image + "' holds " +
                         std::to_string(prepared.image->size()) + " bytes but the part (" +
                         prepared.chip.name + ") holds " + std::to_string(prepared.chip.size) +
                         "; the file is left as it is");
    }
  }
  return prepared;
}

// Writes the part's contents back to --image. Returns false (after saying so)
// when it cannot.
bool SaveImage(const CommandLine& line, Session& session, std::ostream& err) {
  if (!line.board.image) return true;
  if (WriteFileAtomically(*line.board.image, session.board().flash().contents())) return true;
  err << "flashsim: --image: cannot write '" << *line.board.image << "'\n";
  return false;
}

// Saves the image, then prints the JSON (if any) with `spi` streamed from the
// board's log when given.
int Finish(const CommandLine& line, Session& session, std::ostream& out, std::ostream& err,
           const Json* json, int status, const std::vector<sim::SpiTransaction>* spi = nullptr) {
  const bool saved = SaveImage(line, session, err);
  if (json != nullptr && spi != nullptr)
    PrintJsonWithSpi(out, *json, *spi);
  else if (json != nullptr)
    out << json->dump() << "\n";
  if (!saved) return kExitFailed;
  return status;
}

// The end of a run whose operation a power loss cut short: the image keeps
// what the part had done, and the run fails.
int PowerLost(const CommandLine& line, Session& session, std::ostream& out, std::ostream& err,
              const Capture& capture) {
  err << "flashsim: the board lost power during '" << line.command << "' after "
      << std::accumulate(capture.opcode_counts.begin(), capture.opcode_counts.end(), uint64_t{0},
                         [](uint64_t sum, const auto& count) { return sum + count.second; })
      << " SPI commands\n";
  if (line.board.json) {
    Json j = OperationJson(session.boot(), line.command, capture, false);
    j["error"] = "power lost";
    return Finish(line, session, out, err, &j, kExitFailed);
  }
  PrintBootSummary(out, session.boot());
  return Finish(line, session, out, err, nullptr, kExitFailed);
}

int NoDevice(const CommandLine& line, Session& session, std::ostream& out, std::ostream& err) {
  err << "flashsim: no flash part was identified at boot; '" << line.command << "' needs one\n";
  if (line.board.json) {
    Json j = BootFieldsToJson(session.boot());
    j["command"] = line.command;
    j["result"] = nullptr;
    j["error"] = "no flash part identified";
    return Finish(line, session, out, err, &j, kExitFailed);
  }
  PrintBootSummary(out, session.boot());
  return Finish(line, session, out, err, nullptr, kExitFailed);
}

int RunBoot(const CommandLine& line, std::ostream& out, std::ostream& err) {
  Prepared prepared = Prepare(line);
  Session session(line.board, prepared.chip, prepared.setup_variable, prepared.image);
  const BootRecord& boot = session.Boot(line.board.wire_log);
  if (!line.board.json) {
    PrintBoot(out, boot);
    return Finish(line, session, out, err, nullptr, kExitOk);
  }
  Json j = BootFieldsToJson(boot);
  if (line.board.wire_log) j["spi"] = SpiToJson(boot.spi);
  j["io"] = IoToJson(boot.io);
  j["opcode_counts"] = OpcodeCountsToJson(boot.opcode_counts);
  j["modeled_ns"] = boot.modeled_ns;
  return Finish(line, session, out, err, &j, kExitOk);
}

int RunListChips(const CommandLine& line, std::ostream& out) {
  ValidateBoardOptions(line.board);
  if (line.board.json) {
    Json list = Json::array();
    for (const sim::ChipInfo& chip : sim::Catalogue()) {
      Json erase = Json::array();
      for (uint8_t i = 0; i < chip.erase_count; ++i)
        erase.push_back({{"opcode", chip.erase[i].opcode}, {"size", chip.erase[i].size}});
      list.push_back({{"name", chip.name},
                      {"vendor", chip.vendor},
                      {"jedec_id", HexBytes(chip.jedec)},
                      {"id90", HexBytes(std::span(chip.id90).first(chip.id90_len))},
                      {"size", chip.size},
                      {"page_size", chip.page_size},
                      {"erase", std::move(erase)},
                      {"has_4byte_opcodes", chip.has_4byte_opcodes},
                      {"powers_on_4byte", chip.powers_on_4byte}});
    }
    out << list.dump() << "\n";
    return kExitOk;
  }
  size_t width = 4;
  for (const sim::ChipInfo& chip : sim::Catalogue()) width = std::max(width, chip.name.size());
  char header[160];
  std::snprintf(header, sizeof header, "%-*s  %-6s  %-6s  %10s  %s\n", static_cast<int>(width),
                "name", "jedec", "id90", "size", "vendor");
  out << header;
  for (const sim::ChipInfo& chip : sim::Catalogue()) {
    const std::string id90 = HexBytes(std::span(chip.id90).first(chip.id90_len));
    char row[160];
    std::snprintf(row, sizeof row, "%-*s  %-6s  %-6s  %10u  %s\n", static_cast<int>(width),
                  chip.name.c_str(), HexBytes(chip.jedec).c_str(), id90.c_str(), chip.size,
                  chip.vendor.c_str());
    out << row;
  }
  return kExitOk;
}

int RunRead(const CommandLine& line, std::ostream& out, std::ostream& err) {
  Prepared prepared = Prepare(line);
  const uint64_t length = ParseNumberOrThrow("LENGTH", line.length, 0xFFFFFFFF);
  const Range range = CheckRange(line, length, "LENGTH", prepared.chip.size);
  Session session(line.board, prepared.chip, prepared.setup_variable, prepared.image);
  session.Boot();
  if (gDetectedDevice == nullptr) return NoDevice(line, session, out, err);

  std::vector<uint8_t> data(range.length);
  uint32_t remaining = range.length;
  Capture capture = Run(session.board(), line.board.wire_log, [&] {
    gDetectedDevice->ReadFlash(range.address, data.data(), &remaining, line.memory ? 1 : 0);
  });
  if (capture.power_lost) return PowerLost(line, session, out, err, capture);
  if (line.out_file && !WriteFileAtomically(*line.out_file, data)) {
    err << "flashsim: --out: cannot write '" << *line.out_file << "'\n";
    SaveImage(line, session, err);
    return kExitFailed;
  }
  if (line.board.json) {
    Json j = OperationJson(session.boot(), line.command, capture, line.board.wire_log);
    j["address"] = range.address;
    j["length"] = range.length;
    j["length_after"] = remaining;
    if (!line.out_file) j["data"] = HexBytes(data);
    return Finish(line, session, out, err, &j, kExitOk,
                  line.board.wire_log ? capture.spi : nullptr);
  }
  PrintBootSummary(out, session.boot());
  if (line.out_file)
    out << "read " << range.length << " bytes to '" << *line.out_file << "'\n";
  else
    PrintHexDump(out, range.address, data);
  PrintOperation(out, capture);
  return Finish(line, session, out, err, nullptr, kExitOk);
}

int RunErase(const CommandLine& line, std::ostream& out, std::ostream& err) {
  Prepared prepared = Prepare(line);
  const uint64_t size = ParseNumberOrThrow("SIZE", line.length, 0xFFFFFFFF);
  const Range range = CheckRange(line, size, "SIZE", prepared.chip.size);
  Session session(line.board, prepared.chip, prepared.setup_variable, prepared.image);
  session.Boot();
  if (gDetectedDevice == nullptr) return NoDevice(line, session, out, err);

  EFI_STATUS status = 0;
  Capture capture = Run(session.board(), line.board.wire_log, [&] {
    status = gDetectedDevice->EraseRange(range.address, range.length, line.memory ? 1 : 0);
  });
  if (capture.power_lost) return PowerLost(line, session, out, err, capture);
  const int exit_status = EFI_ERROR(status) ? kExitFailed : kExitOk;
  if (line.board.json) {
    Json j = OperationJson(session.boot(), line.command, capture, line.board.wire_log);
    j["result"] = status;
    j["address"] = range.address;
    j["size"] = range.length;
    return Finish(line, session, out, err, &j, exit_status,
                  line.board.wire_log ? capture.spi : nullptr);
  }
  PrintBootSummary(out, session.boot());
  out << "EraseRange(" << HexNumber(range.address) << ", " << HexNumber(range.length) << ", "
      << (line.memory ? "CPU address" : "flash offset") << ") -> " << DescribeStatus(status)
      << "\n";
  PrintOperation(out, capture);
  return Finish(line, session, out, err, nullptr, exit_status);
}

int RunProgram(const CommandLine& line, std::ostream& out, std::ostream& err) {
  Prepared prepared = Prepare(line);
  std::vector<uint8_t> data = ReadFileOrThrow("FILE", line.file);
  const Range range = CheckRange(line, data.size(), "FILE size", prepared.chip.size);
  Session session(line.board, prepared.chip, prepared.setup_variable, prepared.image);
  session.Boot();
  if (gDetectedDevice == nullptr) return NoDevice(line, session, out, err);

  ProgramOutcome outcome;
  Capture capture = Run(session.board(), line.board.wire_log, [&] {
    outcome = ProgramLoop(*gDetectedDevice, range.address, data.data(), range.length,
                          line.memory ? 1 : 0);
  });
  if (capture.power_lost) return PowerLost(line, session, out, err, capture);
  const int exit_status = outcome.ok ? kExitOk : kExitFailed;
  if (!outcome.ok)
    err << "flashsim: ProgramFlash failed at " << HexNumber(outcome.failed_at) << " after "
        << outcome.done << " of " << range.length << " bytes\n";
  if (line.board.json) {
    Json j = OperationJson(session.boot(), line.command, capture, line.board.wire_log);
    j["result"] = outcome.ok;
    j["address"] = range.address;
    j["length"] = range.length;
    j["programmed"] = outcome.done;
    j["calls"] = outcome.calls;
    j["failed_at"] = outcome.ok ? Json(nullptr) : Json(outcome.failed_at);
    return Finish(line, session, out, err, &j, exit_status,
                  line.board.wire_log ? capture.spi : nullptr);
  }
  PrintBootSummary(out, session.boot());
  out << "ProgramFlash: " << outcome.done << " of " << range.length << " bytes in " << outcome.calls
      << " calls: " << (outcome.ok ? "success" : "FAILED") << "\n";
  PrintOperation(out, capture);
  return Finish(line, session, out, err, nullptr, exit_status);
}

int RunUnprotect(const CommandLine& line, std::ostream& out, std::ostream& err) {
  Prepared prepared = Prepare(line);
  Session session(line.board, prepared.chip, prepared.setup_variable, prepared.image);
  session.Boot();
  if (gDetectedDevice == nullptr) return NoDevice(line, session, out, err);

  EFI_STATUS status = 0;
  Capture capture = Run(session.board(), line.board.wire_log,
                        [&] { status = gDetectedDevice->ClearBlockProtection(); });
  if (capture.power_lost) return PowerLost(line, session, out, err, capture);
  const uint8_t status_after = session.board().flash().status();
  const int exit_status = EFI_ERROR(status) ? kExitFailed : kExitOk;
  if (line.board.json) {
    Json j = OperationJson(session.boot(), line.command, capture, line.board.wire_log);
    j["result"] = status;
    j["status_register_after"] = status_after;
    return Finish(line, session, out, err, &j, exit_status,
                  line.board.wire_log ? capture.spi : nullptr);
  }
  PrintBootSummary(out, session.boot());
  out << "ClearBlockProtection() -> " << DescribeStatus(status) << "; status register now "
      << HexNumber(status_after) << "\n";
  PrintOperation(out, capture);
  return Finish(line, session, out, err, nullptr, exit_status);
}

struct WriteOutcome {
  bool ok = true;
  std::string failure;
  uint32_t failed_at = 0;
  uint32_t block_size = 0;
  uint32_t blocks = 0;
  uint32_t unchanged = 0;
  uint32_t erased = 0;
  uint32_t programmed = 0;
  uint32_t erase_calls = 0;
  uint32_t program_calls = 0;
};

// The update a firmware updater runs through the device record, erase block by
// erase block: read, skip when equal, erase when some bit must go from 0 to 1,
// program what differs, read back to verify.
//
// Parts with 4 KiB erase blocks are planned 64 KiB at a time: where all sixteen
// blocks of a 64 KiB-aligned region need an erase, one EraseRange over the
// region lets the module send a single 64 KiB erase; otherwise each block is
// erased on its own. Erases of a region all come before its programs.
WriteOutcome WriteImage(SPI_FLASH_DEVICE& device, std::vector<uint8_t>& image,
                        ProgressBar& progress) {
  WriteOutcome outcome;
  UINT32* sizes = nullptr;
  UINT32 count = 0;
  if (!device.GetEraseBlockSizes(&sizes, &count) || sizes == nullptr || count == 0 ||
      sizes[0] == 0) {
    outcome.ok = false;
    outcome.failure = "the device record reports no erase block size";
    return outcome;
  }
  const uint32_t block = sizes[0];
  const uint32_t total = static_cast<uint32_t>(image.size());
  outcome.block_size = block;
  if (total % block != 0) {
    outcome.ok = false;
    outcome.failure =
        "the part's size is not a multiple of its erase block (" + HexNumber(block) + ")";
    return outcome;
  }
  outcome.blocks = total / block;
  const uint32_t region =
      (block == kSmallEraseBlock && total % kGroupedEraseSize == 0) ? kGroupedEraseSize : block;
  const uint32_t piece = device.ProgramGranule == 1 ? 1 : kProgramPiece;
  std::vector<uint8_t> current(region);

  auto read = [&](uint32_t offset) {
    uint32_t length = region;
    device.ReadFlash(offset, current.data(), &length, 0);
  };
  auto fail = [&](uint32_t offset, std::string why) {
    outcome.ok = false;
    outcome.failed_at = offset;
    outcome.failure = std::move(why);
  };

  for (uint32_t base = 0; base < total; base += region) {
    read(base);
    std::span<const uint8_t> desired(image.data() + base, region);
    const RegionPlan plan = PlanRegion(current, desired, block, piece, region != block);
    for (const ByteSpan& erase : plan.erases) {
      ++outcome.erase_calls;
      const EFI_STATUS status = device.EraseRange(base + erase.offset, erase.length, 0);
      if (EFI_ERROR(status)) {
        fail(base + erase.offset, "EraseRange returned " + DescribeStatus(status));
        return outcome;
      }
    }
    for (const ByteSpan& span : plan.programs) {
      const ProgramOutcome programmed = ProgramLoop(
          device, base + span.offset, image.data() + base + span.offset, span.length, 0);
      outcome.program_calls += programmed.calls;
      if (!programmed.ok) {
        fail(programmed.failed_at, "ProgramFlash failed");
        return outcome;
      }
    }
    if (plan.blocks_unchanged * block != region) {
      read(base);
      const auto mismatch =
          std::mismatch(current.begin(), current.end(), desired.begin(), desired.end());
      if (mismatch.first != current.end()) {
        fail(base + static_cast<uint32_t>(mismatch.first - current.begin()),
             "verification read back different data");
        return outcome;
      }
    }
    // Counted once the region is done and verified, so a failed run reports
    // only the blocks it finished.
    outcome.unchanged += plan.blocks_unchanged;
    outcome.erased += plan.blocks_erased;
    outcome.programmed += plan.blocks_programmed;
    progress.Update(uint64_t{base} + region);
  }
  return outcome;
}

int RunWrite(const CommandLine& line, std::ostream& out, std::ostream& err,
             const Environment& environment) {
  Prepared prepared = Prepare(line);
  std::vector<uint8_t> image = ReadFileOrThrow("FILE", line.file);
  if (image.size() != prepared.chip.size)
    throw UsageError("FILE: '" + line.file + "' holds " + std::to_string(image.size()) +
                     " bytes but the part (" + prepared.chip.name + ") holds " +
                     std::to_string(prepared.chip.size));
  Session session(line.board, prepared.chip, prepared.setup_variable, prepared.image);
  session.Boot();
  if (gDetectedDevice == nullptr) return NoDevice(line, session, out, err);

  // The full wire log of a whole-part write is tens of millions of status
  // polls: keep it only when the JSON output asks for it.
  const bool detail = line.board.json && line.board.wire_log;
  ProgressBar progress(environment.progress_bar ? &err : nullptr, "write", image.size());
  WriteOutcome outcome;
  Capture capture = Run(session.board(), detail,
                        [&] { outcome = WriteImage(*gDetectedDevice, image, progress); });
  progress.Finish();
  if (capture.power_lost) return PowerLost(line, session, out, err, capture);
  const int exit_status = outcome.ok ? kExitOk : kExitFailed;
  if (!outcome.ok)
    err << "flashsim: write failed at " << HexNumber(outcome.failed_at) << ": " << outcome.failure
        << "\n";
  if (line.board.json) {
    Json j = OperationJson(session.boot(), line.command, capture, detail);
    j["result"] = outcome.ok;
    j["blocks"] = {{"size", outcome.block_size},
                   {"total", outcome.blocks},
                   {"unchanged", outcome.unchanged},
                   {"erased", outcome.erased},
                   {"programmed", outcome.programmed}};
    j["erase_calls"] = outcome.erase_calls;
    j["program_calls"] = outcome.program_calls;
    j["failed_at"] = outcome.ok ? Json(nullptr) : Json(outcome.failed_at);
    j["failure"] = outcome.ok ? Json(nullptr) : Json(outcome.failure);
    return Finish(line, session, out, err, &j, exit_status, detail ? capture.spi : nullptr);
  }
  PrintBootSummary(out, session.boot());
  out << "write: " << outcome.blocks << " blocks of " << outcome.block_size
      << " bytes: " << outcome.unchanged << " unchanged, " << outcome.erased << " erased, "
      << outcome.programmed << " programmed\n";
  out << "calls: " << outcome.erase_calls << " EraseRange, " << outcome.program_calls
      << " ProgramFlash\n";
  out << "SPI commands by opcode:\n";
  PrintOpcodeCounts(out, capture.opcode_counts);
  out << "cache flushes " << capture.cache.line_flushes + capture.cache.whole_flushes << ", fences "
      << capture.cache.fences << "\n";
  out << "modelled time " << capture.modeled_ns << " ns (" << DescribeDuration(capture.modeled_ns)
      << ")\n";
  out << "result: " << (outcome.ok ? "success" : "FAILED") << "\n";
  return Finish(line, session, out, err, nullptr, exit_status);
}

}  // namespace

int RunCommand(const CommandLine& line, std::ostream& out, std::ostream& err,
               const Environment& environment) {
  try {
    if (line.command == "boot") return RunBoot(line, out, err);
    if (line.command == "list-chips") return RunListChips(line, out);
    if (line.command == "read") return RunRead(line, out, err);
    if (line.command == "erase") return RunErase(line, out, err);
    if (line.command == "program") return RunProgram(line, out, err);
    if (line.command == "unprotect") return RunUnprotect(line, out, err);
    if (line.command == "write") return RunWrite(line, out, err, environment);
    err << "flashsim: unknown command '" << line.command << "'\n";
    return kExitUsage;
  } catch (const UsageError& error) {
    err << "flashsim: " << error.what() << "\n";
    return kExitUsage;
  }
}

}  // namespace flashsim
