// flashsim's commands: boot, list-chips, and the operations of the device
// record (read, erase, program, unprotect, the updater's write, verify).
#include "tools/flashsim/Commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>

#include "tools/flashsim/Diagnosis.h"
#include "tools/flashsim/FileLock.h"
#include "tools/flashsim/OutputFile.h"
#include "tools/flashsim/Report.h"
#include "tools/flashsim/SameFile.h"
#include "tools/flashsim/Session.h"
#include "tools/flashsim/Update.h"
#include "tools/flashsim/VcdWriter.h"
#include "tools/flashsim/WireTap.h"
#include "tools/flashsim/WritePlan.h"

namespace flashsim {
namespace {

constexpr uint64_t k4GiB = 1ull << 32;

std::string HexNumber(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

// `reason`, and when the part answered its identification command, what it
// answered: the module's tables do not hold that part.
std::string UnidentifiedReason(const BootRecord& boot, std::string reason) {
  for (const sim::SpiTransaction& t : boot.spi) {
    if (t.opcode == 0x9F && !t.rx.empty()) {
      reason += ": the part answered 0x9F with " + HexBytes(t.rx) +
                ", which the module's tables do not hold";
      break;
    }
  }
  return reason;
}

// What one operation did on the board, apart from the boot. Its transactions
// are not here: they went to the wire tap's sinks as they were made.
struct Capture {
  std::vector<sim::PortAccess> io;
  std::map<uint8_t, uint64_t> opcode_counts;
  uint64_t transactions = 0;
  sim::CacheStats cache;
  uint64_t modeled_ns = 0;
  uint64_t pauses = 0;
  uint64_t msr_reads = 0;
  uint64_t tsc_reads = 0;
  uint64_t cpuids = 0;
  bool power_lost = false;          // the operation never returned: a power-loss fault hit
  std::vector<std::string> faults;  // armed for the operation, as --fault takes them
};

// Runs the operation with the board's faults armed and the log keeping
// nothing: every transaction goes to the observer the run has set, so memory
// does not grow with the run. A power loss stops the operation where it was;
// the part keeps what it had done.
Capture Run(sim::Board& board, const std::function<void()>& operation) {
  board.clear_logs();
  board.set_wire_log_detail(false);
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
  capture.io = board.io_log();
  capture.opcode_counts = board.opcode_counts();
  capture.transactions = board.transaction_count();
  capture.cache = board.cache_stats();
  capture.pauses = board.pauses();
  capture.msr_reads = board.msr_read_count();
  capture.tsc_reads = board.tsc_reads();
  capture.cpuids = board.cpuid_count();
  board.set_wire_log_detail(true);
  return capture;
}

// Adds the members of `from` to `into`, in their order.
void Merge(Json& into, const Json& from) {
  for (auto it = from.begin(); it != from.end(); ++it) into[it.key()] = *it;
}

// The fields every device command's JSON starts with: the version, the boot's
// identification and the boot's own logs. The operation's "spi" list follows.
Json HeadJson(const BootRecord& boot, const std::string& command, bool with_wire_log) {
  Json j;
  j["schema_version"] = kJsonSchemaVersion;
  Merge(j, BootFieldsToJson(boot));
  j["entry_status_name"] = StatusName(boot.entry_status);
  j["command"] = command;
  Json boot_logs;
  if (with_wire_log) boot_logs["spi"] = SpiToJson(boot.spi);
  boot_logs["io"] = IoToJson(boot.io);
  boot_logs["modeled_ns"] = boot.modeled_ns;
  j["boot"] = std::move(boot_logs);
  return j;
}

// The operation's fields after its "spi" list.
Json CaptureJson(const Capture& capture) {
  Json j;
  j["io"] = IoToJson(capture.io);
  j["opcode_counts"] = OpcodeCountsToJson(capture.opcode_counts);
  j["cache_flushes"] = capture.cache.line_flushes + capture.cache.whole_flushes;
  j["cache_line_flushes"] = capture.cache.line_flushes;
  j["cache_whole_flushes"] = capture.cache.whole_flushes;
  j["fences"] = capture.cache.fences;
  j["modeled_ns"] = capture.modeled_ns;
  j["pauses"] = capture.pauses;
  j["msr_reads"] = capture.msr_reads;
  j["tsc_reads"] = capture.tsc_reads;
  j["cpuids"] = capture.cpuids;
  j["cache_line_fills"] = capture.cache.line_fills;
  j["faults"] = capture.faults;
  return j;
}

void SetResult(Json& j, EFI_STATUS status) {
  j["result"] = status;
  j["result_name"] = StatusName(status);
}
void SetResult(Json& j, bool ok) {
  j["result"] = ok;
  j["result_name"] = ok ? "TRUE" : "FALSE";
}

// Members of `object` written into an object already open on `out`.
void WriteMembers(std::ostream& out, const Json& object, bool first) {
  std::string text = object.dump();
  if (text.size() <= 2) return;
  text = text.substr(1, text.size() - 2);
  if (!first) out << ',';
  out << text;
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

void PrintOperation(std::ostream& out, const Capture& capture, const FoldedLog* folded) {
  out << "SPI transactions (" << capture.transactions << "):\n";
  if (folded != nullptr)
    folded->Print(out, capture.opcode_counts);
  else
    PrintOpcodeCounts(out, capture.opcode_counts);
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

// The flash offset a CPU address or flash offset of the command line names,
// as the chipset decodes the window (for reasons and warnings).
uint32_t FlashOffsetOf(sim::Board& board, uint32_t address, bool memory) {
  if (!memory) return address;
  return board.WindowOffset(address);
}

// The commands that change the part; the others (boot, read, verify) only
// look at it.
bool ChangesPart(const std::string& command) {
  return command == "erase" || command == "program" || command == "unprotect" || command == "write";
}

// The commands whose FILE is an input ("-": standard input).
bool ReadsFile(const std::string& command) {
  return command == "write" || command == "verify" || command == "program";
}

// The inputs every device command needs before the board is built, and the
// files it will write, checked before anything runs.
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
};

// Reads an existing --image: at most one byte more than the part holds. It
// must still be a regular file when it is opened (it was checked before the
// lock; a FIFO put in its place would block the open for ever).
std::vector<uint8_t> ReadImage(const std::string& path, uint32_t part_size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    throw UsageError("--image: cannot open " + Quoted(path) + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw UsageError("--image: " + Quoted(path) + " is not a regular file");
  }
  std::vector<uint8_t> data(uint64_t{part_size} + 1);
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      throw UsageError("--image: cannot read " + Quoted(path) + ": " + std::strerror(error));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  data.resize(got);
  return data;
}

// Reads standard input to its end, or to one byte more than `limit` (a FILE
// larger than the part is refused without reading all of it).
std::vector<uint8_t> ReadStandardInput(uint32_t limit) {
  std::vector<uint8_t> data;
  const size_t most = size_t{limit} + 1;
  constexpr size_t kPiece = 1 << 16;
  while (data.size() < most) {
    const size_t at = data.size();
    data.resize(std::min(most, at + kPiece));
    const ssize_t n = ::read(STDIN_FILENO, data.data() + at, data.size() - at);
    if (n < 0 && errno == EINTR) {
      data.resize(at);
      continue;
    }
    if (n < 0)
      throw UsageError(std::string("FILE: cannot read standard input: ") + std::strerror(errno));
    data.resize(at + static_cast<size_t>(n));
    if (n == 0) break;
  }
  return data;
}

// What a file of `mode` is, for a refusal.
const char* FileKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

Prepared Prepare(const CommandLine& line) {
  ValidateBoardOptions(line.board);
  Prepared prepared;
  prepared.chip = ResolveChip(line.board);
  prepared.setup_variable = MakeSetupVariable(line.board);
  const bool quiet = line.board.quiet;
  const bool json = line.board.json && !quiet;
  if (line.out_file) prepared.out_file = OutputFile::Check("--out", *line.out_file, true);
  if (line.board.wire_log_file)
    prepared.wire_log = OutputFile::Check("--wire-log", *line.board.wire_log_file, true);
  if (line.board.vcd) prepared.vcd = OutputFile::Check("--vcd", *line.board.vcd, true);

  // Standard output carries one thing: one output, or the JSON report. The
  // text report steps aside to standard error for an output on it.
  std::vector<std::string> on_stdout;
  for (const auto& [name, file] :
       {std::pair{"--out", &prepared.out_file}, std::pair{"--wire-log", &prepared.wire_log},
        std::pair{"--vcd", &prepared.vcd}})
    if (*file && (*file)->kind() == OutputFile::Kind::kStdout) on_stdout.push_back(name);
  if (on_stdout.size() > 1)
    throw UsageError(on_stdout[0] + " - and " + on_stdout[1] +
                     " -: standard output takes one output; name a file for the other");
  if (json && !on_stdout.empty())
    throw UsageError(on_stdout[0] +
                     " -: standard output carries the JSON report; name a file, or add --quiet");

  bool image_exists = false;
  if (line.board.image) {
    const std::string& path = *line.board.image;
    if (path == "-")
      throw UsageError(
          "--image: '-' cannot be standard input and output at once; name a file "
          "(./- for a file called -)");
    struct stat st {};
    const std::string target = ResolveSymbolicLinks("--image", path);
    image_exists = ::stat(target.c_str(), &st) == 0;
    if (image_exists && S_ISDIR(st.st_mode))
      throw UsageError("--image: " + Quoted(path) + " is a directory");
    if (image_exists && !S_ISREG(st.st_mode))
      throw UsageError("--image: " + Quoted(path) + " is " + FileKind(st.st_mode) +
                       "; the part's image must be a regular file (or a new one)");
    // A command that only looks does not make a file a mistyped name would
    // leave behind; the part starts erased as it would with a new file.
    if (image_exists || ChangesPart(line.command))
      prepared.image_out = OutputFile::Check("--image", path, false);
  }

  std::vector<NamedFile> files;
  if (line.board.image) files.push_back({"--image", *line.board.image});
  if (line.out_file) files.push_back({"--out", *line.out_file});
  if (line.board.vcd) files.push_back({"--vcd", *line.board.vcd});
  if (line.board.wire_log_file) files.push_back({"--wire-log", *line.board.wire_log_file});
  if (ReadsFile(line.command)) files.push_back({"FILE", line.file, true});
  if (!quiet && on_stdout.empty())
    files.push_back({"standard output (the report)", "-", false, true});
  RefuseSameFile(files);

  if (ReadsFile(line.command) && line.file == "-")
    prepared.input = ReadStandardInput(prepared.chip.size);

  if (prepared.image_out) {
    // From before the image is read until after it is written back.
    prepared.image_lock =
        FileLock::Acquire("--image", *line.board.image, line.board.lock_timeout_ms);
    struct stat st {};
    image_exists = ::stat(prepared.image_out->target().c_str(), &st) == 0;
  }
  if (line.board.image && !image_exists) {
    if (!prepared.image_out)
      prepared.warnings.push_back(
          "--image " + Quoted(*line.board.image) +
          " does not exist: the part starts erased, and no file is made ('" + line.command +
          "' only looks at the part)");
    return prepared;
  }
  if (image_exists) {
    prepared.image = ReadImage(*line.board.image, prepared.chip.size);
    if (prepared.image->size() != prepared.chip.size)
      throw UsageError("--image: '" + *line.board.image + "' holds " +
                       std::to_string(prepared.image->size()) +
                       (prepared.image->size() > prepared.chip.size ? " or more" : "") +
                       " bytes but the part (" + prepared.chip.name + ") holds " +
                       std::to_string(prepared.chip.size) + "; the file is left as it is");
    prepared.image_loaded = true;
  }
  return prepared;
}

// Checks a FILE argument's size against the part before the board is built,
// so that a wrong file costs no boot (its bytes are read later, when the
// board's own copy of the part exists: one copy of each at a time). FILE "-"
// was read whole already.
void CheckFileSize(const Prepared& prepared, const std::string& path) {
  const uint32_t part_size = prepared.chip.size;
  const std::string& part_name = prepared.chip.name;
  if (prepared.input) {
    if (prepared.input->size() != part_size)
      throw UsageError("FILE: standard input holds " + std::to_string(prepared.input->size()) +
                       (prepared.input->size() > part_size ? " or more" : "") +
                       " bytes but the part (" + part_name + ") holds " +
                       std::to_string(part_size));
    return;
  }
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec))
    throw UsageError("FILE: '" + path + "' is a directory");
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) throw UsageError("FILE: cannot open '" + path + "'");
  if (size != part_size)
    throw UsageError("FILE: '" + path + "' holds " + std::to_string(size) +
                     " bytes but the part (" + part_name + ") holds " + std::to_string(part_size));
}

// FILE's bytes: standard input's, read already, or the file's.
std::vector<uint8_t> TakeInput(Prepared& prepared, const std::string& path) {
  if (prepared.input) {
    std::vector<uint8_t> data = std::move(*prepared.input);
    prepared.input.reset();
    return data;
  }
  return ReadFileOrThrow("FILE", path);
}

// One device command's run: the board, its outputs and the JSON or text it
// prints, in the order every command shares.
class DeviceRun {
 public:
  DeviceRun(const CommandLine& line, std::ostream& out, std::ostream& err,
            const Environment& environment, Prepared prepared)
      : line_(line),
        out_(out),
        err_(err),
        environment_(environment),
        prepared_(std::move(prepared)),
        session_(line.board, prepared_.chip, std::move(prepared_.setup_variable),
                 std::move(prepared_.image)),
        tap_(session_.board()) {
    prepared_.image.reset();
    for (const std::string& warning : prepared_.warnings) Warn(warning);
    const bool output_on_stdout =
        std::any_of(std::begin(kOutputs), std::end(kOutputs), [this](auto member) {
          const std::optional<OutputFile>& file = prepared_.*member;
          return file && file->kind() == OutputFile::Kind::kStdout;
        });
    report_ = line_.board.quiet ? &null_ : output_on_stdout ? &err_ : &out_;
  }

  // Boots the module, with the boot's transactions going to --wire-log.
  // False (after a message) when the wire log cannot be opened.
  bool Boot() {
    if (prepared_.wire_log) {
      std::string error;
      if (!prepared_.wire_log->Open(&out_, error)) {
        err_ << "flashsim: " << error << "\n";
        return false;
      }
      tap_.set_lines(&*prepared_.wire_log);
      tap_.set_phase("boot");
    }
    if (prepared_.vcd && !StartTrace()) return false;
    session_.Boot(line_.board.wire_log);
    tap_.set_phase("operation");
    return true;
  }

  [[nodiscard]] bool identified() { return session_.device() != nullptr; }
  engine::ModuleEngine* device() { return session_.device(); }
  sim::Board& board() { return session_.board(); }
  const BootRecord& boot() const { return session_.boot(); }
  // The JSON report is printed (--json, and not --quiet).
  bool json() const { return line_.board.json && !line_.board.quiet; }
  Prepared& prepared() { return prepared_; }
  // Where the report goes: standard output; standard error when an output
  // (--out -, --vcd -, --wire-log -) takes standard output; nowhere with
  // --quiet.
  std::ostream& report() { return *report_; }
  std::ostream& err() { return err_; }

  // A warning on standard error (not with --quiet) and in the JSON.
  void Warn(const std::string& warning) {
    if (!line_.board.quiet) err_ << "flashsim: warning: " << warning << "\n";
    warnings_.push_back(warning);
  }

  // Warns when a CPU address range given with --memory leaves the ROM window:
  // the module then folds it to some flash offset.
  void CheckMemoryRange(uint32_t address, uint32_t length) {
    if (!line_.memory) return;
    sim::Board& b = board();
    const uint32_t last = length == 0 ? address : address + (length - 1);
    if (b.InWindow(address) && b.InWindow(last)) return;
    const uint32_t outside = b.InWindow(address) ? last : address;
    const uint64_t end = uint64_t{b.window_base()} + b.window_size() - 1;
    // The module's address resolution is a pure computation over its window
    // record: asking it names the offset its SPI commands will carry.
    const uint32_t offset = device()->ToFlashOffset(outside);
    Warn("--memory: CPU address " + HexNumber(outside) + " lies outside the ROM window (" +
         HexNumber(b.window_base()) + " to " + HexNumber(end) +
         "); the module folds it to flash offset " + HexNumber(offset) +
         ", which the chipset sends to the part" +
         (offset >= b.flash().size()
              ? " (byte " + HexNumber(offset & (b.flash().size() - 1)) + " of this " +
                    std::to_string(b.flash().size()) + "-byte part)"
              : std::string()));
  }

  // Prints the JSON head, then runs `operation` with its transactions going
  // to the JSON "spi" list, the text listing, --wire-log and the progress bar.
  Capture Operate(const std::function<void()>& operation, const char* progress_label,
                  uint64_t progress_total, bool address_progress, bool fold) {
    if (json()) {
      const Json head = HeadJson(boot(), line_.command, line_.board.wire_log);
      std::string text = head.dump();
      text.pop_back();
      report() << text;
      if (line_.board.wire_log) {
        report() << ",\"spi\":[";
        tap_.set_json(&report());
      }
    } else if (fold && line_.board.wire_log) {
      folded_.emplace(100);
      tap_.set_folded(&*folded_);
    }
    const bool show =
        environment_.progress_bar && !json() && !line_.board.quiet && progress_label != nullptr;
    progress_.emplace(show ? &err_ : nullptr, progress_label ? progress_label : "", progress_total);
    if (address_progress && show) tap_.set_progress(&*progress_);
    Capture capture = Run(board(), operation);
    // A busy part answers only status reads, and the window reads 0xFF: an
    // operation that checked its work that way may have seen nothing real.
    if (!capture.power_lost && board().flash().busy())
      Warn("the part is still busy at the end of the operation (status register " +
           Hex(board().flash().status(), 2) +
           "): it took no command, and reads of it returned 0xFF");
    tap_.set_progress(nullptr);
    progress_->Update(progress_total);
    progress_->Finish();
    std::string error;
    if (!tap_.Flush(error)) wire_log_error_ = error;
    if (json() && line_.board.wire_log) report() << "]";
    tap_.set_json(nullptr);
    tap_.set_folded(nullptr);
    return capture;
  }
  ProgressBar* progress() { return progress_ ? &*progress_ : nullptr; }
  const FoldedLog* folded() const { return folded_ ? &*folded_ : nullptr; }

  BoardView View(const Capture* capture) {
    BoardView view;
    view.chip = &board().flash().info();
    view.status = board().flash().status();
    view.busy = board().flash().busy();
    view.contents = std::as_const(board().flash()).contents();
    view.opcodes = capture != nullptr ? &capture->opcode_counts : nullptr;
    return view;
  }

  // The fields every device command ends with.
  void AddTail(Json& tail, const std::optional<std::string>& reason) {
    tail["reason"] = reason ? Json(*reason) : Json(nullptr);
    tail["status_register"] = board().flash().status();
    tail["warnings"] = warnings_;
  }

  // Text lines every device command ends with.
  void PrintTail(std::ostream& out, const std::optional<std::string>& reason) {
    if (reason) out << "reason: " << *reason << "\n";
    const uint8_t status = board().flash().status();
    // Bits 0 and 1 (busy, write enable) do not survive a power cycle.
    out << "status register " << Hex(status, 2) << " at the end (a later run starts from it "
        << "with --status " << Hex(status & 0xFC, 2) << ")\n";
  }

  // Closes the JSON object with `tail` (after Operate), writes the files
  // back and returns the exit status.
  // `hex_data`, when given, goes last as member "data", written piece by
  // piece: a whole-part read would otherwise hold its hex text several times.
  int Finish(const Json* tail, int status, std::optional<std::span<const uint8_t>> hex_data = {}) {
    if (json() && tail != nullptr) {
      WriteMembers(report(), *tail, false);
      if (hex_data) {
        report() << ",\"data\":\"";
        constexpr size_t kPiece = 1 << 15;
        for (size_t at = 0; at < hex_data->size(); at += kPiece)
          report() << HexBytes(hex_data->subspan(at, std::min(kPiece, hex_data->size() - at)));
        report() << "\"";
      }
      report() << "}\n";
    }
    return Close(status);
  }

  // Writes the part back to --image and completes --wire-log; every run that
  // got this far does, whether its operation succeeded or not: a real part
  // keeps what a failed operation did.
  //
  // A regular --image whose bytes became the part's array, and which no
  // command of the run can have changed (FlashPart::untouched: no program or
  // erase reached it, even one that changed nothing), already holds exactly
  // what it would be replaced with, so it is left as it is: rewriting it
  // would cost a copy, a sync and a rename and give the same file. The
  // target was still checked to be writable before the run, and a device
  // node or FIFO (written in place, so a reader may wait for it) is written
  // as before.
  int Close(int status) {
    out_.flush();
    bool ok = true;
    std::string error;
    const sim::FlashPart& part = std::as_const(board().flash());
    const bool image_current = prepared_.image_loaded && part.untouched() && prepared_.image_out &&
                               prepared_.image_out->kind() == OutputFile::Kind::kReplace;
    if (prepared_.image_out && !image_current &&
        !prepared_.image_out->WriteWhole(part.contents(), &out_, error)) {
      err_ << "flashsim: " << error << "\n";
      ok = false;
    }
    if (prepared_.wire_log) {
      if (!wire_log_error_.empty()) {
        err_ << "flashsim: " << wire_log_error_ << "\n";
        ok = false;
      } else if (!tap_.Flush(error) || !prepared_.wire_log->Commit(error)) {
        err_ << "flashsim: " << error << "\n";
        ok = false;
      }
    }
    if (vcd_) {
      vcd_->Finish(board().clock().now_ns());
      if (!vcd_error_.empty() || !prepared_.vcd->Commit(error)) {
        err_ << "flashsim: " << (vcd_error_.empty() ? error : vcd_error_) << "\n";
        ok = false;
      }
      vcd_.reset();
    }
    return ok ? status : kExitFailed;
  }

  // The end of a run whose operation a power loss cut short (after Operate):
  // the image keeps what the part had done, and the run fails.
  int PowerLost(const Capture& capture) {
    const std::string reason = "the board lost power during '" + line_.command + "' after " +
                               std::to_string(capture.transactions) + " SPI commands";
    err_ << "flashsim: " << reason << "\n";
    if (json()) {
      Json j;
      j["result"] = nullptr;
      j["result_name"] = nullptr;
      j["error"] = "power lost";
      Merge(j, CaptureJson(capture));
      AddTail(j, reason);
      return Finish(&j, kExitFailed);
    }
    PrintBootSummary(report(), boot());
    report() << "reason: " << reason << "\n";
    return Finish(nullptr, kExitFailed);
  }

  // --vcd: opens the file and puts the trace on the tap, so that it sees the
  // whole run from the boot on. False (after a message) when the file cannot
  // be opened.
  bool StartTrace() {
    std::string error;
    if (!prepared_.vcd->Open(&out_, error)) {
      err_ << "flashsim: " << error << "\n";
      return false;
    }
    // A write that fails stops the writing, not the run: the run ends as it
    // would, then reports the file.
    vcd_.emplace(
        [this](std::string_view text) {
          if (vcd_error_.empty() && !prepared_.vcd->Write(text, vcd_error_) && vcd_error_.empty())
            vcd_error_ = "--vcd failed";
        },
        board().config().spi_clock_hz,
        "flashsim " + line_.command + " on a " + prepared_.chip.name);
    tap_.add_sink([this](const sim::SpiTransaction& t) {
      if (vcd_) vcd_->Add(t);
    });
    return true;
  }

  // Runs without a part identified: the command needs one.
  int NoDevice() {
    const std::string reason = UnidentifiedReason(boot(), "no flash part was identified at boot");
    err_ << "flashsim: " << reason << "; '" << line_.command << "' needs one\n";
    std::string error;
    tap_.Flush(error);
    if (json()) {
      Json j = HeadJson(boot(), line_.command, line_.board.wire_log);
      j["result"] = nullptr;
      j["result_name"] = nullptr;
      j["error"] = "no flash part identified";
      AddTail(j, reason);
      report() << j.dump() << "\n";
    } else {
      PrintBootSummary(report(), boot());
      report() << "reason: " << reason << "\n";
    }
    return Close(kExitFailed);
  }

 private:
  // The outputs that may take standard output.
  static constexpr std::optional<OutputFile> Prepared::*kOutputs[] = {
      &Prepared::out_file, &Prepared::wire_log, &Prepared::vcd};

  const CommandLine& line_;
  std::ostream& out_;
  std::ostream& err_;
  std::ostream null_{nullptr};  // --quiet's report: takes everything, prints nothing
  std::ostream* report_ = nullptr;
  const Environment& environment_;
  Prepared prepared_;
  Session session_;
  WireTap tap_;
  std::optional<FoldedLog> folded_;
  std::optional<ProgressBar> progress_;
  std::vector<std::string> warnings_;
  std::string wire_log_error_;
  std::optional<VcdWriter> vcd_;
  std::string vcd_error_;
};

int RunBoot(const CommandLine& line, std::ostream& out, std::ostream& err,
            const Environment& environment) {
  DeviceRun run(line, out, err, environment, Prepare(line));
  if (!run.Boot()) return kExitFailed;
  const BootRecord& boot = run.boot();
  std::optional<std::string> reason;
  if (!boot.identified) {
    reason = UnidentifiedReason(boot, "no flash part was identified");
  }
  if (!run.json()) {
    PrintBoot(run.report(), boot);
    run.PrintTail(run.report(), reason);
    return run.Close(kExitOk);
  }
  Json j;
  j["schema_version"] = kJsonSchemaVersion;
  Merge(j, BootFieldsToJson(boot));
  if (line.board.wire_log) j["spi"] = SpiToJson(boot.spi);
  j["io"] = IoToJson(boot.io);
  j["opcode_counts"] = OpcodeCountsToJson(boot.opcode_counts);
  j["modeled_ns"] = boot.modeled_ns;
  j["entry_status_name"] = StatusName(boot.entry_status);
  j["faults"] = sim::DescribeFaults(line.board.faults);
  run.AddTail(j, reason);
  run.report() << j.dump() << "\n";
  return run.Close(kExitOk);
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

int RunRead(const CommandLine& line, std::ostream& out, std::ostream& err,
            const Environment& environment) {
  Prepared prepared = Prepare(line);
  const uint64_t length = ParseNumberOrThrow("LENGTH", line.length, 0xFFFFFFFF);
  const Range range = CheckRange(line, length, "LENGTH", prepared.chip.size);
  DeviceRun run(line, out, err, environment, std::move(prepared));
  if (!run.Boot()) return kExitFailed;
  if (!run.identified()) return run.NoDevice();
  run.CheckMemoryRange(range.address, range.length);

  std::vector<uint8_t> data(range.length);
  uint32_t remaining = range.length;
  const bool to_file = line.out_file.has_value();
  Capture capture = run.Operate(
      [&] { run.device()->ReadFlash(range.address, data.data(), &remaining, line.memory ? 1 : 0); },
      to_file ? "read" : nullptr, range.length, true, true);
  if (capture.power_lost) return run.PowerLost(capture);
  std::string error;
  bool written = true;
  if (to_file && !run.prepared().out_file->WriteWhole(data, &out, error)) {
    run.err() << "flashsim: " << error << "\n";
    written = false;
  }
  const int exit_status = written ? kExitOk : kExitFailed;
  const std::optional<std::string> reason =
      written ? std::nullopt : std::optional<std::string>(error);
  if (run.json()) {
    Json j;
    j["result"] = nullptr;
    j["result_name"] = nullptr;
    Merge(j, CaptureJson(capture));
    j["address"] = range.address;
    j["length"] = range.length;
    j["length_after"] = remaining;
    run.AddTail(j, reason);
    if (!to_file) return run.Finish(&j, exit_status, std::span<const uint8_t>(data));
    return run.Finish(&j, exit_status);
  }
  std::ostream& report = run.report();
  PrintBootSummary(report, run.boot());
  if (to_file)
    report << "read " << range.length << " bytes to "
           << (*line.out_file == "-" ? std::string("standard output") : "'" + *line.out_file + "'")
           << "\n";
  else
    PrintHexDump(report, range.address, data);
  PrintOperation(report, capture, run.folded());
  run.PrintTail(report, reason);
  return run.Finish(nullptr, exit_status);
}

int RunErase(const CommandLine& line, std::ostream& out, std::ostream& err,
             const Environment& environment) {
  Prepared prepared = Prepare(line);
  const uint64_t size = ParseNumberOrThrow("SIZE", line.length, 0xFFFFFFFF);
  const Range range = CheckRange(line, size, "SIZE", prepared.chip.size);
  DeviceRun run(line, out, err, environment, std::move(prepared));
  if (!run.Boot()) return kExitFailed;
  if (!run.identified()) return run.NoDevice();
  run.CheckMemoryRange(range.address, range.length);

  EFI_STATUS status = 0;
  Capture capture = run.Operate(
      [&] { status = run.device()->EraseRange(range.address, range.length, line.memory ? 1 : 0); },
      "erase", range.length, true, true);
  if (capture.power_lost) return run.PowerLost(capture);
  const int exit_status = EFI_ERROR(status) ? kExitFailed : kExitOk;
  std::optional<std::string> reason;
  if (status == EFI_INVALID_PARAMETER)
    reason = "ADDRESS and SIZE must be multiples of the part's erase block size (" +
             HexNumber(run.boot().erase_block_size) + ")";
  else if (EFI_ERROR(status))
    reason = EraseFailureReason(
        run.View(&capture), FlashOffsetOf(run.board(), range.address, line.memory), range.length);
  if (reason) run.err() << "flashsim: erase failed: " << *reason << "\n";
  if (run.json()) {
    Json j;
    SetResult(j, status);
    Merge(j, CaptureJson(capture));
    j["address"] = range.address;
    j["size"] = range.length;
    run.AddTail(j, reason);
    return run.Finish(&j, exit_status);
  }
  std::ostream& report = run.report();
  PrintBootSummary(report, run.boot());
  report << "EraseRange(" << HexNumber(range.address) << ", " << HexNumber(range.length) << ", "
         << (line.memory ? "CPU address" : "flash offset") << ") -> " << DescribeStatus(status)
         << "\n";
  PrintOperation(report, capture, run.folded());
  run.PrintTail(report, reason);
  return run.Finish(nullptr, exit_status);
}

int RunProgram(const CommandLine& line, std::ostream& out, std::ostream& err,
               const Environment& environment) {
  Prepared prepared = Prepare(line);
  std::vector<uint8_t> data = TakeInput(prepared, line.file);
  const Range range = CheckRange(line, data.size(), "FILE size", prepared.chip.size);
  DeviceRun run(line, out, err, environment, std::move(prepared));
  if (!run.Boot()) return kExitFailed;
  if (!run.identified()) return run.NoDevice();
  run.CheckMemoryRange(range.address, range.length);

  ProgramOutcome outcome;
  Capture capture = run.Operate(
      [&] {
        outcome = ProgramLoop(*run.device(), range.address, data.data(), range.length,
                              line.memory ? 1 : 0, run.progress());
      },
      "program", range.length, false, true);
  if (capture.power_lost) return run.PowerLost(capture);
  const int exit_status = outcome.ok ? kExitOk : kExitFailed;
  std::optional<std::string> reason;
  if (!outcome.ok) {
    const uint32_t chunk =
        ChunkAt(outcome.failed_at, range.length - outcome.done, run.device()->Globals().program_granule);
    reason = ProgramFailureReason(run.View(&capture),
                                  FlashOffsetOf(run.board(), outcome.failed_at, line.memory),
                                  std::span<const uint8_t>(data).subspan(outcome.done, chunk));
    run.err() << "flashsim: ProgramFlash failed at " << HexNumber(outcome.failed_at) << " after "
              << outcome.done << " of " << range.length << " bytes: " << *reason << "\n";
  }
  if (run.json()) {
    Json j;
    SetResult(j, outcome.ok);
    Merge(j, CaptureJson(capture));
    j["address"] = range.address;
    j["length"] = range.length;
    j["programmed"] = outcome.done;
    j["calls"] = outcome.calls;
    j["failed_at"] = outcome.ok ? Json(nullptr) : Json(outcome.failed_at);
    run.AddTail(j, reason);
    return run.Finish(&j, exit_status);
  }
  std::ostream& report = run.report();
  PrintBootSummary(report, run.boot());
  report << "ProgramFlash: " << outcome.done << " of " << range.length << " bytes in "
         << outcome.calls << " calls: " << (outcome.ok ? "success" : "FAILED") << "\n";
  PrintOperation(report, capture, run.folded());
  run.PrintTail(report, reason);
  return run.Finish(nullptr, exit_status);
}

int RunUnprotect(const CommandLine& line, std::ostream& out, std::ostream& err,
                 const Environment& environment) {
  DeviceRun run(line, out, err, environment, Prepare(line));
  if (!run.Boot()) return kExitFailed;
  if (!run.identified()) return run.NoDevice();

  EFI_STATUS status = 0;
  Capture capture =
      run.Operate([&] { status = run.device()->ClearBlockProtection(); }, nullptr, 0, false, true);
  if (capture.power_lost) return run.PowerLost(capture);
  const uint8_t status_after = run.board().flash().status();
  const int exit_status = EFI_ERROR(status) ? kExitFailed : kExitOk;
  // The module reports success on every path; whether the bits went is on
  // the part.
  std::optional<std::string> reason;
  const sim::ChipInfo& chip = run.board().flash().info();
  if (ProtectedRange(chip, status_after))
    reason = "block protection bits " + HexNumber(status_after & chip.bp_mask) +
             " are still set in the status register (" + HexNumber(status_after) + ")";
  if (run.json()) {
    Json j;
    SetResult(j, status);
    Merge(j, CaptureJson(capture));
    j["status_register_after"] = status_after;
    run.AddTail(j, reason);
    return run.Finish(&j, exit_status);
  }
  std::ostream& report = run.report();
  PrintBootSummary(report, run.boot());
  report << "ClearBlockProtection() -> " << DescribeStatus(status) << "; status register now "
         << HexNumber(status_after) << "\n";
  PrintOperation(report, capture, run.folded());
  run.PrintTail(report, reason);
  return run.Finish(nullptr, exit_status);
}

int RunWrite(const CommandLine& line, std::ostream& out, std::ostream& err,
             const Environment& environment) {
  Prepared prepared = Prepare(line);
  CheckFileSize(prepared, line.file);
  DeviceRun run(line, out, err, environment, std::move(prepared));
  std::vector<uint8_t> image = TakeInput(run.prepared(), line.file);
  if (image.size() != run.board().flash().size())
    throw UsageError("FILE: '" + line.file + "' changed size while it was read");
  if (!run.Boot()) return kExitFailed;
  if (!run.identified()) return run.NoDevice();
  if (!line.board.image)
    run.Warn("no --image: the part's new contents are not kept after this run");

  WriteOutcome outcome;
  Capture capture = run.Operate(
      [&] {
        ProgressBar* progress = run.progress();
        outcome = WriteImage(*run.device(), image, *progress, line.verify_all,
                             [&run] { run.board().Wbinvd(); });
      },
      "write", image.size(), false, false);
  if (capture.power_lost) return run.PowerLost(capture);
  const int exit_status = outcome.ok ? kExitOk : kExitFailed;
  std::optional<std::string> reason;
  switch (outcome.failed) {
    case WriteOutcome::Failed::kNothing:
      break;
    case WriteOutcome::Failed::kSetup:
      reason = outcome.failure;
      break;
    case WriteOutcome::Failed::kErase:
      reason = EraseFailureReason(run.View(&capture), outcome.failed_at, outcome.failed_length);
      break;
    case WriteOutcome::Failed::kProgram:
      reason = ProgramFailureReason(
          run.View(&capture), outcome.failed_at,
          std::span<const uint8_t>(image).subspan(outcome.failed_at, outcome.failed_length));
      break;
    case WriteOutcome::Failed::kVerify:
      reason = "flash offset " + HexNumber(outcome.failed_at) +
               " read back different data after its block was written";
      break;
    case WriteOutcome::Failed::kVerifyAll:
      reason = "flash offset " + HexNumber(outcome.failed_at) +
               " no longer holds FILE's byte when every changed block was read back after the "
               "last one: a later program or erase disturbed a block already written";
      break;
  }
  if (!outcome.ok)
    run.err() << "flashsim: write failed at " << HexNumber(outcome.failed_at) << ": "
              << outcome.failure << (reason && *reason != outcome.failure ? ": " + *reason : "")
              << "\n";
  if (run.json()) {
    Json j;
    SetResult(j, outcome.ok);
    Merge(j, CaptureJson(capture));
    j["blocks"] = {{"size", outcome.block_size},
                   {"total", outcome.blocks},
                   {"unchanged", outcome.unchanged},
                   {"erased", outcome.erased},
                   {"programmed", outcome.programmed}};
    j["erase_calls"] = outcome.erase_calls;
    j["program_calls"] = outcome.program_calls;
    j["failed_at"] = outcome.ok ? Json(nullptr) : Json(outcome.failed_at);
    j["failure"] = outcome.ok ? Json(nullptr) : Json(outcome.failure);
    j["verify_all"] =
        outcome.verified_all
            ? Json{{"blocks", outcome.verified_blocks},
                   {"first_difference", outcome.failed == WriteOutcome::Failed::kVerifyAll
                                            ? Json(outcome.failed_at)
                                            : Json(nullptr)}}
            : Json(nullptr);
    run.AddTail(j, reason);
    return run.Finish(&j, exit_status);
  }
  std::ostream& report = run.report();
  PrintBootSummary(report, run.boot());
  report << "write: " << outcome.blocks << " blocks of " << outcome.block_size
         << " bytes: " << outcome.unchanged << " unchanged, " << outcome.erased << " erased, "
         << outcome.programmed << " programmed\n";
  report << "calls: " << outcome.erase_calls << " EraseRange, " << outcome.program_calls
         << " ProgramFlash\n";
  if (outcome.verified_all)
    report << "read back after the last block: " << outcome.verified_blocks << " changed blocks, "
           << (outcome.failed == WriteOutcome::Failed::kVerifyAll
                   ? "different data at " + HexNumber(outcome.failed_at)
                   : std::string("all as FILE"))
           << "\n";
  report << "SPI commands by opcode:\n";
  PrintOpcodeCounts(report, capture.opcode_counts);
  report << "cache flushes " << capture.cache.line_flushes + capture.cache.whole_flushes
         << ", fences " << capture.cache.fences << "\n";
  report << "modelled time " << capture.modeled_ns << " ns ("
         << DescribeDuration(capture.modeled_ns) << ")\n";
  report << "result: " << (outcome.ok ? "success" : "FAILED") << "\n";
  run.PrintTail(report, reason);
  return run.Finish(nullptr, exit_status);
}

// Compares the whole part, read through the device record as a caller would,
// with FILE: like a programmer's verify step after a write.
int RunVerify(const CommandLine& line, std::ostream& out, std::ostream& err,
              const Environment& environment) {
  Prepared prepared = Prepare(line);
  CheckFileSize(prepared, line.file);
  DeviceRun run(line, out, err, environment, std::move(prepared));
  const std::vector<uint8_t> expected = TakeInput(run.prepared(), line.file);
  if (expected.size() != run.board().flash().size())
    throw UsageError("FILE: '" + line.file + "' changed size while it was read");
  if (!run.Boot()) return kExitFailed;
  if (!run.identified()) return run.NoDevice();

  constexpr uint32_t kPiece = 0x10000;
  const uint32_t total = static_cast<uint32_t>(expected.size());
  uint64_t differences = 0;
  std::optional<uint32_t> first;
  std::vector<uint8_t> piece(kPiece);
  Capture capture = run.Operate(
      [&] {
        for (uint32_t offset = 0; offset < total; offset += kPiece) {
          uint32_t length = std::min(kPiece, total - offset);
          const uint32_t asked = length;
          run.device()->ReadFlash(offset, piece.data(), &length, 0);
          for (uint32_t i = 0; i < asked; ++i) {
            if (piece[i] == expected[offset + i]) continue;
            ++differences;
            if (!first) first = offset + i;
          }
          run.progress()->Update(uint64_t{offset} + asked);
        }
      },
      "verify", total, false, true);
  if (capture.power_lost) return run.PowerLost(capture);
  const bool same = differences == 0;
  const std::optional<std::string> reason =
      same ? std::nullopt
           : std::optional<std::string>(std::to_string(differences) +
                                        " bytes differ from FILE, the first at flash offset " +
                                        HexNumber(*first));
  if (!same) run.err() << "flashsim: verify: " << *reason << "\n";
  if (run.json()) {
    Json j;
    SetResult(j, same);
    Merge(j, CaptureJson(capture));
    j["length"] = total;
    j["differences"] = differences;
    j["first_difference"] = first ? Json(*first) : Json(nullptr);
    run.AddTail(j, reason);
    return run.Finish(&j, same ? kExitOk : kExitFailed);
  }
  std::ostream& report = run.report();
  PrintBootSummary(report, run.boot());
  if (same)
    report << "verify: the part holds FILE (" << total << " bytes)\n";
  else
    report << "verify: " << differences << " of " << total
           << " bytes differ, the first at flash offset " << HexNumber(*first) << "\n";
  PrintOperation(report, capture, run.folded());
  run.PrintTail(report, std::nullopt);
  return run.Finish(nullptr, same ? kExitOk : kExitFailed);
}

}  // namespace

int RunCommand(const CommandLine& line, std::ostream& out, std::ostream& err,
               const Environment& environment) {
  try {
    if (line.command == "boot") return RunBoot(line, out, err, environment);
    if (line.command == "list-chips") return RunListChips(line, out);
    if (line.command == "read") return RunRead(line, out, err, environment);
    if (line.command == "erase") return RunErase(line, out, err, environment);
    if (line.command == "program") return RunProgram(line, out, err, environment);
    if (line.command == "unprotect") return RunUnprotect(line, out, err, environment);
    if (line.command == "write") return RunWrite(line, out, err, environment);
    if (line.command == "verify") return RunVerify(line, out, err, environment);
    err << "flashsim: unknown command '" << line.command << "'\n";
    return kExitUsage;
  } catch (const UsageError& error) {
    err << "flashsim: " << error.what() << "\n";
    return kExitUsage;
  }
}

}  // namespace flashsim
